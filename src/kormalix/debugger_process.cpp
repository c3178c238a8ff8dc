#include "kormalix/debugger_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "kormalix/child_wait.h"
#include "kormalix/host_files.h"
#include "kormalix/isolation.h"
#include "kormalix/signals.h"
#include "machine/protocol.h"

namespace kmx {

namespace {

[[noreturn]] void child_fail(int status_fd, int err) {
  [[maybe_unused]] ssize_t n = write(status_fd, &err, sizeof err);
  _exit(127);
}

}  // namespace

// The debugger cannot run by itself, so an installation keeps it off the
// search path (host_files.h says where it is looked for).
std::string default_debugger_path() {
  const auto candidates = host_file_places("vextrel");
  for (const std::string& c : candidates)
    if (access(c.c_str(), X_OK) == 0) return c;
  throw std::runtime_error("cannot find the debugger: neither " + candidates[0] + " nor " + candidates[1] +
                           " can be run (--debugger=PATH names another)");
}

DebuggerProcess::DebuggerProcess(const std::string& path, int machine_fd) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
    throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
  UniqueFd mine(sv[0]), theirs(sv[1]);
  int out[2], err[2], st[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  UniqueFd out_r(out[0]), out_w(out[1]);
  if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  UniqueFd err_r(err[0]), err_w(err[1]);
  if (pipe2(st, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  UniqueFd st_r(st[0]), st_w(st[1]);
  const pid_t parent = getpid();

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // The debugger ends with the host, whatever way the host ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    signal(SIGPIPE, SIG_DFL);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) signal(s, SIG_DFL);
    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Move everything above fd 4 first so the dup2 calls cannot clobber.
    const int m = fcntl(machine_fd, F_DUPFD_CLOEXEC, 10);
    const int s = fcntl(theirs.get(), F_DUPFD_CLOEXEC, 10);
    const int o = fcntl(out_w.get(), F_DUPFD_CLOEXEC, 10);
    const int e = fcntl(err_w.get(), F_DUPFD_CLOEXEC, 10);
    if (devnull < 0 || m < 0 || s < 0 || o < 0 || e < 0) child_fail(st_w.get(), errno);
    if (dup2(devnull, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || dup2(m, kMachineFd) < 0 || dup2(s, kRequestFd) < 0)
      child_fail(st_w.get(), errno);
    // Nothing else the host holds or inherited reaches the debugger.
    if (!close_on_exec_from(kRequestFd + 1)) child_fail(st_w.get(), errno);
    char* const argv[] = {const_cast<char*>("vextrel"), nullptr};
    execv(path.c_str(), argv);
    child_fail(st_w.get(), errno);
  }
  register_child(pid_);
  st_w.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = read(st_r.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof child_errno) {
    reap_child_within(pid_, kKillGrace, 0, false);  // it exits right after telling
    unregister_child(pid_);
    pid_ = -1;
    throw std::runtime_error("cannot start the debugger " + path + ": " + std::strerror(child_errno));
  }
  socket_ = std::move(mine);
  out_ = std::move(out_r);
  err_ = std::move(err_r);
  fcntl(out_.get(), F_SETFL, O_NONBLOCK);
  fcntl(err_.get(), F_SETFL, O_NONBLOCK);
}

DebuggerProcess::~DebuggerProcess() {
  if (pid_ > 0 && !status_) {
    kill_now();
  }
}

void DebuggerProcess::kill_now() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  reap_within(kKillGrace);
}

int DebuggerProcess::wait() {
  if (status_) return *status_;
  if (!reap_within(kEndGrace)) {
    ::kill(pid_, SIGKILL);
    reap_within(kKillGrace);
  }
  return *status_;
}

// A debugger that is gone but cannot be reaped (a zombie that a tracer of
// its own holds) is given up once the time is over: the host goes on as if
// it had been killed. A signal to the host ends the wait at once.
bool DebuggerProcess::reap_within(std::chrono::milliseconds limit) {
  if (const std::optional<int> ws = reap_child_within(pid_, limit, 0, true)) {
    status_ = *ws;
    unregister_child(pid_);
    return true;
  }
  if (limit == kKillGrace) {
    status_ = SIGKILL;  // as a wait status: killed by SIGKILL
    unregister_child(pid_);
  }
  return false;
}

}  // namespace kmx
