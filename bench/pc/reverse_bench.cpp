// Going backwards on the emulated PC, through PcBackend itself:
//
//   reverse_bench DEMO [SECONDS]
//     1. what recording costs: instructions a second of the store loop and
//        of DEMO (demo13h.elf) run for 2 s each with the history on (its
//        default budget) and off, alternating, the best of three; the ratio.
//     2. a step back after 10 s of free running of the store loop, then 20
//        times 300 ms more and one step back each (a run's stretch run
//        again every time); median and worst milliseconds.
//     3. a run back over 10^9 instructions or more to a breakpoint that
//        stopped the run at its start and that the loop passes (its last
//        pass, just before now); then, over as many, to a breakpoint set after
//        the run at an instruction passed once at its start (found by
//        running every stretch again), and to one never passed (the whole
//        history run again, to its start).
//     4. SECONDS (60) of DEMO: the history's bytes against the budget.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kormalix/backends/pc/pc_backend.h"
#include "machine/block.h"
#include "store_loop.h"

namespace {

using pcbench::Clock;
using pcbench::kBase;
using pcbench::kLoop;
using pcbench::ms_since;

class BreakAfter final : public kmx::RunControl {
 public:
  explicit BreakAfter(int ms) : end_(Clock::now() + std::chrono::milliseconds(ms)) {}
  bool poll(int timeout_ms, int) override {
    const auto now = Clock::now();
    if (now >= end_) return true;
    if (timeout_ms > 0) std::this_thread::sleep_for(std::min<Clock::duration>(end_ - now, std::chrono::milliseconds(timeout_ms)));
    return false;
  }
  std::vector<kmx::Key> take_keys() override { return {}; }

 private:
  Clock::time_point end_;
};

// In the store loop's image: a NOP that runs once, at the start, and an
// address where nothing runs.
constexpr uint32_t kOnce = kBase + 0x08, kNever = kBase + 0x100;

kmx::BackendOptions options(const std::string& target, uint64_t history) {
  kmx::BackendOptions o;
  o.target = target;
  o.history = history;
  return o;
}

double speed(const std::string& target, uint64_t history, int ms) {
  kmx::PcBackend b(options(target, history));
  BreakAfter user(ms);
  return pcbench::run_rate(b, user);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: reverse_bench DEMO [SECONDS]\n");
    return 2;
  }
  const std::string demo = argv[1];
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  const auto dir = std::filesystem::temp_directory_path() / ("reverse_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string store = pcbench::write_store_loop(dir);
  const uint64_t budget = kmx::BackendOptions{}.history;

  for (const auto& [name, target] : {std::pair<const char*, std::string>{"store loop", store}, {"demo13h", demo}}) {
    double on = 0, off = 0;
    for (int i = 0; i < 3; ++i) {
      off = std::max(off, speed(target, 0, 2000));
      on = std::max(on, speed(target, budget, 2000));
    }
    std::printf("recording, %-10s: %7.1f M instr/s on, %7.1f off: %.3f of the speed (cost %.1f %%)\n", name, on / 1e6, off / 1e6, on / off,
                (1 - on / off) * 100);
  }

  {
    kmx::PcBackend b(options(store, budget));
    BreakAfter ten(10'000);
    b.run(ten);
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
      BreakAfter more(300);
      b.run(more);
      BreakAfter never(60'000);
      const auto t = Clock::now();
      b.reverse_trace(never);
      times.push_back(ms_since(t));
      if (!b.stop_facts().words.empty()) std::printf("  (%s)\n", b.stop_facts().words.c_str());
    }
    std::sort(times.begin(), times.end());
    std::printf("step back after 10 s of the store loop: median %.1f ms, worst %.1f ms (20 times)\n", times[times.size() / 2], times.back());
  }

  {
    kmx::PcBackend b(options(store, budget));
    b.set_breakpoints({kLoop});
    BreakAfter never(600'000);
    b.run(never);
    const uint64_t at_hit = b.instructions();
    b.set_breakpoints({});
    while (b.instructions() - at_hit < 1'000'000'000ull) {
      BreakAfter slice(500);
      b.run(slice);
    }
    b.set_breakpoints({kLoop});
    const uint64_t span = b.instructions() - at_hit;
    const auto t = Clock::now();
    const uint32_t r = b.reverse_run(never);
    std::printf("run back over %.2f * 10^9 instructions to the loop's breakpoint (its last pass): %.1f ms (stop %u, back at %llu)\n", static_cast<double>(span) / 1e9,
                ms_since(t), r, static_cast<unsigned long long>(b.instructions()));
  }

  for (const auto& [what, at] : {std::pair<const char*, uint32_t>{"a breakpoint set after the run, passed at its start", kOnce},
                                 {"a breakpoint never passed (to the start of the history)", kNever}}) {
    kmx::PcBackend b(options(store, budget));
    BreakAfter never(600'000);
    while (b.instructions() < 1'000'000'000ull) {
      BreakAfter slice(500);
      b.run(slice);
    }
    const uint64_t span = b.instructions();
    const size_t checkpoints = b.history_use().checkpoints;
    b.set_breakpoints({at});
    const auto t = Clock::now();
    const uint32_t r = b.reverse_run(never);
    const double ms = ms_since(t);
    std::printf("run back over %.2f * 10^9 instructions (%zu checkpoints) to %s: %.1f ms, %.0f M instr/s run again (stop %u at %08X, %s)\n",
                static_cast<double>(span) / 1e9, checkpoints, what, ms, static_cast<double>(span) / ms / 1e3, r, b.registers().eip,
                b.stop_facts().words.empty() ? "a hit" : b.stop_facts().words.c_str());
  }

  {
    kmx::PcBackend b(options(demo, budget));
    BreakAfter run(seconds * 1000);
    b.run(run);
    const kmx::PcBackend::HistoryUse u = b.history_use();
    std::printf("%d s of demo13h: the history holds %.1f MiB in %zu checkpoints of a budget of %.0f MiB%s\n", seconds,
                static_cast<double>(u.bytes) / (1 << 20), u.checkpoints, static_cast<double>(budget) / (1 << 20),
                u.dropped ? "; older ones were dropped: it does not fit" : ": it fits, nothing dropped");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
