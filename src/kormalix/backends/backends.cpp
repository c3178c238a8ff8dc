#include "kormalix/backends/backends.h"

#include "kormalix/backends/native/native_backend.h"
#include "kormalix/backends/pc/pc_backend.h"

namespace kmx {

std::vector<BackendEntry> standard_backends() {
  std::vector<BackendEntry> all;
  all.push_back({"native", "an i386 Linux program as a real process under ptrace", make_native_backend, attach_native_backend, true});
  all.push_back(pc_backend_entry());
  return all;
}

}  // namespace kmx
