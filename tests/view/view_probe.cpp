// A stand-in debugger for the view tests: the real start-up and frame, the
// view keys '1', '2', '3' as the command loop binds them, and 'r', which
// sets up the hi-colour mode with the CRT controller words listed in the
// environment variable VIEW_PROBE_WORDS (hexadecimal, blank-separated)
// instead of the view's own, shows view 1 and takes a snapshot. 'q' ends.
#include <cstdlib>

#include "auxcrt/auxcrt.h"
#include "debint/debint.h"
#include "pc/pc.h"
#include "vextrel/vextrel.h"

namespace {

void raw_snapshot() {
  set_vesa_mode(0x110);
  if (const char* words = std::getenv("VIEW_PROBE_WORDS")) {
    char* end = nullptr;
    for (const char* p = words;; p = end) {
      const unsigned long w = std::strtoul(p, &end, 16);
      if (end == p) break;
      outpw(0x3D4, static_cast<uint16_t>(w));
    }
  }
  vxl_show(1);
  snapshot();
  set_video_mode(0x03);
  init_crt();
  debug_screen();
}

}  // namespace

int main() {
  init_debug();
  init_crt();
  debug_screen();
  for (;;) {
    const int key = get_key();
    if (key >= '1' && key <= '3') target_view(key - '1');
    if (key == 'r') raw_snapshot();
    if (key == 'q') break;
  }
  done_crt();
  done_debug();
  return 0;
}
