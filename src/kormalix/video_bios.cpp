#include "kormalix/video_bios.h"

#include <algorithm>
#include <iterator>
#include <cstring>

extern const unsigned char sys_font[2048];

namespace kmx {

namespace {

// The ROM's 8x8 font. The machine's ROM carries the same thin design as the
// debugger's own font, so text looks alike before and after the font load.
const unsigned char* rom_font() { return sys_font; }

void reset_crtc(VideoState& v, uint8_t offset_register) {
  std::memset(v.crtc, 0, sizeof v.crtc);
  v.crtc[0x13] = offset_register;
  v.crtc_index = 0;
  v.window_bank = 0;
}

void clear_text(MachineMemory& m) {
  for (unsigned y = 0; y < kTextRowsMax; ++y)
    for (unsigned x = 0; x < kTextCols; ++x) m.set_text(x, y, ' ', 0x07);
}

// The modes this card has, one a line: the geometry a mode set gives and
// its offset register (CRTC 13h, the line distance in units of 8 bytes).
// What only the text mode sets (the cell height, the ROM font) and only
// mode 13h (the standard palette) is done in set_mode.
struct ModeGeometry {
  uint16_t mode;
  uint16_t cols, rows;
  uint16_t width, height;
  uint8_t offset_register;
  size_t vram_bytes;  // the video memory a clearing mode set zeroes
};

constexpr ModeGeometry kModes[] = {
    {kModeText, 80, 25, 0, 0, 0x28, 0},
    {kMode13h, 40, 25, 320, 200, 0x28, 0x10000},
    {kModeVesa110h, 80, 30, 640, 480, 0xA0, 640 * 480 * 2},
};

const ModeGeometry* find_mode(uint16_t mode) {
  const ModeGeometry* g = std::find_if(std::begin(kModes), std::end(kModes), [&](const ModeGeometry& e) { return e.mode == mode; });
  return g == std::end(kModes) ? nullptr : g;
}

void set_geometry(VideoState& v, const ModeGeometry& g) {
  v.mode = g.mode;
  v.cols = g.cols;
  v.rows = g.rows;
  v.width = g.width;
  v.height = g.height;
  v.cursor_x = v.cursor_y = 0;
}

// The text mode's 8 x 16 cells with the ROM font.
void set_rom_text_font(VideoState& v) {
  v.char_height = 16;
  std::memcpy(v.font, rom_font(), sizeof v.font);
  v.font_loaded = 0;
}

void set_mode(MachineMemory& m, uint16_t mode, bool clear) {
  const ModeGeometry* g = find_mode(mode);
  if (g == nullptr) return;  // a mode this card does not have: nothing changes
  VideoState& v = m.video();
  set_geometry(v, *g);
  reset_crtc(v, g->offset_register);
  if (mode == kModeText) {
    set_rom_text_font(v);
    if (clear) clear_text(m);
  } else {
    if (mode == kMode13h) reset_dac(v);
    if (clear) std::fill_n(m.vram().begin(), g->vram_bytes, uint8_t{0});
  }
}

void load_font(VideoState& v, const Int10Regs& r, std::span<const uint8_t> data) {
  const unsigned height = r.bx >> 8;
  const unsigned count = r.cx;
  const unsigned first = r.dx;
  if (height != 8) return;  // this card keeps 8x8 glyphs only
  const size_t glyphs = std::min<size_t>({count, data.size() / 8, first < 256 ? 256 - first : 0});
  std::memcpy(v.font + first * 8, data.data(), glyphs * 8);
  v.font_loaded = 1;
  v.char_height = 8;
  v.rows = 50;
}

}  // namespace

void show_text_cells(MachineMemory& m) {
  VideoState& v = m.video();
  set_geometry(v, *find_mode(kModeText));
  set_rom_text_font(v);
  ++v.generation;
}

void video_power_on(MachineMemory& m) {
  set_mode(m, kModeText, true);
  reset_dac(m.video());
  ++m.video().generation;
}

void video_bios(MachineMemory& m, const Int10Regs& r, std::span<const uint8_t> data) {
  VideoState& v = m.video();
  const uint8_t ah = r.ax >> 8;
  const uint8_t al = r.ax & 0xFF;
  if (ah == 0x00) {
    set_mode(m, al & 0x7F, (al & 0x80) == 0);
  } else if (r.ax == kInt10LoadFont) {
    load_font(v, r, data);
  } else if (r.ax == kInt10RomFont8x8 && v.mode == kModeText) {
    std::memcpy(v.font, rom_font(), sizeof v.font);
    v.font_loaded = 0;
    v.char_height = 8;
    v.rows = 50;
  } else if (r.ax == kInt10VesaSetMode) {
    set_mode(m, r.bx & 0x3FFF, (r.bx & 0x8000) == 0);
  }
  ++v.generation;
}

void port_write(MachineMemory& m, uint16_t port, uint16_t value, unsigned width) {
  VideoState& v = m.video();
  switch (port) {
    case kPortCrtcIndex:
      if (width == 2)
        crtc_write_word(v, value);
      else
        v.crtc_index = static_cast<uint8_t>(value);
      break;
    case kPortCrtcData: crtc_write(v, v.crtc_index, static_cast<uint8_t>(value)); break;
    case kPortDacWriteIndex:
    case kPortDacData:
      dac_write(v, port, static_cast<uint8_t>(value));
      if (width == 2) dac_write(v, static_cast<uint16_t>(port + 1), static_cast<uint8_t>(value >> 8));
      break;
    default: return;
  }
  ++v.generation;
}

}  // namespace kmx
