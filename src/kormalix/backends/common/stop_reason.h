// How the signals that a traced i386 program receives become stop reasons:
// the vector of the processor exception that raised them, where one did.
#pragma once

#include <cstdint>
#include <span>

namespace kmx::common {

// A signal that no processor exception explains (sent by another process,
// or a kind without a vector) is reported as this base plus the signal
// number: a value outside the debugger's message table.
inline constexpr uint32_t kSignalStopBase = 256;

// The facts from which the vector is inferred: the signal, its si_code,
// the bytes at the instruction pointer (the faulting instruction, decoded
// by instruction_facts) and the two bytes before it (a trap such as INTO leaves EIP after the
// instruction). Missing bytes are given as empty spans.
struct SignalFacts {
  int signo = 0;
  int code = 0;
  std::span<const uint8_t> at_eip;
  std::span<const uint8_t> before_eip;  // the two bytes at EIP-2 and EIP-1
};

uint32_t stop_for_signal(const SignalFacts& f);

// What the backend does with a signal the target receives.
enum class SignalAction {
  Stop,     // stop and report; delivered with the next request
  Pass,     // delivered at once without a stop (the debugger would only be in the way)
  Timer,    // like Pass, and marks interrupt line 0
  Discard,  // a job-control stop: reported, never delivered (the target is held stopped already)
};
SignalAction action_for_signal(int signo);

// A signal of a thread other than the requests' that stops the session as
// the first thread's would: a fault of the thread's own (a bad access, an
// illegal instruction, an arithmetic fault: sent by the kernel, si_code
// above 0), abort(), or a system call the seccomp filter forbade. Other
// signals of other threads go to the program without a stop (a program's
// threads signal each other, the C library among them, for its own
// purposes).
bool stops_at_other_thread(int signo, int si_code);

// True when the stopped process will restart the system call it was in
// when it resumes: it stopped inside it (orig_eax is the call's number) and
// EAX holds one of the kernel's restart codes (ERESTARTSYS and its kind).
bool restarts_system_call(int64_t orig_eax, uint32_t eax);

// True when a SIGTRAP stop with this si_code ends the single step that
// was asked: the trap flag's debug exception (TRAP_TRACE), the report after
// a system call (TRAP_BRKPT), or the kernel's report of entering a signal
// handler (si_code SIGTRAP). A SIGTRAP that a process sent (si_code <= 0)
// or an INT3 (SI_KERNEL) is none.
bool ends_step(int si_code);

// True when the two bytes before EIP are INTO or INT 4: traps, which leave
// EIP past them, so that their SIGSEGV is the overflow exception.
bool after_overflow_trap(std::span<const uint8_t> before_eip);

}  // namespace kmx::common
