/*
 * Records the first stop signal in an atomic and writes a byte to a pipe, so that waits on its
 * read end wake. On a crash the handler walks two fixed tables, hooks first and then child pids,
 * before the signal's default action ends the host. The add, register, remove and unregister
 * functions edit those tables through atomics, since a handler may run at any moment.
 */
#include "kormalix/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace kmx {

namespace {

int pipe_fds[2] = {-1, -1};
std::atomic<int> first_signal{0};
constexpr int kMaxHooks = 8;
constexpr int kMaxChildren = 8;
std::atomic<EmergencyHook> hooks[kMaxHooks];
std::atomic<pid_t> children[kMaxChildren];

void on_stop_signal(int sig) {
  int expected = 0;
  // Swaps only from 0: SIGINT followed by SIGTERM leaves SIGINT stored.
  first_signal.compare_exchange_strong(expected, sig);
  const int saved = errno;
  const char b = 1;
  // The pipe is non-blocking, so a full one fails here instead of hanging the handler; the bytes
  // already in it keep it readable.
  [[maybe_unused]] ssize_t n = write(pipe_fds[1], &b, 1);
  errno = saved;
}

void on_fatal_signal(int sig) {
  for (auto& h : hooks)
    if (EmergencyHook f = h.load()) f();
  // Empty slots hold 0, and kill(0, ...) would hit the host's own process group.
  for (auto& c : children)
    if (pid_t p = c.load(); p > 0) kill(p, SIGKILL);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void install_signal_handlers() {
  if (pipe_fds[0] < 0) {
    if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) pipe_fds[0] = pipe_fds[1] = -1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
  struct sigaction fatal {};
  fatal.sa_handler = on_fatal_signal;
  sigemptyset(&fatal.sa_mask);
  fatal.sa_flags = SA_RESETHAND;
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(s, &fatal, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Past the file-size limit (ulimit -f) a write or ftruncate fails with
  // EFBIG, which is reported; the default action would kill the host silently.
  signal(SIGXFSZ, SIG_IGN);
}

int signal_fd() { return pipe_fds[0]; }
bool signal_pending() { return first_signal.load() != 0; }
int pending_signal() { return first_signal.load(); }

void add_emergency_hook(EmergencyHook hook) {
  for (auto& h : hooks) {
    EmergencyHook expected = nullptr;
    if (h.compare_exchange_strong(expected, hook)) return;
  }
}

void remove_emergency_hook(EmergencyHook hook) {
  for (auto& h : hooks) {
    EmergencyHook expected = hook;
    h.compare_exchange_strong(expected, nullptr);
  }
}

void register_child(pid_t pid) {
  for (auto& c : children) {
    pid_t expected = 0;
    if (c.compare_exchange_strong(expected, pid)) return;
  }
}

bool is_registered_child(pid_t pid) {
  for (auto& c : children)
    if (pid > 0 && c.load() == pid) return true;
  return false;
}

void unregister_child(pid_t pid) {
  for (auto& c : children) {
    pid_t expected = pid;
    c.compare_exchange_strong(expected, 0);
  }
}

}  // namespace kmx
