// Started by the host in place of the debugger, with a key script of F5
// keys: runs the command loop's pass (read the key, then redraw every pane
// from the state the host registered) and times each key from the request
// that reads it to the end of the redraw, after which the next key request
// reaches the host, which repaints its display from the machine. A key
// without a command does nothing else in the loop. The figures go to
// standard error, which the host shows when the session ends.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "auxcrt/auxcrt.h"
#include "debint/debint.h"
#include "vextrel/vextrel.h"

int main() {
  init_debug();
  init_crt();
  debug_screen();
  data_type = 0;
  update_screen();
  std::vector<double> us;
  us.reserve(100000);
  for (;;) {
    const auto t0 = std::chrono::steady_clock::now();
    const int key = get_key();
    if (key == 'q') break;
    update_screen();
    const auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  if (us.empty()) return 1;
  std::sort(us.begin(), us.end());
  std::fprintf(stderr, "key to repainted screen (2 key-byte requests + update_screen): median %.2f us, p90 %.2f us, best %.2f us over %zu keys\n",
               us[us.size() / 2], us[us.size() * 9 / 10], us.front(), us.size());
  done_crt();
  return 0;
}
