/*
 * Starts a debugging stub as a child process and provides what it needs: a temporary folder, a
 * search of PATH and a free loopback port. The program, arguments and environment are prepared
 * before fork(), leaving the child little but system calls, and a pipe brings a failed start back
 * to the constructor as an exception. pid_ is positive while the child is still to be reaped;
 * alive() and the destructor both depend on it.
 */
#include "kormalix/backends/remote/stub.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "kormalix/child_wait.h"
#include "kormalix/signals.h"
#include "kormalix/unique_fd.h"

namespace kmx::remote {

PrivateDir::PrivateDir() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp() writes the final name over the X's in place, so path_ is taken from pattern
  // afterwards. An empty TMPDIR counts as unset.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kormalix-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "cannot make a private folder");
  path_ = pattern;
}

PrivateDir::~PrivateDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string p = dirs.substr(start, end - start) + "/" + name;
    // Empty PATH entries are skipped, not read as the current folder: "/usr/bin::/bin" tries two
    // places.
    if (end > start && access(p.c_str(), X_OK) == 0) return p;
    start = end + 1;
  }
  return "";
}

StubProcess::StubProcess(const std::vector<std::string>& argv, const std::string& tty, const std::string& log, bool controlling) {
  const std::string exe = find_program(argv.at(0));
  if (exe.empty()) throw std::runtime_error(argv[0] + " is not installed (not found on PATH)");
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // The host's environment, with a terminal type that matches the virtual
  // screen the program writes to.
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("TERM=")) env_s.emplace_back(*e);
  env_s.emplace_back("TERM=xterm");
  // Pointers are taken once env_s is complete, since a growing vector may move its strings.
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  int report[2];
  // Close-on-exec is what signals success: execve() closes the child's write end and the parent
  // reads end of file.
  if (pipe2(report, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "cannot start " + argv[0]);
  UniqueFd rep_r(report[0]), rep_w(report[1]);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "cannot start " + argv[0]);
  if (pid == 0) {
    // Only async-signal-safe calls from here to execv.
    auto fail = [&]() {
      const int e = errno;
      [[maybe_unused]] ssize_t n = write(rep_w.get(), &e, sizeof e);
      _exit(127);
    };
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // no stub outlives the host
    // Had the host died before prctl(), the death signal would not come; a changed parent reveals
    // that.
    if (getppid() != parent) _exit(127);
    // Blocked and ignored signals survive execve(), so both are reset for the stub.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    // A new session leaves the host's terminal, and only a session leader can take `tty` as its
    // controlling terminal.
    if (setsid() < 0) fail();
    if (!tty.empty()) {
      const int t = open(tty.c_str(), controlling ? O_RDWR : O_RDWR | O_NOCTTY);
      if (t < 0) fail();
      if (controlling) ioctl(t, TIOCSCTTY, 0);
      if (dup2(t, 0) < 0 || dup2(t, 1) < 0 || dup2(t, 2) < 0) fail();
      // If t is itself 0, 1 or 2, closing it would undo the redirection.
      if (t > 2) close(t);
    } else {
      const int n = open("/dev/null", O_RDWR);
      if (n < 0 || dup2(n, 0) < 0 || dup2(n, 1) < 0 || dup2(n, 2) < 0) fail();
    }
    // Comes after the terminal so that the log replaces output and error while input stays.
    if (!log.empty()) {
      const int l = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (l < 0 || dup2(l, 1) < 0 || dup2(l, 2) < 0) fail();
    }
    execve(exe.c_str(), cargv.data(), envp.data());
    fail();
  }
  pid_ = pid;
  register_child(pid);
  // While the parent held a write end, the read below would not see end of file.
  rep_w.reset();
  int e = 0;
  ssize_t n;
  while ((n = read(rep_r.get(), &e, sizeof e)) < 0 && errno == EINTR) {}
  // A whole int is the child's errno.
  if (n == static_cast<ssize_t>(sizeof e)) {
    alive();
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(e));
  }
}

bool StubProcess::alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    ended_ = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                               : "killed by signal " + std::to_string(WTERMSIG(status));
  }
  unregister_child(pid_);
  // Once reaped, the pid may be reused by the kernel; -1 keeps the destructor from killing a
  // stranger.
  pid_ = -1;
  return false;
}

// How long a killed child may take to be reaped before the host goes on.
constexpr std::chrono::milliseconds kReapLimit{2000};

StubProcess::~StubProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  reap_child_within(pid_, kReapLimit, 0, false);  // else the host's sweep of leftovers reaps it
  unregister_child(pid_);
}

int free_loopback_port() {
  UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) throw std::system_error(errno, std::generic_category(), "cannot find a free port");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // Port 0, from the zeroed address, lets the kernel choose; getsockname() reads the choice back.
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot find a free port");
  return ntohs(sa.sin_port);
}

}  // namespace kmx::remote
