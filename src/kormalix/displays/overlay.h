// The host's lines over the debugger's text screen (Display::set_overlay),
// laid out once for every display: the command line and short answers on
// the bottom rows, a page over all of them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kormalix/host_layer.h"

namespace kmx {

class MachineMemory;
struct Picture;
struct VideoState;

// Whether the overlay can be seen on the machine's screen: in its text
// modes, not in the graphics modes of the target's views.
bool overlay_shows(const VideoState& v);

struct OverlayCell {
  char32_t ch = U' ';
  uint8_t attr = kHostPlain;
  bool operator==(const OverlayCell&) const = default;
};

// The cells of a screen of `rows` rows of 80 columns, row by row: the
// host's where its lines cover the screen, nothing where the debugger's
// cells show. Each code point of a line takes one column (a control
// character a blank), a line is cut at the 80th column; the last line is
// on the last row. With `page`, every cell is the host's (blank beyond the
// lines) and the lines start at the top.
std::vector<std::optional<OverlayCell>> lay_out_overlay(const std::vector<HostLine>& host_lines, bool page, unsigned rows);

// The code points of UTF-8 text; a byte that starts no code point is one
// of its own (U+FFFD).
std::vector<char32_t> utf8_code_points(const std::string& s);

// The cells drawn over a text screen's picture with the machine's font
// (a character the code page lacks as '?'). A picture of a graphics mode
// is left alone: the debugger reads its keys in a text mode.
void paint_overlay(Picture& pic, const MachineMemory& m, const std::vector<std::optional<OverlayCell>>& cells);

}  // namespace kmx
