#include "kormalix/backends/native/end_words.h"

#include "kormalix/backends/common/end_text.h"

namespace kmx::native {

std::string kill_words(int sig, const siginfo_t& last, pid_t self) {
  std::string s = common::killed_text(sig);
  // si_code 0 or below: a process sent it (kill, tgkill, sigqueue), and
  // si_pid is that process (its thread group: any thread of the program
  // is the program).
  if (last.si_signo != sig || last.si_code > 0 || last.si_pid <= 0) return s;
  if (last.si_pid == self) return s + " raised by the program itself";
  return s + " sent by process " + std::to_string(last.si_pid);
}

}  // namespace kmx::native
