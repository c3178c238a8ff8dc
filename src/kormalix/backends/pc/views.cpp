// The views of the target's screen that the host puts into the debugger's
// machine.
#include <algorithm>
#include <cstring>
#include <vector>

#include "kormalix/backends/pc/machine.h"
#include "kormalix/machine_memory.h"

namespace kmx {
using namespace pc;

// View 0: the screen as the target drew it. View 1: the centre of the screen
// at twice the size. View 2: in mode 13h the 256 colours of the palette as a
// 16 x 16 chart, in the hi-colour mode the centre at four times the size.
void PcBackend::Machine::show(int view, MachineMemory& m) {
  const uint16_t machine_mode = m.video().mode;
  auto vram = m.vram();
  const auto zoom = [](int v, int mode) { return v == 1 ? 2 : (v == 2 && mode == 1) ? 4 : 1; };
  if (vga_.mode == kShownMode13h && machine_mode == kMode13h) {
    std::vector<uint8_t> px(kMode13hBytes);
    cpu_.read_physical(kVgaWindow, px);
    std::memcpy(m.video().dac, vga_.dac.dac, sizeof vga_.dac.dac);
    for (unsigned y = 0; y < 200; ++y)
      for (unsigned x = 0; x < 320; ++x) {
        uint8_t c;
        if (view == 2) {
          c = static_cast<uint8_t>((y * 16 / 200) * 16 + x * 16 / 320);
        } else {
          const int z = zoom(view, 0);
          c = px[(100 - 100 / z + y / z) * 320 + (160 - 160 / z + x / z)];
        }
        vram[y * 320 + x] = c;
      }
  } else if (vga_.mode == kShownHiColour && machine_mode == kModeVesa110h) {
    std::vector<uint8_t> px(kHiColourBytes);
    cpu_.read_physical(kLfbBase, px);
    const uint32_t stride = std::max<uint32_t>(line_distance(m.video()), 640);
    const int z = zoom(view, 1);
    for (unsigned y = 0; y < 200; ++y)
      for (unsigned x = 0; x < 320; ++x) {
        const size_t from = (100 - 100 / z + y / z) * kHiColourPitch + (160 - 160 / z + x / z) * 2;
        const size_t to = size_t{y} * stride + x * 2;
        if (to + 1 < vram.size()) {
          vram[to] = px[from];
          vram[to + 1] = px[from + 1];
        }
      }
  }
  // Any other pairing (no mode set yet, or the debugger chose another
  // mode) leaves video memory as it is.
}

}  // namespace kmx
