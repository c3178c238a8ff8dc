// The files that come with the host and are found relative to its own
// executable: the debugger, and the modules of the window display and the
// pc backend.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kmx {

// The places where the host looks for the file `name`, in order: beside
// its own executable (the build tree puts everything in bin/), then the
// installed libexec folder relative to it (<exe dir>/../libexec/kormalix
// by default). Throws std::runtime_error when the host's own executable
// cannot be found.
std::array<std::string, 2> host_file_places(std::string_view name);

// The entry point `symbol` of the module file `name`, found in the places
// above and loaded once for the process (RTLD_NOW | RTLD_LOCAL) and never
// unloaded. `what` names the module in messages ("the window display's
// module"). Throws std::runtime_error naming the file and the loader's
// reason when it is missing or cannot be loaded.
void* host_module_entry(std::string_view name, const char* symbol, const std::string& what);

}  // namespace kmx
