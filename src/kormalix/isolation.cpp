#include "kormalix/isolation.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace kmx {

void become_subreaper() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot adopt the processes the target leaves");
}

void become_undumpable() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot close the host to the target");
}

bool close_on_exec_from(int first) {
  if (close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  // Kernels before 5.11 know no CLOSE_RANGE_CLOEXEC: one descriptor at a
  // time, up to the limit (a very high limit is cut: nothing is inherited
  // that far up in practice, and the loop must end).
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  const rlim_t top = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1u << 20) ? (1u << 20) : rl.rlim_cur;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < top; ++fd) {
    const int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) != 0) return false;
  }
  return true;
}

namespace {

// The host's children, from the process table (the kernel's per-task
// children lists are not in every kernel).
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  const pid_t self = getpid();
  while (const dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) continue;
    char line[512];
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got) continue;
    // pid (comm) state ppid ...: comm may hold anything, so look after its last ')'.
    const char* close = std::strrchr(line, ')');
    char state = 0;
    long ppid = 0;
    if (close != nullptr && std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self) out.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

}  // namespace

size_t end_leftover_children(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::set<pid_t> left;
  for (;;) {
    int ws;
    pid_t r;
    while ((r = waitpid(-1, &ws, WNOHANG | __WALL)) > 0) left.erase(r);
    if (r < 0 && errno == ECHILD) return 0;
    // Killing a child hands its own children to the host: they are found
    // on the next round.
    for (const pid_t p : children()) {
      if (kill(p, SIGKILL) == 0 || errno != ESRCH) left.insert(p);
    }
    if (std::chrono::steady_clock::now() >= deadline) return left.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LeftoverReaper::~LeftoverReaper() {
  const size_t n = end_leftover_children();
  if (n > 0) std::fprintf(stderr, "kormalix: %zu process(es) of the target could not be ended\n", n);
}

}  // namespace kmx
