// The host's signals. SIGINT, SIGTERM and SIGHUP ask the host to end the
// session: they are noted and wake every wait through signal_fd(). Fatal
// signals (a crash of the host) first run the emergency hooks that restore
// the terminal and kill the children, then take their default action.
#pragma once

#include <sys/types.h>

namespace kmx {

void install_signal_handlers();
int signal_fd();  // readable once a stop signal arrived
bool signal_pending();
int pending_signal();  // the first stop signal that arrived, or 0

// Hooks for a crash: each must be async-signal-safe. At most a few.
using EmergencyHook = void (*)();
void add_emergency_hook(EmergencyHook hook);
void remove_emergency_hook(EmergencyHook hook);

// Children to kill when the host crashes.
void register_child(pid_t pid);
void unregister_child(pid_t pid);
// True for a child the host started itself (the target, the debugger), as
// against one it adopted as their subreaper.
bool is_registered_child(pid_t pid);

}  // namespace kmx
