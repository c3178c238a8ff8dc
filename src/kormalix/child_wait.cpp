#include "kormalix/child_wait.h"

#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include "kormalix/signals.h"
#include "kormalix/unique_fd.h"

namespace kmx {

std::optional<int> reap_child_within(pid_t pid, std::chrono::milliseconds limit, int wait_flags, bool until_signal) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  UniqueFd ended(pidfd_open(pid, 0));  // readable once it has ended
  for (;;) {
    int ws = 0;
    const pid_t r = waitpid(pid, &ws, WNOHANG | wait_flags);
    if (r == pid) return ws;
    if (r < 0 && errno == ECHILD) return SIGKILL;  // as a wait status: killed by SIGKILL
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (until_signal && signal_pending())) return std::nullopt;
    pollfd fds[2] = {{ended.get(), POLLIN, 0}, {until_signal ? signal_fd() : -1, POLLIN, 0}};
    // Once it has ended and still cannot be reaped (or without a pidfd),
    // look again now and then.
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), ended ? left.count() : 10)));
    if (n > 0 && (fds[0].revents & POLLIN) != 0) ended.reset();
  }
}

}  // namespace kmx
