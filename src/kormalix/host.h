// The host environment's main program, with the backends it can run.
#pragma once

#include <span>

#include "kormalix/backend.h"

namespace kmx {

// Runs the host: parses the command line, loads the target on a backend,
// starts the debugger on the machine and serves its requests until it ends.
// Returns the process's exit status.
int host_main(int argc, char** argv, std::span<const BackendEntry> backends);

}  // namespace kmx
