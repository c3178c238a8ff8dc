// What keeps an untrusted target away from the host and the debugger, and
// what ends everything it leaves behind.
//
// * The host and the debugger make themselves non-dumpable once the target
//   exists: a process of the same user can then neither open their
//   descriptors or memory through /proc nor trace them. (The target must be
//   seized first: a non-dumpable parent's child is itself non-dumpable
//   until it executes its program.)
// * Children get only the descriptors meant for them: every other one is
//   closed when they execute their program.
// * The host is a child subreaper: whatever the target's processes leave
//   (children that called setsid(), ignore SIGHUP, double-fork) comes to the
//   host when its parent ends, and the host ends it with the session.
//
// None of this holds against a target that runs as root: root may trace and
// open anything. Run an untrusted program as an unprivileged user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace kmx {

// Throw std::system_error when the kernel refuses.
void become_subreaper();
void become_undumpable();

// Marks every descriptor from `first` up close-on-exec, so that a child
// that is about to execute its program keeps only those below. For the
// child between fork and exec: async-signal-safe. False when it could not
// be done.
bool close_on_exec_from(int first);

// Kills every child process the host still has (the processes that the
// target's tree left to it, and their own children as they come) and reaps
// them, for at most `limit`. Returns how many could not be ended.
size_t end_leftover_children(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

// Becomes the subreaper for the session, and at its end ends what is left.
class LeftoverReaper {
 public:
  LeftoverReaper() { become_subreaper(); }
  ~LeftoverReaper();
  LeftoverReaper(const LeftoverReaper&) = delete;
  LeftoverReaper& operator=(const LeftoverReaper&) = delete;
};

}  // namespace kmx
