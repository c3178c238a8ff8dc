// Emulation speed of the pc backend against the bare engine: the same loop
// run through PcBackend::run (paging, the block hook that counts
// instructions for the timer, the interrupt and port hooks, a poll of the
// user at every tick) and by Unicorn alone without any hook.
//
//   loop_bench [ITERATIONS [host|bare]]
//       prints one line per loop: the best of five runs of each engine,
//       alternating; with host or bare only that engine runs (for profiling).
//       The last column is the bare engine with one empty block hook, as a
//       ratio to the bare engine: the floor of any count made per block.
//   loop_bench demos DEMO_DIR
//       the demos' own frame rate: demo13h draws a frame a tick (frames a
//       second of run time over 3 s, ticks counted), hicolour draws its
//       picture once (a frame's time: from the start to its wait for a key).
//   loop_bench watch [ITERATIONS]
//       what a watchpoint costs code that never touches its page: the loops
//       through the host without one, with a write and with a read
//       watchpoint on a page they do not touch, and after one trace under a
//       watchpoint then cleared (ratios to without), and the
//       bare engine with a memory hook bounded to that page (ratio to the
//       bare engine without it): why the host does not leave such a hook on.
//   loop_bench trace [STEPS]
//       F7: microseconds a trace (PcBackend::trace) of the store loop,
//       without a watchpoint and with one on a page it does not touch.
//   loop_bench latency [BREAKS]
//       the break latency through the host's own break path: for each kind
//       of target, BREAKS times (20) a run, the break key pressed 20 to 60 ms
//       into it (from another thread, as the display's input arrives), and
//       the time from the key to the run's return; median and worst.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kormalix/backends/pc/layout.h"
#include "kormalix/backends/pc/pc_backend.h"
#include "machine/block.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kBase = 0x100000;

struct Loop {
  const char* name;
  Bytes body;        // the loop, ending with "dec ecx; jnz" back to its start
  unsigned per_iteration;
};

// A page of the image that no loop touches (they use the code's page).
constexpr uint32_t kUntouched = kBase + 0x2000;

Bytes image(const Loop& l, uint32_t n) {
  // mov ecx, n; mov ebx, kBase + 0x800; loop...; mov ax, 4C00h; int 21h
  Bytes b(0x3000, 0);
  size_t at = 0;
  const auto put = [&](uint8_t c) { b[at++] = c; };
  put(0xB9);
  for (int i = 0; i < 4; ++i) put(static_cast<uint8_t>(n >> (8 * i)));
  for (uint8_t c : {0xBB, 0x00, 0x08, 0x10, 0x00}) put(c);
  for (uint8_t c : l.body) put(c);
  for (uint8_t c : {0x66, 0xB8, 0x00, 0x4C, 0xCD, 0x21}) put(c);
  return b;
}

