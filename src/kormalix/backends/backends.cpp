#include "kormalix/backends/backends.h"

namespace kmx {

std::vector<BackendEntry> standard_backends() {
  std::vector<BackendEntry> all;
  return all;
}

}  // namespace kmx
