// Started by the host in place of the debugger: times request round trips
// (INT 66h refresh with the 3144-byte block, and a key read) and the frame
// drawn into the machine's text memory, and writes the figures to
// standard error, which the host shows when the session ends.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "auxcrt/auxcrt.h"
#include "debint/debint.h"
#include "pc/pc.h"
#include "vextrel/vextrel.h"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
std::vector<double> time_each(int n, F f) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return us;
}

}  // namespace

int main() {
  const char* n_env = std::getenv("PROBE_ROUNDS");
  const int n = n_env != nullptr ? std::max(1, std::atoi(n_env)) : 20000;
  init_debug();
  init_crt();
  const auto refresh = time_each(n, [] { vxl_refresh(); });
  const auto frame = time_each(n, [] { debug_screen(); });
  std::fprintf(stderr, "INT 66h round trip (3144-byte block): median %.2f us, best %.2f us over %d\n", median(refresh),
               *std::min_element(refresh.begin(), refresh.end()), n);
  std::fprintf(stderr, "debug_screen into the machine: median %.3f us, best %.3f us over %d\n", median(frame),
               *std::min_element(frame.begin(), frame.end()), n);
  done_crt();
  return 0;
}
