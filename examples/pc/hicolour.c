/* The hi-colour demo: shows the picture of its data file in the 320 x 200
 * mode with 16 bits a pixel, then waits for a key and ends.
 *
 * The data file (picture.kpic, made by the build) is "KPIC", the width and
 * the height as 16-bit numbers, then the pixels row by row, each a 16-bit
 * 5:5:5 colour. Without a usable file the screen is filled with dark red and
 * the status is 2. */
#include "kmx_pc.h"

enum { W = 320, H = 200, PITCH = 320 /* pixels a row: 640 bytes */ };

static unsigned u16(const unsigned char *p) { return p[0] | p[1] << 8; }

int kmx_main(const unsigned char *data, unsigned size) {
  volatile unsigned short *fb = kmx_hicolour();
  if (!fb) return 3;
  if (size < 8 || data[0] != 'K' || data[1] != 'P' || data[2] != 'I' || data[3] != 'C') {
    for (unsigned i = 0; i < PITCH * H; ++i) fb[i] = 12 << 10;
    kmx_read_key();
    return 2;
  }
  const unsigned w = u16(data + 4), h = u16(data + 6);
  if (size < 8 + w * h * 2) return 2;
  const unsigned char *px = data + 8;
  /* Centred; a larger picture is cut at the edges. */
  const int ox = ((int)W - (int)w) / 2, oy = ((int)H - (int)h) / 2;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int sx = x - ox, sy = y - oy;
      unsigned c = 0;
      if (sx >= 0 && sy >= 0 && sx < (int)w && sy < (int)h) c = u16(px + 2 * ((unsigned)sy * w + (unsigned)sx));
      fb[y * PITCH + x] = (unsigned short)c;
    }
  kmx_read_key();
  return 0;
}
