// The rule that tells a program waiting for input from its terminal alone
// from one whose wait ends by itself or by something else: the calls as
// /proc/PID/syscall shows them, over a small memory of the program's.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kormalix/backends/common/i386_system_calls.h"
#include "kormalix/backends/common/input_wait.h"

namespace {

using kmx::common::BlockedCall;
using kmx::common::parse_blocked_call;
using kmx::common::ProcessLooks;
using kmx::common::terminal_input_wait;
namespace nr = kmx::common::linux_i386;

// The program's memory: a few blocks at their addresses; what lies outside
// them cannot be read. Descriptors 0 to 2 are the terminal.
using Memory = std::map<uint32_t, std::vector<uint8_t>>;

// The blocks lie 1000h apart, so none runs into the next. No row maps kTime: a timeout pointer
// that is not null is enough to make the wait end by itself, even if its value cannot be read.
constexpr uint32_t kFds = 0x1000, kSets = 0x2000, kBlock = 0x3000, kTime = 0x4000;

// Lays the entries out as the kernel's struct pollfd, 8 bytes each: the descriptor in 4, the
// wanted events in 2, and 2 for the returned events, left at 0. The second entry is therefore at
// kFds + 8.
std::vector<uint8_t> pollfds(std::initializer_list<std::pair<int, short>> entries) {
  std::vector<uint8_t> out;
  for (const auto& [fd, events] : entries) {
    uint8_t e[8] = {};
    std::memcpy(e, &fd, 4);
    std::memcpy(e + 4, &events, 2);
    out.insert(out.end(), e, e + 8);
  }
  return out;
}
// A select set: the bits of the given descriptors, in one 32-bit word.
std::vector<uint8_t> fdset(std::initializer_list<int> fds) {
  // Four bytes hold descriptors 0 to 31, and a higher one must not be given. Descriptors 0 and 5
  // set bits 0 and 5 of the first byte, which makes it 21h.
  std::vector<uint8_t> out(4);
  for (int fd : fds) out[static_cast<size_t>(fd / 8)] |= static_cast<uint8_t>(1 << (fd % 8));
  return out;
}
// Writes each word lowest byte first, as i386 memory holds it: 2000h becomes 00 20 00 00.
std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
  std::vector<uint8_t> out;
  for (uint32_t w : ws)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return out;
}

// One blocked call with the memory it points to. An empty memory means that every pointer in the
// call is unreadable.
struct Case {
  const char* name;
  BlockedCall call;
  Memory memory;
  std::string want;  // empty: not a wait for input
};

// Builds a call from its leading arguments, which must not outnumber the places in c.args; the
// longest lists here have six. The program counter is the same for all.
BlockedCall call(long number, std::initializer_list<uint32_t> args) {
  BlockedCall c;
  c.number = number;
  int i = 0;
  for (uint32_t a : args) c.args[i++] = a;
  c.pc = 0xF7FFCCCC;
  return c;
}

// Must agree with the program counter set in call(), because each description of a wait ends with
// it.
const std::string kAt = ", at EIP F7FFCCCCh";

