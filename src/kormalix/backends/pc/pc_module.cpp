// The host's side of the pc backend's module: its entry in the host's list
// of machines, whose make loads the module and takes what its factory
// returns into a std::unique_ptr. This file uses nothing of Unicorn; only
// the module (and kmx_pc, for the tests) links it.
#include <array>
#include <stdexcept>
#include <string>

#include "kormalix/backends/pc/pc_backend.h"
#include "kormalix/host_files.h"

namespace kmx {

namespace {

std::unique_ptr<Backend> make_pc_backend(const BackendOptions& o) {
  using Factory = decltype(&kmx_pc_backend_create);
  static const auto create = reinterpret_cast<Factory>(
      host_module_entry("kormalix-pc.so", "kmx_pc_backend_create", "the pc backend's module"));
  std::array<char, 1024> error{};
  int load_error = 0;
  std::unique_ptr<Backend> backend(create(&o, error.data(), error.size(), &load_error));
  if (!backend) {
    const std::string why = error[0] != 0 ? error.data() : "the emulated PC cannot be made";
    if (load_error != 0) throw LoadError(why);
    throw std::runtime_error(why);
  }
  return backend;
}

}  // namespace

BackendEntry pc_backend_entry() {
  return BackendEntry{.name = "pc",
                      .summary = "a 32-bit protected-mode image on an emulated PC with a VGA (Unicorn)",
                      .make = make_pc_backend,
                      .takes_data = true};
}

}  // namespace kmx
