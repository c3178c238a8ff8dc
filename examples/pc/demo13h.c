/* The mode 13h demo: a palette of colour ramps, a timer handler that counts
 * ticks, and an animation that draws one frame a tick into a back buffer
 * taken from the heap. Esc ends it; Space freezes and thaws the palette
 * rotation. */
#include "kmx_pc.h"

enum { W = 320, H = 200 };

volatile unsigned ticks __attribute__((used));
void timer_handler(void);
__asm__(
    ".text\n"
    ".globl timer_handler\n"
    "timer_handler:\n"
    "\tincl ticks\n"
    "\tpushl %eax\n"
    "\tmovb $0x20, %al\n"
    "\toutb %al, $0x20\n"
    "\tpopl %eax\n"
    "\tiret\n");

/* A triangle wave over 0..63 with period 128. */
static unsigned tri(unsigned v) {
  v &= 127;
  return v < 64 ? v : 127 - v;
}

static void set_palette(unsigned shift) {
  for (unsigned i = 0; i < 256; ++i) kmx_set_colour((unsigned char)i, tri(i + shift), tri(i * 2 + 43), tri(i + 85 - shift));
}

static void draw(unsigned char *back, unsigned frame) {
  for (unsigned y = 0; y < H; ++y) {
    const unsigned ry = tri(y + frame * 3);
    unsigned char *row = back + y * W;
    for (unsigned x = 0; x < W; ++x) row[x] = (unsigned char)(tri(x + frame) + ry + ((x ^ y) >> 3));
  }
}

int kmx_main(const unsigned char *data, unsigned size) {
  (void)data;
  (void)size;
  volatile unsigned char *screen = kmx_mode13h();
  unsigned char *back = kmx_alloc(W * H);
  if (!back) return 1;
  set_palette(0);
  kmx_set_handler(0x08, timer_handler);
  kmx_sti();

  unsigned frame = 0, shift = 0, rotate = 1, seen = ticks;
  for (;;) {
    while (ticks == seen) kmx_wait();
    seen = ticks;
    ++frame;
    draw(back, frame);
    for (unsigned i = 0; i < W * H / 4; ++i) ((volatile unsigned *)screen)[i] = ((unsigned *)back)[i];
    if (rotate) set_palette(shift += 2);
    const int key = kmx_key_waiting();
    if (key >= 0) {
      kmx_read_key();
      if ((key & 0xFF) == 27) return 0;
      if ((key & 0xFF) == ' ') rotate = !rotate;
    }
  }
}
