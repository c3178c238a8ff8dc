// What recording a replayable session costs the emulated PC, through
// PcBackend itself (run by bench.sh):
//
//   session_bench DEMO
//     instructions a second of the store loop and of DEMO (demo13h.elf),
//     2 s each with a session recorded and without, alternating, the best
//     of three, with a user who types a key at every 20th look (so that
//     the recording has inputs at time slices to note); the ratio. Then
//     the replay of one recorded run: its instructions a second.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <unistd.h>
#include <vector>

#include "kormalix/backends/pc/pc_backend.h"
#include "kormalix/backends/pc/session_log.h"
#include "machine/block.h"
#include "store_loop.h"

namespace {

using pcbench::Clock;
using pcbench::ms_since;

class TypingUser final : public kmx::RunControl {
 public:
  explicit TypingUser(int ms) : end_(Clock::now() + std::chrono::milliseconds(ms)) {}
  bool poll(int timeout_ms, int) override {
    const auto now = Clock::now();
    if (now >= end_) return true;
    if (++looks_ % 20 == 0) typed_.push_back(kmx::key_for_char('x'));
    if (timeout_ms > 0) std::this_thread::sleep_for(std::min<Clock::duration>(end_ - now, std::chrono::milliseconds(timeout_ms)));
    return false;
  }
  std::vector<kmx::Key> take_keys() override { return std::exchange(typed_, {}); }

 private:
  Clock::time_point end_;
  int looks_ = 0;
  std::vector<kmx::Key> typed_;
};

// The replay's user: the log says when the run ends.
class Never final : public kmx::RunControl {
 public:
  bool poll(int, int) override { return false; }
  std::vector<kmx::Key> take_keys() override { return {}; }
};

double speed(const std::string& target, kmx::SessionLog* log, int ms) {
  kmx::BackendOptions o;
  o.target = target;
  o.session = log;
  kmx::PcBackend b(o);
  TypingUser user(ms);
  return pcbench::run_rate(b, user);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: session_bench DEMO\n");
    return 2;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("session_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string store = pcbench::write_store_loop(dir);
  for (const auto& [name, target] : {std::pair<const char*, std::string>{"store loop", store}, {"demo13h", argv[1]}}) {
    double on = 0, off = 0;
    size_t events = 0;
    for (int i = 0; i < 3; ++i) {
      off = std::max(off, speed(target, nullptr, 2000));
      kmx::SessionLog log;
      on = std::max(on, speed(target, &log, 2000));
      events = log.file().events.size();
    }
    std::printf("session recorded, %-10s: %7.1f M instr/s on, %7.1f off: %.3f of the speed (cost %.1f %%; %zu inputs in 2 s)\n", name,
                on / 1e6, off / 1e6, on / off, (1 - on / off) * 100, events);
  }
  {
    kmx::SessionLog log;
    kmx::BackendOptions o;
    o.target = store;
    o.session = &log;
    uint64_t recorded = 0;
    {
      kmx::PcBackend b(o);
      TypingUser user(2000);
      b.run(user);
      recorded = b.instructions();
    }
    kmx::SessionLog replay(log.finished({}));
    o.session = &replay;
    kmx::PcBackend b(o);
    Never never;
    const auto t = Clock::now();
    const uint32_t stop = b.run(never);
    const double ms = ms_since(t);
    std::printf("replay of 2 s of the store loop: %.0f ms, %.1f M instr/s, %s (stop %u)\n", ms, static_cast<double>(b.instructions()) / ms / 1e3,
                b.instructions() == recorded && replay.diverged().empty() ? "the same instruction count" : "ANOTHER COUNT", stop);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