struct NoUser final : kmx::RunControl {
  bool poll(int, int) override { return false; }
  std::vector<kmx::Key> take_keys() override { return {}; }
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// With `traced_first`, one trace under the watchpoints first, which are
// then cleared: the run after it must be as fast as any.
double host_rate(const Loop& l, uint32_t n, std::vector<kmx::Watchpoint> watches = {}, bool traced_first = false) {
  const auto path = std::filesystem::temp_directory_path() / "kmx_loop_bench.bin";
  const Bytes b = image(l, n);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  kmx::BackendOptions o;
  o.target = path.string();
  kmx::PcBackend pc(o);
  if (const std::string why = pc.set_watchpoints(std::move(watches)); !why.empty()) std::fprintf(stderr, "watchpoints: %s\n", why.c_str());
  NoUser user;
  if (traced_first) {
    pc.trace(user);
    pc.set_watchpoints({});
  }
  const auto t = std::chrono::steady_clock::now();
  const uint32_t r = pc.run(user);
  const double s = seconds_since(t);
  std::filesystem::remove(path);
  if (r != kmx::kStopEnded) std::fprintf(stderr, "host run ended with %u\n", r);
  return double(l.per_iteration) * n / s;
}

void empty_block_hook(uc_engine*, uint64_t, uint32_t, void*) {}
void empty_memory_hook(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void*) {}

// The bare engine; with `hooked`, one block hook that does nothing: the
// least that any per-block count costs; with `memory_hooked`, a memory
// hook on the untouched page only.
double bare_rate(const Loop& l, uint32_t n, bool hooked = false, bool memory_hooked = false) {
  uc_engine* uc = nullptr;
  uc_open(UC_ARCH_X86, UC_MODE_32, &uc);
  uc_hook h;
  if (hooked) uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&empty_block_hook), nullptr, 1, 0);
  if (memory_hooked)
    uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&empty_memory_hook), nullptr, kUntouched, kUntouched + 0xFFF);
  uc_mem_map(uc, kBase, 0x100000, UC_PROT_ALL);
  const Bytes b = image(l, n);
  uc_mem_write(uc, kBase, b.data(), b.size());
  uint32_t esp = kBase + 0xF0000;
  uc_reg_write(uc, UC_X86_REG_ESP, &esp);
  const uint64_t end = kBase + 10 + l.body.size();  // the instruction after the loop
  const auto t = std::chrono::steady_clock::now();
  uc_emu_start(uc, kBase, end, 0, 0);
  const double s = seconds_since(t);
  uc_close(uc);
  return double(l.per_iteration) * n / s;
}

const Loop kLoops[] = {
    {"register loop (inc eax; dec ecx; jnz)", {0x40, 0x49, 0x75, 0xFC}, 3},
    {"loop with a load (add eax,[ebx]; dec ecx; jnz)", {0x03, 0x03, 0x49, 0x75, 0xFB}, 3},
    {"loop with a store (mov [ebx],eax; dec ecx; jnz)", {0x89, 0x03, 0x49, 0x75, 0xFB}, 3},
};

// ---------------------------------------------------------------------------
// Watchpoints and traces

void watch(uint32_t n) {
  using Kind = kmx::Watchpoint::Kind;
  std::printf("%-50s %14s %10s %10s %12s %14s\n", "loop", "host instr/s", "write w.", "read w.", "after w. F7", "bare+mem hook");
  for (const Loop& l : kLoops) {
    double plain = 0, write = 0, read = 0, after = 0, bare = 0, bare_hooked = 0;
    for (int i = 0; i < 5; ++i) {
      plain = std::max(plain, host_rate(l, n));
      write = std::max(write, host_rate(l, n, {{Kind::Write, kUntouched, 4}}));
      read = std::max(read, host_rate(l, n, {{Kind::Read, kUntouched, 4}}));
      after = std::max(after, host_rate(l, n, {{Kind::Write, kUntouched, 4}}, true));
      bare = std::max(bare, bare_rate(l, n));
      bare_hooked = std::max(bare_hooked, bare_rate(l, n, false, true));
    }
    std::printf("%-50s %14.0f %10.2f %10.2f %12.2f %14.2f\n", l.name, plain, write / plain, read / plain, after / plain,
                bare_hooked / bare);
  }
}

void trace(int steps) {
  const auto path = std::filesystem::temp_directory_path() / "kmx_trace_bench.bin";
  const Bytes b = image(kLoops[2], 0xFFFFFFFFu);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  kmx::BackendOptions o;
  o.target = path.string();
  for (const bool watched : {false, true}) {
    kmx::PcBackend pc(o);
    if (watched) pc.set_watchpoints({{kmx::Watchpoint::Kind::Write, kUntouched, 4}});
    NoUser user;
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
      const auto t = std::chrono::steady_clock::now();
      for (int i = 0; i < steps; ++i) pc.trace(user);
      best = std::min(best, seconds_since(t) * 1e6 / steps);
    }
    std::printf("trace of the store loop%-28s %8.2f us a step\n", watched ? ", a watchpoint elsewhere:" : ":", best);
  }
  std::filesystem::remove(path);
}

