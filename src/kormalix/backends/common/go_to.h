// Go to an address, the rule every machine follows: a call at EIP is
// stepped first, so that the return address it pushed tells whether the
// address is where it returns to; from then on a stop at the address
// counts only in that frame or an outer one (ESP at or above the one after
// the call), and a deeper frame that passes it (a recursion) is stepped
// past and the run goes on. The machine gives the mechanism: its step, its
// breakpoints, its registers.
#pragma once

#include <cstdint>
#include <optional>

#include "kormalix/backend.h"

namespace kmx::common {

class GoToMachine {
 public:
  virtual ~GoToMachine() = default;
  // One single step. True when it ended as a step does; otherwise
  // `reason` is the stop to report (a signal, the end, the break key).
  virtual bool step(uint32_t& reason) = 0;
  virtual Registers registers() = 0;
  virtual std::optional<uint32_t> read32(uint32_t address) = 0;
  // The instruction at EIP is a call.
  virtual bool call_at_eip() = 0;
  // A breakpoint of the user's is at `address`.
  virtual bool at_breakpoint(uint32_t address) {
    (void)address;
    return false;
  }
  // Runs with a breakpoint at `address` (and the user's). True when it
  // stopped there, with EIP at the address; otherwise `reason` is the stop
  // to report.
  virtual bool run_to_address(uint32_t address, uint32_t& reason) = 0;
};

// What every backend gives alike: its registers, and the instruction at
// EIP read as the debugger's windows are.
class BackendGoTo : public GoToMachine {
 public:
  BackendGoTo(Backend& b, RunControl& rc) : backend_(b), rc_(rc) {}
  Registers registers() override { return backend_.registers(); }
  bool call_at_eip() override;

 protected:
  RunControl& run_control() { return rc_; }

 private:
  Backend& backend_;
  RunControl& rc_;
};

// The stop reason of a go-to `address`.
uint32_t go_to(GoToMachine& m, uint32_t address);

}  // namespace kmx::common
