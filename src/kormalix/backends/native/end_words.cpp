/*
 * Builds the text for a signal from its siginfo: who sent it, what fault the kernel reports, or
 * the address it happened at. kill_words and signal_stop_words both take the sender from
 * origin_words, where an empty string means that there is none to name. The caller passes the
 * program's own process id, which tells its own signals from another process's.
 */
#include "kormalix/backends/native/end_words.h"

#include <cstdint>
#include <cstdio>

#include "kormalix/backends/common/end_text.h"

namespace kmx::native {

std::string origin_words(const siginfo_t& info, pid_t self) {
  // si_pid is the sending process (its thread group: any thread of the
  // program is the program).
  if (info.si_code > 0 || info.si_pid <= 0) return {};
  if (info.si_pid == self) return " raised by the program itself";
  return " sent by process " + std::to_string(info.si_pid);
}

std::string kill_words(int sig, const siginfo_t& last, pid_t self) {
  std::string s = common::killed_text(sig);
  // The details may belong to an earlier, different signal; then only the killing signal is named.
  if (last.si_signo != sig) return s;
  return s + origin_words(last, self);
}

namespace {

// What the kernel's si_code of an arithmetic or instruction fault says.
const char* code_words(int sig, int code) {
  struct Said {
    int sig, code;
    const char* words;
  };
  static constexpr Said kSaid[] = {
      {SIGFPE, FPE_INTDIV, "integer divide by zero"},
      {SIGFPE, FPE_INTOVF, "integer overflow"},
      {SIGFPE, FPE_FLTDIV, "floating-point divide by zero"},
      {SIGFPE, FPE_FLTOVF, "floating-point overflow"},
      {SIGFPE, FPE_FLTUND, "floating-point underflow"},
      {SIGFPE, FPE_FLTRES, "floating-point inexact result"},
      {SIGFPE, FPE_FLTINV, "invalid floating-point operation"},
      {SIGFPE, FPE_FLTSUB, "subscript out of range"},
      {SIGILL, ILL_ILLOPN, "illegal operand"},
      {SIGILL, ILL_ILLOPC, "illegal opcode"},
      {SIGILL, ILL_PRVOPC, "privileged opcode"},
      {SIGSEGV, SI_KERNEL, "general protection"},
      {SIGBUS, BUS_ADRALN, "misaligned address"},
  };
  for (const Said& s : kSaid)
    if (s.sig == sig && s.code == code) return s.words;
  return nullptr;
}

}  // namespace

std::string signal_stop_words(const siginfo_t& info, pid_t self, Access access) {
  const int sig = info.si_signo;
  std::string s = common::signal_name(sig);
  // The sender goes first: a signal sent by a process has no fault code or address to tell. Next
  // come the codes with words of their own, so a misaligned SIGBUS is told without its address.
  if (const std::string from = origin_words(info, self); !from.empty()) return s + from;
  if (const char* said = code_words(sig, info.si_code)) return s + " (" + said + ")";
  // SI_KERNEL is positive too but brings no fault address, so it is ruled out by name.
  const bool at_address = (sig == SIGSEGV || sig == SIGBUS) && info.si_code > 0 && info.si_code != SI_KERNEL;
  if (!at_address) return s;
  char at[16];
  std::snprintf(at, sizeof at, "%08X", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info.si_addr)));
  s += std::string(" at ") + at;
  if (access == Access::Read) s += " (read)";
  if (access == Access::Write) s += " (write)";
  return s;
}

}  // namespace kmx::native
