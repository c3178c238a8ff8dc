// Stubs that the host starts itself: a process that ends with the session
// (killed at the end, and by the kernel should the host die first), and the
// private folder that holds its sockets.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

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
  StubProcess(const std::vector<std::string>& argv, const std::string& tty, const std::string& log, bool controlling = true);
  ~StubProcess();  // kills and reaps it
  StubProcess(const StubProcess&) = delete;
  StubProcess& operator=(const StubProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False once it has ended (the exit is reaped here).
  bool alive();
  // How it ended, for a message: "exited with status 1", "killed by signal 9".
  std::string how_it_ended() const { return ended_; }

 private:
  pid_t pid_ = -1;
  std::string ended_;
};

// A free TCP port on 127.0.0.1 (for stubs that take only a port).
int free_loopback_port();

// The full path of a program on PATH, or empty.
std::string find_program(const std::string& name);

}  // namespace kmx::remote