TEST(TerminalInputWait, OnlyAWaitForTheTerminalAloneWithNoTimeoutCounts) {
  // Poll's timeout of -1, meaning forever, as the 32-bit word the register holds.
  const uint32_t kInfinite = 0xFFFFFFFF;
  // The rows change one thing at a time. A select count of 1 covers descriptor 0 only, so a set
  // bit 5 is ignored, while a count of 6 brings it in and spoils the wait. A poll entry with
  // descriptor -1 is skipped. In vim's row three sets lie side by side at kSets, kSets + 4 and
  // kSets + 8.
  const Case cases[] = {
      {"read of the terminal", call(nr::kRead, {0, 0x5000, 1}), {}, "a read of its terminal, fd 0" + kAt},
      {"readv of the terminal", call(nr::kReadv, {2, 0x5000, 1}), {}, "a read of its terminal, fd 2" + kAt},
      {"read of a file", call(nr::kRead, {3, 0x5000, 1}), {}, ""},
      {"poll of the terminal, no timeout", call(nr::kPoll, {kFds, 1, kInfinite}), {{kFds, pollfds({{0, 1}})}},
       "a poll of its terminal, fd 0, with no timeout" + kAt},
      {"poll with a timeout", call(nr::kPoll, {kFds, 1, 50}), {{kFds, pollfds({{0, 1}})}}, ""},
      {"poll with a zero timeout", call(nr::kPoll, {kFds, 1, 0}), {{kFds, pollfds({{0, 1}})}}, ""},
      {"poll of the terminal and a pipe", call(nr::kPoll, {kFds, 2, kInfinite}), {{kFds, pollfds({{0, 1}, {5, 1}})}}, ""},
      {"poll of a pipe alone", call(nr::kPoll, {kFds, 1, kInfinite}), {{kFds, pollfds({{5, 1}})}}, ""},
      {"poll for output only", call(nr::kPoll, {kFds, 1, kInfinite}), {{kFds, pollfds({{1, 4}})}}, ""},
      {"poll that skips an entry", call(nr::kPoll, {kFds, 2, kInfinite}), {{kFds, pollfds({{-1, 1}, {1, 1}})}},
       "a poll of its terminal, fd 1, with no timeout" + kAt},
      {"poll of nothing", call(nr::kPoll, {kFds, 0, kInfinite}), {}, ""},
      {"poll whose entries cannot be read", call(nr::kPoll, {kFds, 1, kInfinite}), {}, ""},
      {"poll of too many entries", call(nr::kPoll, {kFds, 100000, kInfinite}), {{kFds, pollfds({{0, 1}})}}, ""},
      {"ppoll with no timeout", call(nr::kPpoll, {kFds, 1, 0, 0x6000, 8}), {{kFds, pollfds({{0, 1}})}},
       "a ppoll of its terminal, fd 0, with no timeout" + kAt},
      {"ppoll_time64 with no timeout", call(nr::kPpollTime64, {kFds, 1, 0, 0, 8}), {{kFds, pollfds({{0, 1}})}},
       "a ppoll of its terminal, fd 0, with no timeout" + kAt},
      {"ppoll with a timeout", call(nr::kPpoll, {kFds, 1, kTime, 0, 8}), {{kFds, pollfds({{0, 1}})}}, ""},
      {"select of the terminal", call(nr::kSelect, {1, kSets, 0, 0, 0}), {{kSets, fdset({0})}},
       "a select of its terminal, fd 0, with no timeout" + kAt},
      {"select with a timeout", call(nr::kSelect, {1, kSets, 0, 0, kTime}), {{kSets, fdset({0})}}, ""},
      {"select of the terminal and a pipe", call(nr::kSelect, {6, kSets, 0, 0, 0}), {{kSets, fdset({0, 5})}}, ""},
      {"select past the count", call(nr::kSelect, {1, kSets, 0, 0, 0}), {{kSets, fdset({0, 5})}},
       "a select of its terminal, fd 0, with no timeout" + kAt},
      // vim: the terminal for input and for exceptions, an empty set for output.
      {"pselect6 as vim waits", call(nr::kPselect6, {1, kSets, kSets + 4, kSets + 8, 0, 0}),
       {{kSets, words({1, 0, 1})}}, "a pselect6 of its terminal, fd 0, with no timeout" + kAt},
      {"pselect6_time64 as readline waits", call(nr::kPselect6Time64, {1, kSets, 0, 0, 0, 0x6000}), {{kSets, fdset({0})}},
       "a pselect6 of its terminal, fd 0, with no timeout" + kAt},
      {"pselect6 with a timeout", call(nr::kPselect6, {1, kSets, 0, 0, kTime, 0}), {{kSets, fdset({0})}}, ""},
      {"select for output only", call(nr::kSelect, {2, 0, kSets, 0, 0}), {{kSets, fdset({1})}}, ""},
      {"select of a pipe for exceptions", call(nr::kSelect, {6, kSets, 0, kSets + 4, 0}), {{kSets, words({1, 1u << 5})}}, ""},
      {"select whose set cannot be read", call(nr::kSelect, {1, kSets, 0, 0, 0}), {}, ""},
      {"the old select, no timeout", call(nr::kOldSelect, {kBlock}), {{kBlock, words({1, kSets, 0, 0, 0})}, {kSets, fdset({0})}},
       "a select of its terminal, fd 0, with no timeout" + kAt},
      {"the old select with a timeout", call(nr::kOldSelect, {kBlock}),
       {{kBlock, words({1, kSets, 0, 0, kTime})}, {kSets, fdset({0})}}, ""},
      {"a call that is no wait", call(nr::kPoll + 1000, {0}), {}, ""},
  };
  for (const Case& c : cases) {
    // Stands in for the process. The reader refers to the current row's memory, so it is made anew
    // inside the loop.
    const ProcessLooks look{
        .read =
            [&](uint32_t address, std::span<uint8_t> out) {
              // A read succeeds only if it lies wholly inside one block: 4 bytes at 2008h fit the
              // 12 bytes at 2000h, as 8 + 4 = 12. The test that address is not below the block
              // comes first, since the unsigned difference would wrap otherwise.
              for (const auto& [at, bytes] : c.memory)
                if (address >= at && address - at + out.size() <= bytes.size()) {
                  std::memcpy(out.data(), bytes.data() + (address - at), out.size());
                  return true;
                }
              // Outside the blocks nothing can be read, and the expected answer is then "not a
              // wait for input" rather than a guess.
              return false;
            },
        .is_terminal = [](int fd) { return fd >= 0 && fd <= 2; },
    };
    EXPECT_EQ(terminal_input_wait(c.call, look), c.want) << c.name;
  }
}

// A line holds the call's number in decimal, six arguments in hexadecimal, the stack pointer and
// the program counter, nine fields in all.
TEST(TerminalInputWait, TheLinesOfProcSyscall) {
  const std::optional<BlockedCall> c = parse_blocked_call("168 0xffd2c5a8 0x1 0xffffffff 0x0 0x0 0x0 0xffd2c57c 0xf7ffcccc\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->number, 168);
  EXPECT_EQ(c->args[0], 0xFFD2C5A8u);
  EXPECT_EQ(c->args[1], 1u);
  EXPECT_EQ(c->args[2], 0xFFFFFFFFu);
  // The program counter is the ninth field; the stack pointer before it, ffd2c57c, must not be
  // taken for it.
  EXPECT_EQ(c->pc, 0xF7FFCCCCu);
  // None of these is a complete blocked call: the process runs, is stopped outside a call (-1 with
  // two values only), or the line is empty, cut short or has a field that is no number.
  for (const char* line : {"running\n", "-1 0xffd2c57c 0xf7ffcccc\n", "", "3 0x0 0x1\n", "3 0x0 zz 0x0 0x0 0x0 0x0 0x0 0x0\n"})
    EXPECT_FALSE(parse_blocked_call(line)) << line;
}

}  // namespace
