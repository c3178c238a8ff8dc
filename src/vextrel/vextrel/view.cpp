// The target screen view and its snapshot.
//
// The view switches the display into the target's video mode, has the host
// draw the chosen view of the target's screen, waits for one key and goes
// back to the debugger screen. The key 'c' first saves the screen of a
// hi-colour target (320 x 200, 16 bits a pixel) as SNAPnnnn.TGA in the
// current directory.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "auxcrt/auxcrt.h"
#include "debint/debint.h"
#include "pc/pc.h"
#include "vextrel/vextrel.h"

namespace {

constexpr int last_snap = 9999;  // four digits in the file name

// The hi-colour target's set-up after VESA mode 110h, in this order: unlock
// the system extension registers (39h := A5h), unlock the extended CRT
// registers (38h := 48h) and make the line distance 640 bytes, 320 pixels
// of 2 bytes (offset register 13h := 50h).
const uint16_t hicolour_setup[] = {
    0xA539,
    0x4838,
    0x5013,
};

// The TGA header: uncompressed true-colour, 320 x 200, 16 bits a pixel,
// the first stored row is the top row.
struct tga_field {
  int size;  // 1 or 2 bytes, little-endian
  uint16_t value;
};

const tga_field tga_header[] = {
    {1, 0},     // ID length: no image ID
    {1, 0},     // colour map type: none
    {1, 2},     // image type: uncompressed true-colour
    {2, 0},     // colour map first entry index
    {2, 0},     // colour map length
    {1, 0},     // colour map entry size
    {2, 0},     // x origin
    {2, 0},     // y origin
    {2, 320},   // width
    {2, 200},   // height
    {1, 16},    // pixel depth
    {1, 0x20},  // image descriptor: top row first, no attribute bits
};

// The 128 000 bytes of video memory through the A0000h window: bank 0
// whole, then the first F400h bytes of bank 1. Register 31h := 09h enables
// the bank register (bit 0) with the enhanced memory mapping (bit 3); 35h
// selects the bank.
struct bank_step {
  uint16_t word;   // written to port 3D4h: index low, value high
  uint32_t bytes;  // then taken from the window
};

const bank_step bank_steps[] = {
    {0x0931, 0},
    {0x0035, 0x10000},
    {0x0931, 0},
    {0x0135, 0xF400},
};

// Creates `name` for binary writing without ever touching a file that is
// already there: a file that appeared since the search is not overwritten
// and a link planted under the name is not followed. nullptr when the file
// cannot be created.
FILE* create_snap(const char* name) {
  const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "wb");
  if (f == nullptr) {
    close(fd);
    unlink(name);
  }
  return f;
}

}  // namespace

int snap_exists(int i, char* name) {
  std::snprintf(name, 50, "SNAP%04d.TGA", i);
  FILE* f = std::fopen(name, "rb");
  if (f == nullptr) return 0;
  std::fclose(f);
  return 1;
}

// Saves the hi-colour screen under the lowest free SNAP number. Nothing is
// told when it fails: a file that cannot be created is not written, a file
// whose writing fails is removed again, and when SNAP0000.TGA to
// SNAP9999.TGA all exist no file is made.
void snapshot() {
  if (processor.mode != kmx::kTargetHiColour) return;
  char name[50];
  int n = 0;
  while (n <= last_snap && snap_exists(n, name)) ++n;
  if (n > last_snap) return;
  // Past the file-size limit a write fails with EFBIG, taken below like
  // any other failed write, instead of SIGXFSZ ending the debugger.
  if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return;
  FILE* outfile = create_snap(name);
  if (outfile == nullptr) return;

  bool ok = true;
  uint16_t dummy;
  for (const tga_field& f : tga_header) {
    dummy = f.value;
    ok = ok && std::fputc(dummy & 0xFF, outfile) != EOF;
    if (f.size == 2) ok = ok && std::fputc(dummy >> 8, outfile) != EOF;
  }
  for (const bank_step& s : bank_steps) {
    if (!ok) break;
    outpw(kmx::kPortCrtcIndex, s.word);
    if (s.bytes != 0) ok = std::fwrite(graphics_window(), 1, s.bytes, outfile) == s.bytes;
  }
  if (std::fclose(outfile) != 0) ok = false;
  if (!ok) unlink(name);
}

void target_view(int n) {
  switch (processor.mode) {
    case kmx::kTargetMode13h: set_video_mode(kmx::kMode13h); break;
    case kmx::kTargetHiColour:
      set_vesa_mode(kmx::kModeVesa110h);
      for (uint16_t w : hicolour_setup) outpw(kmx::kPortCrtcIndex, w);
      break;
    default: break;  // a display this view does not know: left as it is
  }
  vxl_show(n);
  if (get_key() == 'c') snapshot();
  set_video_mode(kmx::kModeText);
  init_crt();
  debug_screen();
}
