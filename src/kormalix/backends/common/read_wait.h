// A program that waits for input from its terminal, seen from outside: the
// system call that its process sleeps in (/proc/PID/syscall), looked at
// while a request runs it, so that a key script with no key left for it
// ends the session instead of waiting for ever.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kormalix/backend.h"

namespace kmx::common {

// The numbers of the system calls that read a descriptor, in the table of
// the process that makes them: an i386 program's (i386_system_calls.h), or
// the host's own for an emulator that reads for the program it runs.
struct ReadCalls {
  long read, readv, pread;
};
ReadCalls host_read_calls();

// The read that a line of /proc/PID/syscall shows the process in: the
// descriptor and the program counter; nullopt when it is in none (running,
// another system call, poll or select, which often have a timeout).
struct ReadCall {
  long fd = -1;
  uint64_t pc = 0;
  bool operator==(const ReadCall&) const = default;
};
std::optional<ReadCall> read_call(std::string_view syscall_line, const ReadCalls& calls);

// Where process `pid` waits in a read of `terminal` ("a read of its
// terminal, fd 0, at EIP 08049010h"); empty when it does not. `pc_is_eip`
// false: the process runs the program inside itself (qemu-i386), so its
// program counter is not the program's and is not named.
std::string terminal_read_wait(int pid, const std::string& terminal, const ReadCalls& calls, bool pc_is_eip);

// Looked at every kLookMs of a run: a program that reads its terminal at
// two looks in a row waits for input, and the request's control is told.
class InputWatch {
 public:
  // A new run: no look yet.
  void reset() { waits_ = 0; }
  // `where` looks (terminal_read_wait). True when the program waits and the
  // control says no input can come (see RunControl::input_wanted).
  bool cannot_come(RunControl& rc, const std::function<std::string()>& where);

 private:
  std::chrono::steady_clock::time_point looked_{};
  int waits_ = 0;
};

}  // namespace kmx::common
