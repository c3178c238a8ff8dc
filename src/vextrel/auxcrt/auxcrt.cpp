// The text console: 80 columns by 50 rows in the program's own font, each
// cell written with one store into the colour text memory.
#include "auxcrt/auxcrt.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pc/pc.h"

namespace {

constexpr int kCols = 80;
constexpr int kRows = 50;

char line[80];

}  // namespace

void init_crt() {
  textmode(C4350);
  load_user_font(sys_font, 8, 256, 0);
}

void done_crt() { textmode(C80); }

// Cells outside the 80x50 screen are not written: the store would land in
// memory that is not text memory.
void tputc(int x, int y, char c, char a) {
  if (x < 0 || x >= kCols || y < 0 || y >= kRows) return;
  unsigned char* cell = text_memory() + y * 160 + x * 2;
  cell[0] = static_cast<unsigned char>(c);
  cell[1] = static_cast<unsigned char>(a);
}

// One row of cells: the bounds are checked once, then each character that
// fits is one 16-bit store of its code and its attribute (little-endian, as
// the PC's text memory is: the code first). Long rows (the
// panes' lines) are counted first so that the stores make a loop the
// compiler widens; a few characters are stored as they are read.
void tputs(int x, int y, const char* s, char a) {
  if (y < 0 || y >= kRows) return;
  for (; *s != 0 && x < 0; ++s) ++x;
  if (x >= kCols) return;
  unsigned char* cell = text_memory() + y * 160 + x * 2;
  const auto attr = static_cast<uint16_t>(static_cast<unsigned char>(a) << 8);
  const auto store = [&](size_t i) {
    const auto v = static_cast<uint16_t>(attr | static_cast<unsigned char>(s[i]));
    std::memcpy(cell + 2 * i, &v, sizeof v);
  };
  const auto room = static_cast<size_t>(kCols - x);
  size_t i = 0;
  for (; i < 8 && i < room && s[i] != 0; ++i) store(i);
  if (i < 8 || i == room || s[i] == 0) return;
  const size_t n = i + strnlen(s + i, room - i);
  for (; i < n; ++i) store(i);
}

// Formats into the 80-character line; a longer text is cut at 79 characters.
void tprintf(int x, int y, char a, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  tputs(x, y, line, a);
}

int get_key() {
  const int c = getch();
  if (c != 0) return static_cast<signed char>(c);
  return getch() * 256;
}
