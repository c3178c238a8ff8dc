#include "kormalix/backends/native/native_backend.h"

namespace kmx {

std::unique_ptr<Backend> make_native_backend(const BackendOptions& options) {
  throw LoadError(options.target + ": the native backend is not built yet");
}

}  // namespace kmx