// ---------------------------------------------------------------------------
// Break latency

// The user, as the host's display sees them: the break key arrives at some
// moment from outside; every poll of the running target looks at once.
struct BreakAt final : kmx::RunControl {
  std::atomic<int64_t> pressed_ns{0};  // steady clock; 0: not yet
  bool poll(int timeout_ms, int) override {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (pressed_ns.load(std::memory_order_acquire) != 0) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::vector<kmx::Key> take_keys() override { return {}; }
};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Code at 0, a timer handler at 100h (when `handler`), image 3000h bytes.
Bytes target(std::initializer_list<uint8_t> main_code, std::initializer_list<uint8_t> handler_code) {
  Bytes b(0x3000, 0x90);
  size_t at = 0;
  if (handler_code.size() != 0) {
    // mov al,8; mov edx,handler; mov ah,25h; int 21h
    for (uint8_t c : {0xB0, 0x08, 0xBA, 0, 0, 0, 0, 0xB4, 0x25, 0xCD, 0x21}) b[at++] = c;
    put32(b, 3, kBase + 0x100);
    std::copy(handler_code.begin(), handler_code.end(), b.begin() + 0x100);
  }
  for (uint8_t c : main_code) b[at++] = c;
  return b;
}

struct Target {
  const char* name;
  Bytes image;
};

void latency(int breaks) {
  // inc dword [kBase+800h] / [kBase+2000h]; the handler's count at 804h
  // (in the page of the code); EOI; iret.
  const std::initializer_list<uint8_t> counting_handler{0xFF, 0x05, 0x04, 0x08, 0x10, 0x00, 0xB0, 0x20, 0xE6, 0x20, 0xCF};
  const Target targets[] = {
      {"waiting in HLT (sti; hlt; jmp)", target({0xFB, 0xF4, 0xEB, 0xFD}, counting_handler)},
      {"register loop (inc eax; jmp)", target({0x40, 0xEB, 0xFD}, {})},
      {"store loop, data in its own page", target({0xFF, 0x05, 0x00, 0x20, 0x10, 0x00, 0xEB, 0xF8}, {})},
      {"store loop into its code's page", target({0xFF, 0x05, 0x00, 0x08, 0x10, 0x00, 0xEB, 0xF8}, {})},
      {"timer handler and loop in the code page", target({0xFB, 0xFF, 0x05, 0x00, 0x08, 0x10, 0x00, 0xEB, 0xF8}, counting_handler)},
  };
  std::printf("%-42s %12s %12s %14s\n", "target", "median ms", "worst ms", "instr/s");
  for (const Target& t : targets) {
    const auto path = std::filesystem::temp_directory_path() / "kmx_latency_bench.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(t.image.data()), static_cast<std::streamsize>(t.image.size()));
    kmx::BackendOptions o;
    o.target = path.string();
    kmx::PcBackend pc(o);
    std::filesystem::remove(path);
    std::vector<double> ms;
    double run_s = 0;
    const uint64_t before = pc.instructions();
    for (int i = 0; i < breaks; ++i) {
      BreakAt user;
      const int delay_ms = 20 + (i * 37) % 41;
      const int64_t start = now_ns();
      std::thread key([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        user.pressed_ns.store(now_ns(), std::memory_order_release);
      });
      const uint32_t r = pc.run(user);
      const int64_t end = now_ns();
      key.join();
      if (r != kmx::kStopBreak) std::fprintf(stderr, "%s: run ended with %u\n", t.name, r);
      ms.push_back(double(end - user.pressed_ns.load()) / 1e6);
      run_s += double(end - start) / 1e9;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-42s %12.2f %12.2f %14.0f\n", t.name, ms[ms.size() / 2], ms.back(), double(pc.instructions() - before) / run_s);
  }
}

// A user who waits `ms` of run time and breaks; notes when the target first
// waited for them (a poll with a time-out: HLT or INT 16h).
struct Watch final : kmx::RunControl {
  explicit Watch(int ms) : start(std::chrono::steady_clock::now()), end(start + std::chrono::milliseconds(ms)) {}
  bool poll(int timeout_ms, int) override {
    const auto now = std::chrono::steady_clock::now();
    if (timeout_ms > 0 && first_wait_s < 0) {
      first_wait_s = std::chrono::duration<double>(now - start).count();
      if (pc) first_wait_instructions = pc->instructions();
    }
    // The instructions of one frame of a program that sleeps between them:
    // the count since the tick it woke at.
    if (timeout_ms > 0 && pc && pc->ticks() > 2 && frame_instructions == 0)
      frame_instructions = pc->instructions() - pc->ticks() * kmx::pc::kTickInstructions;
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(timeout_ms)));
    return false;
  }
  std::vector<kmx::Key> take_keys() override { return {}; }
  std::chrono::steady_clock::time_point start, end;
  double first_wait_s = -1;
  const kmx::PcBackend* pc = nullptr;
  uint64_t first_wait_instructions = 0, frame_instructions = 0;
};

