#include "kormalix/backends/common/end_text.h"

#include <string.h>
#include <sys/wait.h>

namespace kmx::common {

std::string signal_name(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

std::string exit_text(int status) { return "exited with status " + std::to_string(status); }

std::string killed_text(int sig) { return "killed by " + signal_name(sig); }

std::string wait_status_text(int wait_status) {
  return WIFEXITED(wait_status) ? exit_text(WEXITSTATUS(wait_status)) : killed_text(WTERMSIG(wait_status));
}

}  // namespace kmx::common
