// kormalix: the host environment of the vextrel debugger.
#include <vector>

#include "kormalix/backends/backends.h"
#include "kormalix/host.h"

int main(int argc, char** argv) {
  const std::vector<kmx::BackendEntry> backends = kmx::standard_backends();
  return kmx::host_main(argc, argv, backends);
}
