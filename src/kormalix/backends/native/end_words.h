// How a program's end is told in words.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace kmx::native {

// "killed by SIGSEGV", and where the signal came from when a process sent
// it (the last signal the program was sent is the one that killed it):
// "raised by the program itself" when that process was the program (kill
// of its own pid, raise(), abort(), glibc's reports of a corrupt heap),
// "sent by process N" for any other. `self` is the program's pid.
std::string kill_words(int sig, const siginfo_t& last, pid_t self);

}  // namespace kmx::native
