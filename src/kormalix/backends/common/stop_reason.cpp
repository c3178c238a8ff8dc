#include "kormalix/backends/common/stop_reason.h"

#include <signal.h>

#include <cstdint>

#include "machine/block.h"

// Hand-laid tables: one entry a line, columns aligned.
// clang-format off

namespace kmx::common {

namespace {

bool is_prefix(uint8_t b) {
  switch (b) {
    case 0x26: case 0x2E: case 0x36: case 0x3E: case 0x64: case 0x65:
    case 0x66: case 0x67: case 0xF0: case 0xF2: case 0xF3:
      return true;
    default:
      return false;
  }
}

// The opcode bytes after the prefixes (at most 15 bytes make an instruction).
std::span<const uint8_t> opcode(std::span<const uint8_t> code) {
  size_t i = 0;
  while (i < code.size() && i < 14 && is_prefix(code[i])) ++i;
  return code.subspan(i);
}

int modrm_reg(std::span<const uint8_t> op) { return op.size() >= 2 ? (op[1] >> 3) & 7 : -1; }

// Instructions that use the stack segment: a segment fault there is a stack
// fault (0Ch), anywhere else a not-present segment (0Bh).
bool uses_stack_segment(std::span<const uint8_t> op) {
  if (op.empty()) return false;
  const uint8_t b = op[0];
  if (b == 0x17 || (b >= 0x50 && b <= 0x61) || b == 0x68 || b == 0x6A || b == 0x8F || b == 0x9C || b == 0x9D ||
      b == 0xC2 || b == 0xC3 || b == 0xC8 || b == 0xC9 || b == 0xCA || b == 0xCB || b == 0xCF || b == 0xE8 || b == 0x9A)
    return true;
  if (b == 0x8E) return modrm_reg(op) == 2;  // mov ss, r/m
  if (b == 0x0F) return op.size() >= 2 && op[1] == 0xB2;  // lss
  if (b == 0xFF) {
    const int r = modrm_reg(op);
    return r == 2 || r == 3 || r == 6;  // call, call far, push
  }
  return false;
}

}  // namespace

uint32_t stop_for_signal(const SignalFacts& f) {
  const uint32_t unexplained = kSignalStopBase + static_cast<uint32_t>(f.signo);
  // Sent by a process (kill, tgkill, sigqueue), not raised by the processor.
  if (f.code <= 0) return unexplained;
  const std::span<const uint8_t> op = opcode(f.at_eip);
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
      if (!op.empty() && op[0] == 0x62) return kVectorBound;  // BOUND faults with EIP at itself
      // INTO and INT 4 are traps: EIP is past them.
      if (f.before_eip.size() == 2 && (f.before_eip[1] == 0xCE || (f.before_eip[0] == 0xCD && f.before_eip[1] == 0x04)))
        return kVectorOverflow;
      return kVectorGeneralProtection;  // general protection: privileged instructions, bad selectors, INT n without a gate
    case SIGBUS:
      if (f.code == BUS_ADRALN) return kVectorAlignment;
      // A page that the processor found but the kernel could not fill (past
      // the end of a mapped file, a memory error): a page fault.
      if (f.code == BUS_ADRERR || f.code == BUS_OBJERR || f.code == BUS_MCEERR_AR || f.code == BUS_MCEERR_AO) return kVectorPageFault;
      return uses_stack_segment(op) ? kVectorStackFault : kVectorSegmentNotPresent;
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

bool restarts_system_call(int64_t orig_eax, uint32_t eax) {
  if (orig_eax < 0) return false;
  switch (static_cast<int32_t>(eax)) {
    case -512: case -513: case -514: case -516:  // ERESTARTSYS, ERESTARTNOINTR, ERESTARTNOHAND, ERESTART_RESTARTBLOCK
      return true;
    default:
      return false;
  }
}

bool is_icebp(std::span<const uint8_t> code) {
  const std::span<const uint8_t> op = opcode(code);
  return !op.empty() && op[0] == 0xF1;
}

bool ends_step(int si_code) {
  return si_code == TRAP_TRACE || si_code == TRAP_BRKPT || si_code == SIGTRAP;
}

bool is_call(std::span<const uint8_t> code) {
  const std::span<const uint8_t> op = opcode(code);
  if (op.empty()) return false;
  if (op[0] == 0xE8 || op[0] == 0x9A) return true;
  if (op[0] == 0xFF) {
    const int r = modrm_reg(op);
    return r == 2 || r == 3;
  }
  return false;
}

bool is_system_call(std::span<const uint8_t> code) {
  const std::span<const uint8_t> op = opcode(code);
  if (op.size() < 2) return false;
  return (op[0] == 0xCD && op[1] == 0x80) || (op[0] == 0x0F && (op[1] == 0x34 || op[1] == 0x05));
}

}  // namespace kmx::common
// clang-format on
