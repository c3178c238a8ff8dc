// Small helpers of the panel's lines: widths in columns (one a code point),
// cutting and padding to a width, hexadecimal numbers as the debugger
// writes them (upper case, no prefix).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kormalix/host_layer.h"

namespace kmx::panel {

// The columns a UTF-8 text takes: one a code point.
size_t text_width(std::string_view s);
// The code points of a UTF-8 text (a broken sequence: U+FFFD).
std::u32string code_points(std::string_view s);
// The first `width` columns of `s` (whole code points).
std::string cut(std::string_view s, size_t width);
// The line cut to `width` columns.
HostLine cut(const HostLine& l, size_t width);
// A section's title bar: " NAME  detail", padded with blanks to `width`.
HostLine title_line(const std::string& name, const std::string& detail, size_t width);
// The lines' text as a capture writes it: one line a row, trailing blanks
// cut, each ended by a newline.
std::string panel_text(const std::vector<HostLine>& panel);
// Upper-case hexadecimal of `digits` digits.
std::string hex(uint32_t v, int digits = 8);
// The last `count` lines of a text that a target wrote (the debug port's):
// lines end at a newline (a carriage return is dropped), a last line
// without its newline counts, and each byte outside printable ASCII
// shows as '.'.
std::vector<std::string> last_lines(std::string_view text, size_t count);

}  // namespace kmx::panel
