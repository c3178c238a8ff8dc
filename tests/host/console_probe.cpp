// Runs the console's operations under the real host so that a test can read
// the outcome on the screen: cell writes at the screen's edges, an empty
// string, a 79-character format, the cursor of the console library, and
// the key codes of the keys that the test types, one a row. With
// CONSOLE_PROBE=teletype it prints 30 numbered lines on its standard output
// instead and reads a key.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "auxcrt/auxcrt.h"
#include "debint/debint.h"
#include "pc/pc.h"

int main() {
  init_debug();
  if (const char* mode = std::getenv("CONSOLE_PROBE"); mode != nullptr && std::strcmp(mode, "teletype") == 0) {
    for (int i = 1; i <= 30; ++i) std::printf("line %d\n", i);
    if (std::fflush(stdout) != 0) return 1;
    get_key();
    return 0;
  }
  init_crt();
  tputc(79, 49, 'Z', 0x1F);
  tputc(80, 0, 'X', 0x1F);   // outside: not written
  tputc(0, 50, 'X', 0x1F);   // outside: not written
  tputc(-1, 3, 'X', 0x1F);   // outside: not written
  tputs(5, 5, "", 0x4F);
  tprintf(1, 1, 0x70, "%s", "0123456789012345678901234567890123456789012345678901234567890123456789012345678");
  tprintf(0, 2, 0x70, "%s", "this text is longer than the eighty characters of a line and must be cut at 79 chars, not more");
  gotoxy(2, 50);
  textattr(0x0E);
  cprintf("@");
  // 80 characters fill row 30; the next ones go on at column 1 of row 31.
  gotoxy(1, 30);
  cprintf("%s", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdefAB");
  for (int row = 10; row < 20; ++row) {
    const int key = get_key();
    if (key == 'q') break;
    tprintf(0, row, 0x07, "%04X", key & 0xFFFF);
  }
  done_crt();
  return 0;
}
