#include "kormalix/backends/common/input_wait.h"

#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "kormalix/backends/common/i386_system_calls.h"

namespace kmx::common {

namespace {

// More descriptors than this in one wait are not looked at: such a
// program watches more than its terminal.
constexpr uint32_t kMostPollEntries = 4096;
constexpr uint32_t kMostSelectDescriptors = 65536;
constexpr short kInputEvents = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND;

uint32_t le32(const uint8_t* p) { return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

// What the descriptors of one poll or select hold: the first terminal
// descriptor that is watched for input, and whether any descriptor that is
// not the terminal is watched at all.
struct Watched {
  int input_fd = -1;
  bool other = false;
  bool unreadable = false;  // the set could not be read: nothing is known
  bool waits_for_terminal() const { return input_fd >= 0 && !other && !unreadable; }
};

Watched poll_set(uint32_t entries, uint32_t count, const ProcessLooks& look) {
  Watched w;
  if (count > kMostPollEntries) return {.unreadable = true};
  std::vector<uint8_t> bytes(size_t{count} * 8);  // struct pollfd: int fd, short events, short revents
  if (count > 0 && !look.read(entries, bytes)) return {.unreadable = true};
  for (uint32_t i = 0; i < count; ++i) {
    const auto fd = static_cast<int32_t>(le32(&bytes[i * 8]));
    const auto events = static_cast<short>(bytes[i * 8 + 4] | bytes[i * 8 + 5] << 8);
    if (fd < 0) continue;  // an entry the call skips
    if (!look.is_terminal(fd))
      w.other = true;
    else if ((events & kInputEvents) != 0 && w.input_fd < 0)
      w.input_fd = fd;
  }
  return w;
}

// The three descriptor sets of a select (each a bit array, or address 0
// for none) over descriptors 0 to count - 1.
Watched select_sets(uint32_t count, const uint32_t (&sets)[3], const ProcessLooks& look) {
  Watched w;
  if (count > kMostSelectDescriptors) return {.unreadable = true};
  const size_t size = (count + 31) / 32 * 4;  // whole 32-bit words, as the kernel reads them
  for (int s = 0; s < 3; ++s) {
    if (sets[s] == 0 || size == 0) continue;
    std::vector<uint8_t> bits(size);
    if (!look.read(sets[s], bits)) return {.unreadable = true};
    for (uint32_t fd = 0; fd < count; ++fd) {
      if ((bits[fd / 8] >> (fd % 8) & 1) == 0) continue;
      if (!look.is_terminal(static_cast<int>(fd)))
        w.other = true;
      else if (s == 0 && w.input_fd < 0)
        w.input_fd = static_cast<int>(fd);
    }
  }
  return w;
}

std::string at_eip(uint32_t pc) {
  char at[16];
  std::snprintf(at, sizeof at, "%08Xh", static_cast<unsigned>(pc));
  return at;
}

std::string described(const char* call, const Watched& w, uint32_t pc) {
  if (!w.waits_for_terminal()) return {};
  return std::string(call) + " of its terminal, fd " + std::to_string(w.input_fd) + ", with no timeout, at EIP " + at_eip(pc);
}

}  // namespace

std::optional<BlockedCall> parse_blocked_call(std::string_view line) {
  std::istringstream in{std::string(line)};
  BlockedCall c;
  std::string word;
  if (!(in >> word)) return std::nullopt;
  char* end = nullptr;
  c.number = std::strtol(word.c_str(), &end, 10);
  if (end == word.c_str() || *end != 0 || c.number < 0) return std::nullopt;  // "running", or -1: not in a call
  std::vector<uint32_t> fields;
  while (in >> word) {
    const unsigned long v = std::strtoul(word.c_str(), &end, 16);
    if (end == word.c_str() || *end != 0) return std::nullopt;
    fields.push_back(static_cast<uint32_t>(v));
  }
  if (fields.size() != 8) return std::nullopt;  // six arguments, the stack pointer, the program counter
  for (int i = 0; i < 6; ++i) c.args[i] = fields[static_cast<size_t>(i)];
  c.pc = fields[7];
  return c;
}

std::string terminal_input_wait(const BlockedCall& c, const ProcessLooks& look) {
  namespace nr = linux_i386;
  const uint32_t* a = c.args;
  switch (c.number) {
    case nr::kRead:
    case nr::kReadv:
    case nr::kPread: {
      const auto fd = static_cast<int>(a[0]);
      if (fd < 0 || !look.is_terminal(fd)) return {};
      return "a read of its terminal, fd " + std::to_string(fd) + ", at EIP " + at_eip(c.pc);
    }
    case nr::kPoll:
      if (static_cast<int32_t>(a[2]) >= 0) return {};  // a timeout in milliseconds
      return described("a poll", poll_set(a[0], a[1], look), c.pc);
    case nr::kPpoll:
    case nr::kPpollTime64:
      if (a[2] != 0) return {};  // a timeout
      return described("a ppoll", poll_set(a[0], a[1], look), c.pc);
    case nr::kSelect:
    case nr::kPselect6:
    case nr::kPselect6Time64:
      if (a[4] != 0) return {};  // a timeout
      return described(c.number == nr::kSelect ? "a select" : "a pselect6", select_sets(a[0], {a[1], a[2], a[3]}, look), c.pc);
    case nr::kOldSelect: {
      uint8_t block[20];  // the count, the three sets, the timeout
      if (!look.read(a[0], block) || le32(block + 16) != 0) return {};
      return described("a select", select_sets(le32(block), {le32(block + 4), le32(block + 8), le32(block + 12)}, look), c.pc);
    }
    default: return {};
  }
}

}  // namespace kmx::common
