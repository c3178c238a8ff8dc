#include "kormalix/backends/common/go_to.h"

#include "kormalix/instruction_facts.h"
#include "machine/block.h"

namespace kmx::common {

bool BackendGoTo::call_at_eip() {
  uint8_t code[16];
  backend_.read_memory(backend_.registers().eip, code);
  return instruction_facts(code).is_call;
}

uint32_t go_to(GoToMachine& m, uint32_t address) {
  uint32_t min_esp = 0;  // the stop is taken at `address` only with ESP at or above this
  uint32_t reason = 0;
  {
    const Registers r = m.registers();
    const bool call = m.call_at_eip();
    if (call || r.eip == address || m.at_breakpoint(r.eip)) {
      // Stepping also leaves an address equal to EIP.
      if (!m.step(reason)) return reason;
      const Registers after = m.registers();
      if (after.eip == address) return kStopOrdinary;
      if (m.at_breakpoint(after.eip)) return kVectorBreakpoint;
      if (call && m.read32(after.esp) == address) min_esp = after.esp;
    }
  }
  for (;;) {
    if (!m.run_to_address(address, reason)) return reason;
    if (m.registers().esp >= min_esp) return kStopOrdinary;
    // A deeper frame (recursion) passed the address: step past it and go on.
    if (!m.step(reason)) return reason;
    const Registers r = m.registers();
    if (r.eip == address && r.esp >= min_esp) return kStopOrdinary;
  }
}

}  // namespace kmx::common
