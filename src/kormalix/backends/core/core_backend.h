// The core machine: the state that a core file of an i386 Linux program
// keeps, shown as a stopped target that cannot move.
#pragma once

#include <memory>

#include "kormalix/backend.h"

namespace kmx {

// The machine's entry: its target (BackendOptions::target) is the core
// file, its one argument (when given) the program, else the program the
// core names. Throws LoadError when either cannot be used.
BackendEntry core_backend_entry();

}  // namespace kmx
