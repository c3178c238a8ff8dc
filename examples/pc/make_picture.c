/* Writes the hi-colour demo's data file: a 320 x 200 picture in 5:5:5 with
 * red, green and blue quarters, a grey ramp along the bottom right quarter
 * and a yellow disc in the middle. Usage: make_picture OUTPUT */
#include <stdio.h>

enum { W = 320, H = 200 };

static unsigned rgb(unsigned r, unsigned g, unsigned b) { return r << 10 | g << 5 | b; }

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_picture OUTPUT\n");
    return 2;
  }
  FILE *f = fopen(argv[1], "wb");
  if (!f) {
    perror(argv[1]);
    return 1;
  }
  unsigned char head[8] = {'K', 'P', 'I', 'C', W & 255, W >> 8, H & 255, H >> 8};
  fwrite(head, 1, sizeof head, f);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const int dx = x - W / 2, dy = y - H / 2;
      unsigned c;
      if (dx * dx + dy * dy < 30 * 30)
        c = rgb(31, 31, 0);
      else if (y < H / 2)
        c = x < W / 2 ? rgb(31, 0, 0) : rgb(0, 31, 0);
      else
        c = x < W / 2 ? rgb(0, 0, 31) : rgb((x - W / 2) * 31 / (W / 2 - 1), (x - W / 2) * 31 / (W / 2 - 1), (x - W / 2) * 31 / (W / 2 - 1));
      unsigned char px[2] = {c & 255, c >> 8};
      fwrite(px, 1, 2, f);
    }
  if (fclose(f) != 0) {
    perror(argv[1]);
    return 1;
  }
  return 0;
}
