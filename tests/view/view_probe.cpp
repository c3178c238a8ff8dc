// A stand-in debugger for the view tests that takes a snapshot after a
// set-up other than the view's own: the real start-up and frame, then the
// key 'r' sets the hi-colour mode, writes the CRT controller words listed in
// the environment variable VIEW_PROBE_WORDS (hexadecimal, blank-separated)
// to port 3D4h, has the host draw view 1 and calls snapshot(). 'q' ends.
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
    if (key == 'r') raw_snapshot();
    if (key == 'q') break;
  }
  done_crt();
  done_debug();
  return 0;
}
