// debug_screen in the process, without a host: the platform layer then
// writes into its own zeroed memory, which costs the same stores.
#include <benchmark/benchmark.h>

#include "vextrel/vextrel.h"

static void BM_debug_screen(benchmark::State& state) {
  for (auto _ : state) debug_screen();
}
BENCHMARK(BM_debug_screen);

BENCHMARK_MAIN();
