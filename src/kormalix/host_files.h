// The files that come with the host and are found relative to its own
// executable: the debugger, and the window display's module.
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

}  // namespace kmx
