// The debugger as a child process of the host, with the machine on its
// fd 3 and the request socket on its fd 4. Its standard output and error
// come back to the host through pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "kormalix/unique_fd.h"

namespace kmx {

class DebuggerProcess {
 public:
  // Starts `path`; throws std::runtime_error naming the reason when it
  // cannot be started.
  DebuggerProcess(const std::string& path, int machine_fd);
  ~DebuggerProcess();  // kills the debugger if it still runs, and reaps it (see wait())
  DebuggerProcess(const DebuggerProcess&) = delete;
  DebuggerProcess& operator=(const DebuggerProcess&) = delete;

  pid_t pid() const { return pid_; }
  int socket() const { return socket_.get(); }
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }

  // Waits for the debugger to end and returns its wait status. No wait is
  // unbounded: a debugger that has not ended after a short grace (or at
  // once, when a signal asks the host to end) is killed, and one that still
  // cannot be reaped is given up as killed by SIGKILL.
  int wait();
  // The status once it ended, if it did.
  std::optional<int> status() const { return status_; }
  void kill_now();

 private:
  static constexpr std::chrono::milliseconds kEndGrace{2000};
  static constexpr std::chrono::milliseconds kKillGrace{500};
  // True when it was reaped within `limit`; after kKillGrace it is given up.
  bool reap_within(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  UniqueFd socket_;
  UniqueFd out_;
  UniqueFd err_;
  std::optional<int> status_;
};

// The debugger that the host starts when none is named: beside the host's
// own executable (the build tree), else in the installed libexec folder
// relative to it. Throws std::runtime_error naming both places when
// neither holds one that can be run.
std::string default_debugger_path();

}  // namespace kmx
