// How a process ended, in the words every machine uses for it: in the
// output view's last line ("[target exited with status 3]") and on the
// host's standard error when the session ends ("kormalix: target killed
// by SIGSEGV").
#pragma once

#include <string>

namespace kmx::common {

// "SIGSEGV"; "signal 70" for a number without a name.
std::string signal_name(int sig);
// "exited with status 3", "killed by SIGTERM".
std::string exit_text(int status);
std::string killed_text(int sig);
// The same from a wait status (waitpid's).
std::string wait_status_text(int wait_status);

}  // namespace kmx::common
