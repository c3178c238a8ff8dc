// Breakpoints of the emulated processor: the engine's exits. A run stops
// before the instruction at any of them, as the processor would at an INT3
// there, and memory never holds a byte of the host's.
#include <algorithm>

#include "kormalix/backends/pc/cpu.h"

namespace kmx::pc {

namespace {

constexpr uint64_t kNoExit = 0x1'0000'0000ull;

}  // namespace

void Cpu::set_breakpoints(std::vector<uint32_t> addresses) {
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  // Blocks translated before hold no exit at the new addresses.
  for (const uint32_t a : breaks_) forget_code(a, 1);
  breaks_ = std::move(addresses);
  for (const uint32_t a : breaks_) forget_code(a, 1);
}

uc_err Cpu::start_run(uint32_t eip, std::optional<uint32_t> until) {
  magic_dropped_ = false;
  // The engine decides at translation time where a run stops; a block
  // translated earlier with the address inside it would run past it. The
  // block it translates now ends with the stop, which its instruction count
  // includes: a go-to that ends inside a block counts one more.
  if (until) forget_code(*until, 1);
  const std::vector<uint32_t> stops = exit_addresses();
  if (stops.empty()) {
    const uc_err e = emulate(eip, until ? *until : kNoExit);
    raise_hook_error();
    return e;
  }
  std::vector<uint64_t> exits(stops.begin(), stops.end());
  if (until) exits.push_back(*until);
  for (const uint32_t a : stops) forget_code(a, 1);
  if (uc_ctl_exits_enable(uc_.get()) != UC_ERR_OK || uc_ctl_set_exits(uc_.get(), exits.data(), exits.size()) != UC_ERR_OK) {
    uc_ctl_exits_disable(uc_.get());
    // The breakpoints cannot be set: as without them.
    const uc_err e = emulate(eip, until ? *until : kNoExit);
    raise_hook_error();
    return e;
  }
  const uc_err e = emulate(eip, 0);
  // Steps and later runs translate without the exits again.
  uc_ctl_exits_disable(uc_.get());
  for (const uint64_t a : exits) forget_code(a, 1);
  raise_hook_error();
  return e;
}

std::optional<uint32_t> Cpu::breakpoint_stop(uc_err e, std::optional<uint32_t> until) {
  if (e != UC_ERR_OK || cause_ != Cause::None) return std::nullopt;
  const uint32_t eip = get(UC_X86_REG_EIP);
  if (until && eip == *until) return std::nullopt;
  if (stops_at(eip)) return kVectorBreakpoint;
  // The exit of a magic breakpoint written over: the run goes on.
  if (magic_dropped_) cause_ = Cause::Event;
  return std::nullopt;
}

}  // namespace kmx::pc
