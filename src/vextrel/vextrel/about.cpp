// The about box: the names and versions of the debugger and its host, the
// copyright, and thanks to the projects this program is built on. It waits
// for one keyboard character and gives the screen back to the frame.
//
// The wait reads a single character, not a whole key: an extended key ends
// the box with its zero byte and leaves its scan code queued, which the
// command loop then reads as a character (Alt+F10 gives 'q' and quits).
#include <array>

#include "auxcrt/auxcrt.h"
#include "pc/pc.h"
#include "vextrel/cp437.h"
#include "vextrel/vextrel.h"

namespace {

using line60 = std::array<char, 61>;

constexpr line60 box[] = {
    cp437::line<60>("┌─ about ──────────────────────────────────────────────────┐"),
    cp437::line<60>("│                                                          │"),
    cp437::line<60>("│      .VEXTREL v1.005b2 software maintenance service      │"),
    cp437::line<60>("│     .KORMALIX v1.209 hardware maintenance service        │"),
    cp437::line<60>("│                                                          │"),
    cp437::line<60>("│  Copyright (C) 2026 the vextrel and kormalix developers  │"),
    cp437::line<60>("│                                                          │"),
    cp437::line<60>("│                        regards to:                       │"),
    cp437::line<60>("│                                                          │"),
    cp437::line<60>("│           GCC                            Clang           │"),
    cp437::line<60>("│          LLVM                        GNU Binutils        │"),
    cp437::line<60>("│          CMake                           Ninja           │"),
    cp437::line<60>("│       GoogleTest                   Google Benchmark      │"),
    cp437::line<60>("│     Unicorn Engine                       QEMU            │"),
    cp437::line<60>("│        Capstone                          Zydis           │"),
    cp437::line<60>("│         ncurses                           SDL            │"),
    cp437::line<60>("│        libvterm                          chafa           │"),
    cp437::line<60>("│         libpng                           zlib            │"),
    cp437::line<60>("│          Linux                          Debian           │"),
    cp437::line<60>("│      GNU C Library                     libstdc++         │"),
    cp437::line<60>("│    AddressSanitizer                      UBSan           │"),
    cp437::line<60>("│        libFuzzer                          GDB            │"),
    cp437::line<60>("│         Python                          Pillow           │"),
    cp437::line<60>("│          tmux                         ImageMagick        │"),
    cp437::line<60>("│           Git                          hyperfine         │"),
    cp437::line<60>("│                                                          │"),
    cp437::line<60>("│                      press any key                       │"),
    cp437::line<60>("└──────────────────────────────────────────────────────────┘"),
};
static_assert(sizeof box / sizeof box[0] == 28);

constexpr int box_x = 10;
constexpr int box_y = 10;

}  // namespace

void about() {
  for (int i = 0; i < 28; ++i) tputs(box_x, box_y + i, box[i].data(), 0x71);
  getch();
  debug_screen();
}
