// The kernel pages' long lines, for a screen of a given width.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kmx::kernel {

// Lines of at most `width` columns: a longer one goes on in the lines
// under it, indented by two, broken at its last space that fits (or at the
// width when none does).
std::vector<std::string> wrap_lines(const std::vector<std::string>& lines, size_t width);

}  // namespace kmx::kernel
