// What the machine's screen shows, as text or as pixels. The headless
// display's dumps and screenshots and the window display share this code,
// so all of them show the same screen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kmx {

class MachineMemory;
struct VideoState;

// The text screen as a dump: one line per row with its characters (code
// page 437 in UTF-8; a code whose glyph in the loaded font is blank is a
// space), an empty line, then one line per row of the attributes as two
// upper-case hexadecimal digits a cell.
std::string text_dump(const MachineMemory& m);

struct Picture {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB, row by row from the top
};

// The screen drawn pixel for pixel: text modes from the loaded font and the
// 16 text colours (640 x 400 for 80 x 50 cells; 8 x 16 cells draw each
// glyph row twice), mode 13h through the DAC, mode 110h from its 5:5:5
// pixels with the line distance of the offset register.
Picture render(const MachineMemory& m);

// One text cell of a text-mode picture, in the loaded font.
void draw_cell(Picture& pic, const VideoState& v, unsigned x, unsigned y, uint8_t c, uint8_t a);

}  // namespace kmx
