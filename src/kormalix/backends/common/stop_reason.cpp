#include "kormalix/backends/common/stop_reason.h"

#include <signal.h>

#include <cstdint>

#include "kormalix/instruction_facts.h"
#include "machine/block.h"

// Hand-laid tables: one entry a line, columns aligned.
// clang-format off

namespace kmx::common {

uint32_t stop_for_signal(const SignalFacts& f) {
  const uint32_t unexplained = kSignalStopBase + static_cast<uint32_t>(f.signo);
  // Sent by a process (kill, tgkill, sigqueue), not raised by the processor.
  if (f.code <= 0) return unexplained;
  const InstructionFacts at = instruction_facts(f.at_eip);
  switch (f.signo) {
    case SIGFPE:
      // DIV and IDIV raise 00h for both a zero divisor and a quotient too large.
      if (f.code == FPE_INTDIV || f.code == FPE_INTOVF) return kVectorDivide;
      return kVectorFpuError;  // the x87 and SSE arithmetic errors
    case SIGTRAP:
      if (f.code == SI_KERNEL) return kVectorBreakpoint;  // INT3 (or INT 3)
      return kVectorDebug;  // the debug exception: TF set by the program, a debug register, ICEBP
    case SIGSEGV:
      if (f.code == SEGV_MAPERR || f.code == SEGV_ACCERR || f.code == SEGV_PKUERR) return kVectorPageFault;
      if (f.code == SEGV_BNDERR) return kVectorBound;
      if (at.is_bound) return kVectorBound;  // BOUND faults with EIP at itself
      if (after_overflow_trap(f.before_eip)) return kVectorOverflow;
      return kVectorGeneralProtection;  // general protection: privileged instructions, bad selectors, INT n without a gate
    case SIGBUS:
      if (f.code == BUS_ADRALN) return kVectorAlignment;
      // A page that the processor found but the kernel could not fill (past
      // the end of a mapped file, a memory error): a page fault.
      if (f.code == BUS_ADRERR || f.code == BUS_OBJERR || f.code == BUS_MCEERR_AR || f.code == BUS_MCEERR_AO) return kVectorPageFault;
      // A segment fault: of the stack (0Ch) where the instruction reaches
      // memory through SS, else of a segment not present (0Bh).
      return at.uses_stack_segment ? kVectorStackFault : kVectorSegmentNotPresent;
    case SIGILL:
      return kVectorInvalidOpcode;
    default:
      return unexplained;
  }
}

SignalAction action_for_signal(int signo) {
  switch (signo) {
    case SIGALRM: case SIGVTALRM: case SIGPROF:
      return SignalAction::Timer;
    case SIGCHLD: case SIGWINCH: case SIGURG: case SIGIO: case SIGCONT: case SIGPWR:
      return SignalAction::Pass;
    case SIGSTOP: case SIGTSTP: case SIGTTIN: case SIGTTOU:
      return SignalAction::Discard;
    default:
      return SignalAction::Stop;
  }
}

bool stops_at_other_thread(int signo, int si_code) {
  switch (signo) {
    case SIGSEGV: case SIGBUS: case SIGILL: case SIGFPE: case SIGSYS:
      return si_code > 0;
    case SIGABRT:
      return true;
    default:
      return false;
  }
}

bool restarts_system_call(int64_t orig_eax, uint32_t eax) {
  if (orig_eax < 0) return false;
  switch (static_cast<int32_t>(eax)) {
    case -512: case -513: case -514: case -516:  // ERESTARTSYS, ERESTARTNOINTR, ERESTARTNOHAND, ERESTART_RESTARTBLOCK
      return true;
    default:
      return false;
  }
}

bool ends_step(int si_code) {
  return si_code == TRAP_TRACE || si_code == TRAP_BRKPT || si_code == SIGTRAP;
}

bool after_overflow_trap(std::span<const uint8_t> before_eip) {
  return before_eip.size() == 2 && (before_eip[1] == 0xCE || (before_eip[0] == 0xCD && before_eip[1] == 0x04));
}

}  // namespace kmx::common
// clang-format on
