// The panel's Screen section: the target's screen drawn small. A picture
// (the emulated PC's VGA, QEMU's display) as one block a cell in the
// nearest of the 16 text colours; a terminal (native) as its last lines.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kormalix/host_layer.h"
#include "kormalix/screen/screen.h"

namespace kmx {
class MachineMemory;
}

namespace kmx::panel {

// The picture in `cols` x `rows` cells: each cell the average colour of
// its part of the picture, in the nearest text colour as a block as dense
// as the colour is bright (shade), so that the text alone shows its
// shapes; a blank for black.
std::vector<HostLine> picture_lines(const Picture& pic, int cols, int rows);

// The block of a brightness: light, medium and dark shade, full block.
char32_t shade(uint32_t rgb);

// The nearest of the 16 text colours (the attribute's foreground nibble)
// to 0xRRGGBB.
uint8_t nearest_text_colour(uint32_t rgb);

// The last `rows` rows of the text screen that are not blank (the text
// screen's own rows above the last one written), trailing blanks cut.
std::vector<HostLine> terminal_lines(const MachineMemory& m, int rows, size_t width);

// The panel's lines as pixels for a window: `cols` x `rows` cells of 8 x 8
// from `font` (the 8x8 glyphs of the machine's video state, as the text
// screen is drawn), in the attributes' colours.
Picture panel_picture(const std::vector<HostLine>& lines, int cols, int rows, std::span<const uint8_t> font);

}  // namespace kmx::panel
