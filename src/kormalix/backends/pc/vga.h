// The VGA: the DAC's ports and the target's palette (3C7h, 3C8h, 3C9h), the
// input status with its retrace bits (3DAh), and the mode sets of INT 10h.
#pragma once

#include <cstdint>
#include <optional>

#include "kormalix/backends/pc/constants.h"
#include "machine/machine.h"

namespace kmx::pc {

class Cpu;

struct Vga {
  Vga() { reset_dac(dac); }

  uint16_t mode = kShownTextMode;  // as SystemInfo::mode
  VideoState dac{};                // only the DAC fields are used: the target's palette
  uint8_t dac_read_index = 0, dac_read_component = 0;
  uint8_t retrace = 0;

  // The VGA's ports; nothing for a port that is not the VGA's.
  std::optional<uint32_t> read(uint32_t port);
  bool write(uint32_t port, uint8_t v);

  // Mode 13h: the palette back to the BIOS's, the window cleared.
  void set_mode13h(Cpu& cpu);
  void set_text_mode() { mode = kShownTextMode; }
  // The hi-colour mode; the frame buffer is cleared unless `keep`.
  void set_hi_colour(Cpu& cpu, bool keep);
};

}  // namespace kmx::pc
