// The native backend: an i386 Linux executable as a real process.
#pragma once

#include <memory>

#include "kormalix/backend.h"

namespace kmx {

// Throws LoadError when the program cannot be loaded and started.
std::unique_ptr<Backend> make_native_backend(const BackendOptions& options);

}  // namespace kmx
