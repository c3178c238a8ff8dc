// The host's video BIOS and the card's ports, as the debugger reaches them.
#pragma once

#include <cstdint>
#include <span>

#include "kormalix/machine_memory.h"

namespace kmx {

struct Int10Regs {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0;
};

// Carries out one INT 10h call on the machine. `data` holds the glyphs of a
// user font load (AX=1110h). Functions that the debugger does not use are
// ignored, as a BIOS ignores what it does not implement.
void video_bios(MachineMemory& m, const Int10Regs& r, std::span<const uint8_t> data);

// A write to one of the card's ports: 3D4h (CRTC index, or index and data
// as a 16-bit write), 3D5h (CRTC data), 3C8h/3C9h (DAC). Other ports are
// ignored.
void port_write(MachineMemory& m, uint16_t port, uint16_t value, unsigned width);

// Sets the state of a fresh machine: text mode 03h with the ROM font.
void video_power_on(MachineMemory& m);

// Shows the text cells (80 x 25, the ROM font) on the card without a mode
// set: the video memory, the CRT controller's registers (bank, line
// distance, locks) and the DAC stay as they are. A backend that draws a
// view as a picture and as text puts the picture into the video memory,
// calls this and fills the cells: the displays show the text, and the
// debugger's snapshot, which reads the graphics window through the CRTC's
// bank register, still saves the picture. The debugger's next mode set
// ends it as any mode set would.
void show_text_cells(MachineMemory& m);

}  // namespace kmx
