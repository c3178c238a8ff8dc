// The host with the test backend first, for tests that need given target
// states; the real backends follow it.
#include <vector>

#include "kormalix/backends/backends.h"
#include "kormalix/host.h"
#include "test_backend.h"

int main(int argc, char** argv) {
  std::vector<kmx::BackendEntry> backends{{"test", "plays back the states of a state file", kmx::make_test_backend}};
  for (auto& b : kmx::standard_backends()) backends.push_back(std::move(b));
  return kmx::host_main(argc, argv, backends);
}
