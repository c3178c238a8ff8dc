// Waiting for a child process to end without a blocking waitpid: the wait
// watches the child's pidfd (and, when asked, the host's signals) and ends
// after a time limit whatever the child does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace kmx {

// Reaps `pid` once it has ended, within `limit`. `wait_flags` go to waitpid
// (__WALL for a traced child). The child's wait status (that of SIGKILL
// when someone else reaped it: the status is lost), or nothing when the
// time is over (a zombie held by a tracer of its own, a process stuck in
// the kernel) or, with `until_signal`, as soon as a signal to the host is
// pending. The child stays registered; the caller unregisters it.
std::optional<int> reap_child_within(pid_t pid, std::chrono::milliseconds limit, int wait_flags, bool until_signal);

}  // namespace kmx
