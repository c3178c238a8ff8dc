// native-limit: the fastest a tracer of one process can single-step here,
// the figure the host's F7 is measured against. It forks, the child asks
// to be traced (PTRACE_TRACEME) and executes the program; then N single
// steps, each followed by PTRACE_GETREGS and one process_vm_readv of three
// 1 KiB windows (at EIP, at ESP and at the first ESP, as the debugger's
// code, stack and data panes are read).
//
// Usage: native-limit block|spin N PROGRAM [ARGS...]
//   block: each step's end is waited for in a blocking waitpid;
//   spin:  waitpid(WNOHANG) is asked again until the step has ended.
// Prints "steps/s=R" (and nothing else) on standard output.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "native-limit: %s: %s\n", what, std::strerror(errno));
  return 1;
}

// The stop of the child, in the wait the mode asks for; false when it ended.
bool stopped(pid_t pid, bool spin) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, spin ? WNOHANG : 0);
  } while ((r == 0 && spin) || (r < 0 && errno == EINTR));
  return r == pid && WIFSTOPPED(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (std::string_view(argv[1]) != "block" && std::string_view(argv[1]) != "spin")) {
    std::fprintf(stderr, "usage: native-limit block|spin N PROGRAM [ARGS...]\n");
    return 2;
  }
  const bool spin = std::string_view(argv[1]) == "spin";
  const long n = std::strtol(argv[2], nullptr, 10);
  if (n <= 0) {
    std::fprintf(stderr, "native-limit: N must be a positive number\n");
    return 2;
  }
  const pid_t pid = fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    execv(argv[3], argv + 3);
    _exit(127);
  }
  if (!stopped(pid, false)) return fail("the program did not start");  // the stop after execve
  user_regs_struct regs{};
  if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return fail("PTRACE_GETREGS");
  const unsigned long data = regs.rsp;
  static char code_w[1024], stack_w[1024], data_w[1024];
  long short_reads = 0;
  long steps = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (; steps < n; ++steps) {
    if (ptrace(PTRACE_SINGLESTEP, pid, nullptr, nullptr) != 0) return fail("PTRACE_SINGLESTEP");
    if (!stopped(pid, spin)) break;  // it ended
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return fail("PTRACE_GETREGS");
    iovec local[3] = {{code_w, sizeof code_w}, {stack_w, sizeof stack_w}, {data_w, sizeof data_w}};
    iovec remote[3] = {{reinterpret_cast<void*>(regs.rip & 0xFFFFFFFFul), sizeof code_w},
                       {reinterpret_cast<void*>(regs.rsp & 0xFFFFFFFFul), sizeof stack_w},
                       {reinterpret_cast<void*>(data), sizeof data_w}};
    if (process_vm_readv(pid, local, 3, remote, 3, 0) != static_cast<ssize_t>(3 * sizeof code_w)) ++short_reads;
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (kill(pid, SIGKILL) != 0 && errno != ESRCH) return fail("kill");
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (steps < n) {
    std::fprintf(stderr, "native-limit: the program ended after %ld steps\n", steps);
    return 1;
  }
  if (short_reads > 0) std::fprintf(stderr, "native-limit: %ld of %ld reads came short\n", short_reads, n);
  std::printf("steps/s=%.0f\n", static_cast<double>(n) / s);
  return 0;
}