int demos(const std::string& dir) {
  {
    kmx::BackendOptions o;
    o.target = dir + "/demo13h.elf";
    kmx::PcBackend pc(o);
    Watch user(3000);
    user.pc = &pc;
    pc.run(user);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - user.start).count();
    std::printf("demo13h: %.1f frames a second of run (%llu ticks in %.2f s), %llu instructions a frame\n", double(pc.ticks()) / s,
                static_cast<unsigned long long>(pc.ticks()), s, static_cast<unsigned long long>(user.frame_instructions));
  }
  {
    kmx::BackendOptions o;
    o.target = dir + "/hicolour.elf";
    o.data_file = dir + "/picture.kpic";
    kmx::PcBackend pc(o);
    Watch user(3000);
    user.pc = &pc;
    pc.run(user);
    std::printf("hicolour: %.1f frames a second (the picture drawn in %.1f ms: %llu instructions, %.0f a second)\n",
                1 / user.first_wait_s, user.first_wait_s * 1e3, static_cast<unsigned long long>(user.first_wait_instructions),
                double(user.first_wait_instructions) / user.first_wait_s);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "demos") return demos(argv[2]);
  if (argc > 1 && std::string(argv[1]) == "watch") {
    watch(argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)) : 100'000'000u);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "trace") {
    trace(argc > 2 ? std::atoi(argv[2]) : 20000);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "latency") {
    latency(argc > 2 ? std::atoi(argv[2]) : 20);
    return 0;
  }
  const uint32_t n = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0)) : 200'000'000u;
  const std::string only = argc > 2 ? argv[2] : "";
  if (!only.empty() && only != "host" && only != "bare") {
    std::fprintf(stderr, "usage: loop_bench [ITERATIONS [host|bare]]\n");
    return 2;
  }
  std::printf("%-50s %14s %14s %7s %16s\n", "loop", "host instr/s", "bare instr/s", "ratio", "bare+empty hook");
  for (const Loop& l : kLoops) {
    const uint32_t iterations = n;
    // The best of five, against the noise of a shared machine.
    double bare = 0, host = 0, hooked = 0;
    for (int i = 0; i < 5; ++i) {
      if (only != "host") bare = std::max(bare, bare_rate(l, iterations));
      if (only != "bare") host = std::max(host, host_rate(l, iterations));
      if (only.empty()) hooked = std::max(hooked, bare_rate(l, iterations, true));
    }
    std::printf("%-50s %14.0f %14.0f %6.2f %16.2f\n", l.name, host, bare, bare > 0 ? host / bare : 0.0,
                bare > 0 ? hooked / bare : 0.0);
  }
}
