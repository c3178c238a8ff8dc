// The host's side of the pc backend's module: its entry in the host's list
// of machines, whose make loads the module and takes what its factory
// returns into a std::unique_ptr. This file uses nothing of Unicorn; only
// the module (and kmx_pc, for the tests) links it.
#include <array>
#include <stdexcept>
#include <string>

#include "kormalix/backends/pc/pc_backend.h"
#include "kormalix/host_files.h"
#include "kormalix/instruction_facts.h"
#include "kormalix/kernel/descriptors.h"
#include "kormalix/kernel/exceptions.h"
#include "kormalix/kernel/lint.h"
#include "kormalix/kernel/lines.h"
#include "kormalix/kernel/magic_break.h"
#include "kormalix/kernel/paging.h"

namespace kmx {

namespace {

// The module takes the kernel tools from the executable, whose static
// libraries give only what the executable itself refers to: these
// references keep them in it.
[[gnu::used]] const void* const kToolsOfTheModule[] = {
    reinterpret_cast<const void*>(&kernel::read_system_tables), reinterpret_cast<const void*>(&kernel::system_table_lines),
    reinterpret_cast<const void*>(&kernel::walk_page_tables),   reinterpret_cast<const void*>(&kernel::walk_lines),
    reinterpret_cast<const void*>(&kernel::lint),               reinterpret_cast<const void*>(&kernel::explain_faults),
    reinterpret_cast<const void*>(&kernel::magic_break_length), reinterpret_cast<const void*>(&kernel::error_code_words),
    reinterpret_cast<const void*>(&kernel::hex),                reinterpret_cast<const void*>(&memory_writes),
    reinterpret_cast<const void*>(&instruction_facts),          reinterpret_cast<const void*>(&kernel::wrap_lines),
};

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
                      .takes_data = true,
                      .debugs_kernels = true,
                      .replays_sessions = true};
}

}  // namespace kmx
