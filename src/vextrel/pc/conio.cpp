// The console library: text modes, a 1-based cursor with a current
// attribute, formatted output at the cursor and formatted input with echo.
// Output goes straight into text memory; input reads BIOS key bytes.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/pc.h"
#include "pc/pc_internal.h"

namespace {

int cursor_x = 1;  // 1-based
int cursor_y = 1;
int attribute = 7;
int rows = 25;

void publish_cursor() {
  if (kmx::VideoState* v = pc_video()) {
    v->cursor_x = static_cast<uint16_t>(cursor_x - 1);
    v->cursor_y = static_cast<uint16_t>(cursor_y - 1);
  }
}

void put_at_cursor(char c) {
  if (c == '\n') {
    if (cursor_y < rows) ++cursor_y;
    return;
  }
  if (c == '\r') {
    cursor_x = 1;
    return;
  }
  unsigned char* cell = text_memory() + ((cursor_y - 1) * 80 + (cursor_x - 1)) * 2;
  cell[0] = static_cast<unsigned char>(c);
  cell[1] = static_cast<unsigned char>(attribute);
  if (++cursor_x > 80) {
    cursor_x = 1;
    if (cursor_y < rows) ++cursor_y;
  }
}

}  // namespace

void textmode(int mode) {
  set_video_mode(static_cast<uint8_t>(mode == C4350 ? C80 : mode));
  if (mode == C4350) int10(kmx::kInt10RomFont8x8, 0);  // the ROM's 8x8 font: 50 rows on a VGA
  const kmx::VideoState* v = pc_video();
  rows = v != nullptr ? static_cast<int>(kmx::text_rows(*v)) : (mode == C4350 ? 50 : 25);
  cursor_x = cursor_y = 1;
  publish_cursor();
}

int screen_rows() { return rows; }

int getch() { return bios_key_byte(); }

void gotoxy(int x, int y) {
  if (x < 1 || x > 80 || y < 1 || y > rows) return;  // outside the screen: ignored
  cursor_x = x;
  cursor_y = y;
  publish_cursor();
}

int wherex() { return cursor_x; }
int wherey() { return cursor_y; }

void textattr(int attr) { attribute = attr & 0xFF; }

int cprintf(const char* format, ...) {
  char line[256];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  for (const char* p = line; *p != 0; ++p) put_at_cursor(*p);
  publish_cursor();
  return n;
}

// Reads one word for each "%s" or "%Ns" of the format, echoing its
// characters at the cursor. Leading blanks and Enter presses are skipped; the
// word ends at the first blank or Enter after it. A width N caps the word at
// N characters: further characters are refused (neither stored nor echoed)
// until the word ends, so the caller's buffer of N + 1 bytes never
// overflows. An extended key (a zero byte and its scan code) is ignored
// whole. Returns the number of words stored.
int cscanf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int stored = 0;
  for (const char* f = format; *f != 0; ++f) {
    if (*f != '%') continue;
    ++f;
    long width = 0;
    while (std::isdigit(static_cast<unsigned char>(*f))) width = width * 10 + (*f++ - '0');
    if (*f != 's') break;  // only words are read by this console
    char* out = va_arg(ap, char*);
    long len = 0;
    for (;;) {
      const int c = getch();
      if (c == 0) {
        getch();  // the scan code of an extended key
        continue;
      }
      const bool ends = c == ' ' || c == '\r' || c == '\n' || c == '\t';
      if (ends) {
        if (len == 0) continue;
        break;
      }
      if (width > 0 && len >= width) continue;
      out[len++] = static_cast<char>(c);
      put_at_cursor(static_cast<char>(c));
      publish_cursor();
    }
    out[len] = 0;
    ++stored;
  }
  va_end(ap);
  return stored;
}
