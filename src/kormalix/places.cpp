// The places of the command line (--start, --break) on a backend.
#include <poll.h>

#include <cerrno>

#include "kormalix/backend.h"
#include "kormalix/signals.h"
#include "machine/block.h"

namespace kmx {

namespace {

// Before the first screen nobody can press a key; only a signal to the
// host stops the run.
class StartControl final : public RunControl {
 public:
  bool poll(int timeout_ms, int fd) override {
    pollfd fds[2] = {{signal_fd(), POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, fd >= 0 ? 2 : 1, timeout_ms) < 0 && errno != EINTR) return true;
    return signal_pending();
  }
  std::vector<Key> take_keys() override { return {}; }
};

}  // namespace

uint32_t Backend::resolve(const std::string& where) {
  const bool is_hex = where.size() > 2 && where.size() <= 10 && where[0] == '0' && (where[1] == 'x' || where[1] == 'X') &&
                      where.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
  if (!is_hex) throw LoadError("no symbols on this machine: " + where + " must be an address (0xADDR)");
  return static_cast<uint32_t>(std::stoul(where.substr(2), nullptr, 16));
}

std::optional<uint32_t> Backend::symbol_address(const std::string& name) {
  try {
    return resolve(name);
  } catch (const LoadError&) {
    return std::nullopt;
  }
}

void check_places(Backend& b, const BackendOptions& o) {
  for (const std::string& w : o.breaks) b.resolve(w);
  if (o.start) b.resolve(*o.start);
}

uint32_t go_to_start(Backend& b, const BackendOptions& o, RunControl& rc) {
  // Every place is resolved before the target moves, so that a bad one
  // ends the host before anything ran.
  std::vector<uint32_t> breaks;
  for (const std::string& w : o.breaks) breaks.push_back(b.resolve(w));
  uint32_t result = kStopOrdinary;
  if (o.start) {
    const uint32_t address = b.resolve(*o.start);
    // The breakpoints are set once the start is reached: like the entry
    // point, the start is where the user begins, not a stop on the way.
    if (b.registers().eip != address) result = b.run_to(address, rc);
  }
  b.set_breakpoints(std::move(breaks));
  return result;
}

uint32_t go_to_start(Backend& b, const BackendOptions& o) {
  StartControl rc;
  const uint32_t result = go_to_start(b, o, rc);
  if (o.start && result == kStopBreak) throw LoadError("interrupted on the way to " + *o.start);
  return result;
}

}  // namespace kmx
