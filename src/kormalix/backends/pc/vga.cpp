/*
 * Port accesses and mode 13h share one palette, `dac`; the mode sets record `mode` and may clear
 * the picture in the emulated PC's physical memory.
 */
#include "kormalix/backends/pc/vga.h"

#include "kormalix/backends/pc/cpu.h"
#include "kormalix/backends/pc/layout.h"

namespace kmx::pc {

std::optional<uint32_t> Vga::read(uint32_t port) {
  switch (port) {
    case kPortDacReadIndex: return kDacStateReading;
    case kPortDacWriteIndex: return dac.dac_write_index;
    case kPortDacData: {
      const uint8_t v = dac.dac[dac_read_index][dac_read_component];
      if (++dac_read_component == 3) {
        dac_read_component = 0;
        // The 8-bit index wraps: after the third component of colour 255, reading goes on at
        // colour 0.
        ++dac_read_index;
      }
      return v;
    }
    case kPortInputStatus:
      // The retrace bits change on every read so that loops waiting for the
      // start or the end of a retrace always finish.
      retrace ^= kRetraceBits;
      return retrace;
    default: return std::nullopt;
  }
}

bool Vga::write(uint32_t port, uint8_t v) {
  switch (port) {
    case kPortDacReadIndex:
      dac_read_index = v;
      // A colour left after one or two components would otherwise shift the next one read.
      dac_read_component = 0;
      return true;
    case kPortDacWriteIndex:
    case kPortDacData: dac_write(dac, static_cast<uint16_t>(port), v); return true;
    default: return false;
  }
}

void Vga::set_mode13h(Cpu& cpu) {
  mode = kShownMode13h;
  reset_dac(dac);
  cpu.clear_physical(kVgaWindow, kVgaWindowSize);
}

void Vga::set_hi_colour(Cpu& cpu, bool keep) {
  mode = kShownHiColour;
  // The palette stays as it was, unlike in mode 13h.
  if (!keep) cpu.clear_physical(kLfbBase, kLfbSize);
}

}  // namespace kmx::pc
