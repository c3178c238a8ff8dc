// How a program's stops and its end are told in words.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace kmx::native {

// Where a signal came from when a process sent it (si_code 0 or below:
// kill, tgkill, sigqueue): " raised by the program itself" when that
// process was the program `self` (kill of its own pid, raise(), abort(),
// glibc's reports of a corrupt heap), " sent by process N" for any other;
// empty for the kernel's own signals.
std::string origin_words(const siginfo_t& info, pid_t self);

// "killed by SIGSEGV", and where the signal came from when a process sent
// it (the last signal the program was sent is the one that killed it).
std::string kill_words(int sig, const siginfo_t& last, pid_t self);

// The memory access of a fault, as far as it is known.
enum class Access { Unknown, Read, Write };

// A stop at a signal: "SIGSEGV at 00000000 (read)" for a fault at an
// address (with the access where it is known), "SIGSEGV (general
// protection)" for a fault without one, "SIGFPE (integer divide by zero)"
// as the kernel's si_code tells it, "SIGABRT raised by the program
// itself", "SIGTERM sent by process 77".
std::string signal_stop_words(const siginfo_t& info, pid_t self, Access access);

}  // namespace kmx::native
