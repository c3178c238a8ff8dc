// The native backend's breakpoints: the user's (--break) and the go-to's,
// INT3 bytes planted in the program only while it runs and taken out at
// its stop, so that its memory and the debugger's views show its own code.
// A stop at one of them puts EIP back on it. The go-to's steps and runs on
// this machine are here too: its address is one more breakpoint.
#include <signal.h>

#include <algorithm>

#include "kormalix/backends/common/constants.h"
#include "kormalix/backends/common/go_to.h"
#include "kormalix/backends/common/stop_reason.h"
#include "kormalix/backends/native/native_backend_class.h"
#include "machine/block.h"

namespace kmx::native {

using namespace common;

void NativeBackend::set_breakpoints(std::vector<uint32_t> addresses) {
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  breaks_ = std::move(addresses);
}

// The breakpoints (and `also`, a go-to's address) as INT3 bytes, only while
// the program runs; one that cannot be written is left out.
std::vector<NativeBackend::Planted> NativeBackend::plant_breakpoints(std::optional<uint32_t> also) {
  std::vector<Planted> planted;
  auto plant = [&](uint32_t a) {
    for (const Planted& p : planted)
      if (p.address == a) return;
    uint8_t saved = 0;
    if (tracee_->read(a, std::span(&saved, 1)) && tracee_->write(a, std::span(&kInt3, 1))) planted.push_back({a, saved});
  };
  if (also) plant(*also);
  for (const uint32_t a : breaks_) plant(a);
  tracee_->set_patches(planted);
  return planted;
}

bool NativeBackend::planted_at(uint32_t address) const {
  const std::vector<Planted>& p = tracee_->patches();
  return std::any_of(p.begin(), p.end(), [&](const Planted& x) { return x.address == address; });
}

void NativeBackend::remove_breakpoints(const std::vector<Planted>& planted, const Outcome& o) {
  // After an exec the memory is the new program's: nothing of ours is in
  // it, and the places named the old program's code.
  if (o.kind == Outcome::Kind::Exec) {
    breaks_.clear();
    slots_.clear();
    symbols_.reset();
  }
  if (!tracee_->alive() || o.kind == Outcome::Kind::Exec) return;
  for (auto p = planted.rbegin(); p != planted.rend(); ++p) tracee_->write(p->address, std::span(&p->saved, 1));
  tracee_->set_patches({});
}

bool NativeBackend::stopped_at_breakpoint(const std::vector<Planted>& planted, const Outcome& o) {
  if (o.kind != Outcome::Kind::Signal || o.sig != SIGTRAP || o.info.si_code != SI_KERNEL) return false;
  const uint32_t at = registers().eip - 1;
  if (!at_breakpoint(at)) return false;
  if (std::none_of(planted.begin(), planted.end(), [&](const Planted& p) { return p.address == at; })) return false;
  tracee_->set_eip(at);
  registers();
  signals_.stopped(SIGTRAP, kVectorBreakpoint, false);  // a new stop, the debugger's own trap
  return true;
}

// Run with the breakpoints in place; from one of them the real instruction
// is stepped first.
uint32_t NativeBackend::run_with_breakpoints(RunControl& rc) {
  if (at_breakpoint(registers().eip)) {
    bool done;
    const uint32_t res = step(rc, done);
    if (!done) return res;
    if (at_breakpoint(registers().eip)) return kVectorBreakpoint;
  }
  const std::vector<Planted> planted = plant_breakpoints(std::nullopt);
  const Outcome o = resume(Tracee::How::Continue, signals_.take(), rc);
  remove_breakpoints(planted, o);
  if (stopped_at_breakpoint(planted, o)) return kVectorBreakpoint;
  return report(o);
}

// The go-to's steps on this machine: the breakpoint is an INT3 planted with
// the user's for the run.
// The watchpoints in the debug registers of every thread: they fire while
// the program runs at full speed, and at a single step onto an access.
std::string NativeBackend::set_watchpoints(std::vector<Watchpoint> w) {
  const DebugPlan plan = plan_debug_registers(w);
  if (!plan.refused.empty()) return plan.refused;
  if (!tracee_->alive()) return "the program has ended";
  if (std::string why = tracee_->set_debug_registers(debug_register_values(plan.slots)); !why.empty()) return why;
  slots_ = plan.slots;
  return {};
}

class NativeBackend::GoTo final : public BackendGoTo {
 public:
  GoTo(NativeBackend& b, RunControl& rc) : BackendGoTo(b, rc), b_(b) {}
  bool step(uint32_t& reason) override {
    bool done;
    reason = b_.step(run_control(), done);
    return done;
  }
  std::optional<uint32_t> read32(uint32_t address) override { return b_.tracee_->read32(address); }
  bool at_breakpoint(uint32_t address) override { return b_.at_breakpoint(address); }
  bool run_to_address(uint32_t address, uint32_t& reason) override {
    const std::vector<Planted> planted_all = b_.plant_breakpoints(address);
    const bool planted = std::any_of(planted_all.begin(), planted_all.end(), [&](const Planted& p) { return p.address == address; });
    const Outcome o = b_.resume(Tracee::How::Continue, b_.signals_.take(), run_control());
    b_.remove_breakpoints(planted_all, o);
    if (b_.stopped_at_breakpoint(planted_all, o)) {
      reason = kVectorBreakpoint;
      return false;
    }
    const bool at_break =
        planted && o.kind == Outcome::Kind::Signal && o.sig == SIGTRAP && o.info.si_code == SI_KERNEL && b_.registers().eip == address + 1;
    if (!at_break) {
      reason = b_.report(o);
      return false;
    }
    b_.tracee_->set_eip(address);
    return true;
  }

 private:
  NativeBackend& b_;
};

uint32_t NativeBackend::run_to(uint32_t address, RunControl& rc) {
  begin_request();
  if (ended_) return end_result_;
  GoTo m(*this, rc);
  return go_to(m, address);
}

}  // namespace kmx::native
