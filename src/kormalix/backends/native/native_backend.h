// The native backend: an i386 Linux executable as a real process.
#pragma once

#include <memory>

#include "kormalix/backend.h"

namespace kmx {

// Throws LoadError when the program cannot be loaded and started.
std::unique_ptr<Backend> make_native_backend(const BackendOptions& options);
// Attaches to the running i386 process `pid`; throws LoadError naming the
// reason it cannot.
std::unique_ptr<Backend> attach_native_backend(int pid);

}  // namespace kmx
