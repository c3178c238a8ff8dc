// The video card's registers as the machine keeps them.
#include <cstring>

#include "machine/machine.h"

namespace kmx {

namespace {

constexpr uint8_t kCr31MemoryConfig = 0x31;
constexpr uint8_t kCr35Bank = 0x35;
constexpr uint8_t kCr38Lock1 = 0x38;
constexpr uint8_t kCr39Lock2 = 0x39;
constexpr uint8_t kCr51ExtSystem2 = 0x51;
constexpr uint8_t kUnlock38 = 0x48;
constexpr uint8_t kUnlock39 = 0xA5;

// Registers 2Dh to 3Fh need register 38h unlocked, 40h and up register 39h.
bool writable(const VideoState& v, uint8_t index) {
  if (index >= 0x2D && index <= 0x3F && index != kCr38Lock1 && index != kCr39Lock2) return v.crtc[kCr38Lock1] == kUnlock38;
  if (index >= 0x40) return v.crtc[kCr39Lock2] == kUnlock39;
  return true;
}

// The EGA colours of the text attribute model.
constexpr uint32_t kTextColours[16] = {
    0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA, 0xAA5500, 0xAAAAAA,
    0x555555, 0x5555FF, 0x55FF55, 0x55FFFF, 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF,
};

}  // namespace

uint32_t text_rgb(unsigned colour) { return kTextColours[colour & 15]; }

uint32_t line_distance(const VideoState& v) { return uint32_t{v.crtc[0x13]} * 8; }

uint32_t effective_bank(const VideoState& v) {
  if ((v.crtc[kCr31MemoryConfig] & 0x01) == 0) return 0;
  uint32_t bank = v.crtc[kCr35Bank] & 0x0F;
  bank |= static_cast<uint32_t>(v.crtc[kCr51ExtSystem2] & 0x0C) << 2;
  return bank % (kVramSize / kWindowSize);
}

void crtc_write(VideoState& v, uint8_t index, uint8_t value) {
  v.crtc_index = index;
  if (!writable(v, index)) return;
  v.crtc[index] = value;
  v.window_bank = effective_bank(v);
}

void crtc_write_word(VideoState& v, uint16_t word) { crtc_write(v, static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)); }

void dac_write(VideoState& v, uint16_t port, uint8_t value) {
  if (port == kPortDacWriteIndex) {
    v.dac_write_index = value;
    v.dac_component = 0;
  } else if (port == kPortDacData) {
    v.dac[v.dac_write_index][v.dac_component] = value & 0x3F;
    if (++v.dac_component == 3) {
      v.dac_component = 0;
      ++v.dac_write_index;  // wraps at 256 like the real DAC
    }
  }
}

void reset_dac(VideoState& v) {
  std::memset(v.dac, 0, sizeof v.dac);
  for (unsigned i = 0; i < 16; ++i) {
    const uint32_t rgb = kTextColours[i];
    v.dac[i][0] = static_cast<uint8_t>((rgb >> 16 & 0xFF) >> 2);
    v.dac[i][1] = static_cast<uint8_t>((rgb >> 8 & 0xFF) >> 2);
    v.dac[i][2] = static_cast<uint8_t>((rgb & 0xFF) >> 2);
  }
  for (unsigned i = 0; i < 16; ++i) {
    const auto g = static_cast<uint8_t>(i * 63 / 15);
    v.dac[16 + i][0] = v.dac[16 + i][1] = v.dac[16 + i][2] = g;
  }
  // Nine blocks of 24 hues: three brightnesses by three saturations.
  const uint8_t high[3] = {63, 28, 16};
  const uint8_t low[3][3] = {{0, 31, 45}, {0, 14, 20}, {0, 8, 11}};
  unsigned n = 32;
  for (unsigned b = 0; b < 3; ++b) {
    for (unsigned s = 0; s < 3; ++s) {
      const uint8_t hi = high[b];
      const uint8_t lo = low[b][s];
      for (unsigned h = 0; h < 24; ++h, ++n) {
        // The hue wheel in six ramps of four steps: blue, magenta, red,
        // yellow, green, cyan and back towards blue.
        const unsigned ramp = h / 4, step = h % 4;
        const auto up = static_cast<uint8_t>(lo + (hi - lo) * step / 4);
        const auto down = static_cast<uint8_t>(hi - (hi - lo) * step / 4);
        uint8_t r = 0, g = 0, bl = 0;
        switch (ramp) {
          // clang-format off
          case 0: r = up; g = lo; bl = hi; break;
          case 1: r = hi; g = lo; bl = down; break;
          case 2: r = hi; g = up; bl = lo; break;
          case 3: r = down; g = hi; bl = lo; break;
          case 4: r = lo; g = hi; bl = up; break;
          default: r = lo; g = down; bl = hi; break;
            // clang-format on
        }
        v.dac[n][0] = r;
        v.dac[n][1] = g;
        v.dac[n][2] = bl;
      }
    }
  }
}

}  // namespace kmx
