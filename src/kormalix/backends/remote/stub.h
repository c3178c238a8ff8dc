// Stubs that the host starts itself: a process that ends with the session
// (killed at the end, and by the kernel should the host die first), the
// private folder that holds its sockets, and the link to a stub that the
// remote backend is given (gdbserver or qemu-user started here, or a stub
// that someone else started).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kormalix/backend.h"
#include "kormalix/backends/common/terminal.h"
#include "kormalix/backends/remote/rsp_client.h"
#include "kormalix/unique_fd.h"

namespace kmx::remote {

// A folder only this user can enter (mode 0700), removed with what it holds.
class PrivateDir {
 public:
  PrivateDir();  // throws std::system_error
  ~PrivateDir();
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class StubProcess {
 public:
  // Starts argv (argv[0] found on PATH) in a session of its own, with
  // `tty` (when not empty) as its standard input, and standard output and
  // error on `tty` or, when `log` is not empty, in the file `log`. Throws
  // std::runtime_error when it cannot be started (the program missing
  // among them, by name).
  // `controlling`: the terminal becomes its controlling terminal too.
  // `protocol` (when not -1): its standard input and output instead, the
  // socket it speaks the protocol on; standard error is then the log alone.
  // `input` (when not -1) is its descriptor `input_at` (0: its standard
  // input, in place of the terminal).
  StubProcess(const std::vector<std::string>& argv, const std::string& tty, const std::string& log, bool controlling = true,
              int protocol = -1, int input = -1, int input_at = 0);
  ~StubProcess();  // kills and reaps it
  StubProcess(const StubProcess&) = delete;
  StubProcess& operator=(const StubProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The program's name as it was started ("qemu-i386").
  const std::string& name() const { return name_; }
  // False once it has ended (the exit is reaped here).
  bool alive();
  // Whether it ends within `limit` (a stub whose connection closed is
  // usually on its way out); false when it is still there then.
  bool ends_within(std::chrono::milliseconds limit);
  // How it ended, for a message: "exited with status 1", "killed by SIGKILL".
  std::string how_it_ended() const { return ended_; }
  // The signal that ended it, 0 when it exited (or has not ended).
  int killed_by() const { return killed_by_; }
  // The last line it wrote to its log, or empty.
  std::string last_words() const;

 private:
  pid_t pid_ = -1;
  std::string name_;
  std::string log_;
  std::string ended_;
  int killed_by_ = 0;
};

// What the backend talks to, and what it owns for the session.
struct Link {
  std::unique_ptr<PrivateDir> dir;     // the stub's sockets; removed last
  std::unique_ptr<StubProcess> stub;   // null for a stub that someone else started
  std::unique_ptr<common::Terminal> term;  // the program's terminal (without a pty for --connect)
  std::unique_ptr<RspClient> client;
  bool local_process = false;          // the target is a process of this machine that /proc shows
  bool run_to_entry = false;           // a program we started: run it to its own entry point first
  bool signal_breaks = false;          // the stub reads nothing while the target runs: SIGINT to it breaks in
  bool stub_runs_program = false;      // the stub runs the program's code in its own process (qemu-i386): its end is the program's
  std::string program;                 // the program's (or kernel's) file on this machine, for its symbols; empty: none
  bool x87_physical = false;           // the stub is QEMU's: st0-st7 in the physical order (see x87_physical_to_stack)
};

// --connect=ADDRESS, or --stub=gdbserver|qemu-user started on the program.
// Throws LoadError naming what is wrong or missing.
Link link_to_stub(const BackendOptions& options);

// Connects to the socket of a stub of ours once it listens (within 5 s);
// throws LoadError when it ends first or the time runs out.
UniqueFd connect_when_ready(const std::string& address, StubProcess& stub);

// The full path of a program on PATH, or empty.
std::string find_program(const std::string& name);

}  // namespace kmx::remote
