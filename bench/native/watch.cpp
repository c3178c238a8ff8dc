// A run with a watchpoint in the debug registers against the same run
// without: raw's spin (10^8 instructions) from its entry point to its end,
// through the native backend itself, with a write watchpoint on the
// program's ELF header (a page it never writes). Prints the best times and
// the median of the pairs' ratios (goal: within 10 %).
// Usage: native-watch-bench RAW [PAIRS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "kormalix/backend.h"
#include "kormalix/backends/native/native_backend.h"
#include "kormalix/backends/native/native_backend_class.h"
#include "machine/block.h"

namespace {

// Seconds of one run to the end; negative when it did not end as it should.
double run_once(const std::string& raw, bool watch) {
  kmx::BackendOptions o;
  o.target = raw;
  o.args = {"spin"};
  const std::unique_ptr<kmx::Backend> b = kmx::make_native_backend(o);
  if (watch && !b->set_watchpoints({{kmx::Watchpoint::Kind::Write, 0x08048000, 4}}).empty()) return -1;
  kmx::native::LoadControl user;  // nobody at the keyboard
  const auto t0 = std::chrono::steady_clock::now();
  const uint32_t reason = b->run(user);
  const auto t1 = std::chrono::steady_clock::now();
  if (reason != kmx::kStopEnded) return -1;
  return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: native-watch-bench RAW [PAIRS]\n");
    return 2;
  }
  const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
  try {
    std::vector<double> ratios;
    double best_w = 1e9, best_p = 1e9;
    for (int i = 0; i < pairs; ++i) {
      const double p = run_once(argv[1], false);
      const double w = run_once(argv[1], true);
      if (p <= 0 || w <= 0) {
        std::fprintf(stderr, "native-watch-bench: the run did not end as it should\n");
        return 1;
      }
      best_p = std::min(best_p, p);
      best_w = std::min(best_w, w);
      ratios.push_back(w / p);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("F9 with a watchpoint:               best %.2f ms, without best %.2f ms; median of %d pairs %+.1f %% (goal within 10 %%)\n",
                best_w * 1e3, best_p * 1e3, pairs, (ratios[ratios.size() / 2] - 1) * 100);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "native-watch-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
