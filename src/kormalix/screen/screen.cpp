/*
 * Turns the machine's video state into a picture or a string. For a picture, the video mode picks
 * one of three drawers, which sizes the pixel buffer and then fills it; text goes cell by cell
 * through draw_cell. The dump reads the same cells as characters and attributes, whatever the
 * mode. The machine is only read, and nothing is kept between calls.
 */
#include "kormalix/screen/screen.h"

#include <algorithm>

#include "kormalix/machine_memory.h"
#include "kormalix/screen/cp437.h"

namespace kmx {

// Checks no bounds: `pic` must already be sized for cell (x, y) at this cell height.
void draw_cell(Picture& pic, const VideoState& v, unsigned x, unsigned y, uint8_t c, uint8_t a) {
  const unsigned cell_h = v.char_height == 16 ? 16 : 8;
  const uint32_t fg = text_rgb(a & 15);
  const uint32_t bg = text_rgb((a >> 4) & 7);  // bit 7 is blink, never a colour
  for (unsigned py = 0; py < cell_h; ++py) {
    // Glyphs take 8 bytes each: code 65 starts at byte 520, and in a 16-line cell py 14 and 15
    // both read byte 527.
    const uint8_t bits = v.font[c * 8u + (cell_h == 16 ? py / 2 : py)];
    uint32_t* out = &pic.pixels[size_t{y * cell_h + py} * pic.width + x * 8];
    for (unsigned px = 0; px < 8; ++px) out[px] = (bits & (0x80 >> px)) ? fg : bg;
  }
}

namespace {

uint32_t dac_rgb(const VideoState& v, uint8_t index) {
  // Widens 6 bits to 8 by repeating the top two bits below, so 63 becomes 255 and not 252.
  auto up = [](uint8_t c) { return static_cast<uint32_t>((c & 0x3F) << 2 | (c & 0x3F) >> 4); };
  return up(v.dac[index][0]) << 16 | up(v.dac[index][1]) << 8 | up(v.dac[index][2]);
}

uint32_t rgb555(uint16_t p) {
  auto up = [](uint32_t c) { return (c << 3) | (c >> 2); };
  return up((p >> 10) & 31) << 16 | up((p >> 5) & 31) << 8 | up(p & 31);
}

Picture render_text(const MachineMemory& m) {
  const VideoState& v = m.video();
  const unsigned rows = text_rows(v);
  const unsigned cell_h = v.char_height == 16 ? 16 : 8;
  Picture pic{kTextCols * 8, rows * cell_h, {}};
  pic.pixels.resize(size_t{pic.width} * pic.height);
  for (unsigned y = 0; y < rows; ++y) {
    for (unsigned x = 0; x < kTextCols; ++x) {
      draw_cell(pic, v, x, y, m.text_char(x, y), m.text_attr(x, y));
    }
  }
  return pic;
}

Picture render_13h(const MachineMemory& m) {
  const VideoState& v = m.video();
  Picture pic{320, 200, {}};
  pic.pixels.resize(320 * 200);
  const auto vram = m.vram();
  // One byte a pixel, lines packed at 320; the line distance plays no part here.
  for (size_t i = 0; i < pic.pixels.size(); ++i) pic.pixels[i] = dac_rgb(v, vram[i]);
  return pic;
}

// Mode 110h shows 640 x 480 pixels of 16 bits; the offset register sets the
// distance between lines. A line distance of 640 bytes (as for a 320 x 200
// picture) shows 320 pixels a line: the picture is drawn at the width that
// the line distance gives, up to 640, with lines up to the mode's 480.
Picture render_110h(const MachineMemory& m) {
  const VideoState& v = m.video();
  // At least 2, so that the divisions below never meet zero and a line has at least one pixel.
  const uint32_t stride = std::max<uint32_t>(line_distance(v), 2);
  const unsigned width = std::min<unsigned>(640, stride / 2);
  const unsigned height = std::min<unsigned>(480, static_cast<unsigned>(kVramSize / stride));
  // Narrower pictures keep the 4:3 shape: a distance of 640 bytes gives 320 pixels and 240 lines,
  // or fewer if video memory ends sooner.
  const unsigned shown = width == 640 ? 480 : std::min<unsigned>(height, 480 * width / 640);
  Picture pic{width, shown, {}};
  pic.pixels.resize(size_t{width} * shown);
  const auto vram = m.vram();
  for (unsigned y = 0; y < shown; ++y)
    for (unsigned x = 0; x < width; ++x) {
      const size_t at = size_t{y} * stride + x * 2;
      // Low byte first: 00 7C is 0x7C00, full red, 0xFF0000.
      pic.pixels[size_t{y} * width + x] = rgb555(static_cast<uint16_t>(vram[at] | vram[at + 1] << 8));
    }
  return pic;
}

}  // namespace

std::string text_dump(const MachineMemory& m) {
  const unsigned rows = text_rows(m.video());
  std::string out;
  // Up to 3 UTF-8 bytes and 2 digits a cell make 400 for 80 cells; line ends may still grow the
  // string.
  out.reserve(rows * 400);
  for (unsigned y = 0; y < rows; ++y) {
    for (unsigned x = 0; x < kTextCols; ++x) {
      const uint8_t c = m.text_char(x, y);
      append_utf8(out, m.glyph_blank(c) ? U' ' : cp437_to_unicode(c));
    }
    out += '\n';
  }
  out += '\n';
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned y = 0; y < rows; ++y) {
    for (unsigned x = 0; x < kTextCols; ++x) {
      const uint8_t a = m.text_attr(x, y);
      out += hex[a >> 4];
      out += hex[a & 15];
    }
    out += '\n';
  }
  return out;
}

Picture render(const MachineMemory& m) {
  switch (m.video().mode) {
    case kMode13h: return render_13h(m);
    case kModeVesa110h: return render_110h(m);
    // Any other mode value is drawn as text.
    default: return render_text(m);
  }
}

}  // namespace kmx
