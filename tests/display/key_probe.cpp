// Stands in for the debugger in the display tests: shows the code of every
// key that get_key returns, as four hexadecimal digits, and appends it to
// the file that KEY_PROBE_LOG names; ends after 'q'.
#include <cstdio>
#include <cstdlib>

#include "auxcrt/auxcrt.h"
#include "debint/debint.h"
#include "pc/pc.h"

int main() {
  init_debug();
  init_crt();
  const char* log = std::getenv("KEY_PROBE_LOG");
  tputs(0, 0, "key probe ready", 0x07);
  for (int n = 0;; ++n) {
    const int key = get_key();
    tprintf((n % 6) * 13, 2 + (n / 6) % 45, 0x07, "%04X", key & 0xFFFF);
    if (log != nullptr) {
      if (FILE* f = std::fopen(log, "a")) {
        std::fprintf(f, "%04X\n", key & 0xFFFF);
        std::fclose(f);
      }
    }
    if (key == 'q') break;
  }
  done_crt();
  return 0;
}
