// Helpers of the pc backend tests: images made of hand-assembled code, and a
// run control that plays back what the user does while the target runs.
#pragma once

#include <cstdint>
#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kormalix/backends/pc/clock.h"
#include "kormalix/backends/pc/pc_backend.h"
#include "support.h"

namespace pctest {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A few encodings the tests use.
inline Bytes mov(uint8_t reg_opcode, uint32_t v) {  // B8+r imm32
  Bytes b{reg_opcode};
  put32(b, v);
  return b;
}
inline Bytes mov_eax(uint32_t v) { return mov(0xB8, v); }
inline Bytes mov_ecx(uint32_t v) { return mov(0xB9, v); }
inline Bytes mov_edx(uint32_t v) { return mov(0xBA, v); }
inline Bytes mov_ebx(uint32_t v) { return mov(0xBB, v); }
inline Bytes int_(uint8_t n) { return {0xCD, n}; }
inline Bytes load_eax(uint32_t a) {  // mov eax, [a]
  Bytes b{0xA1};
  put32(b, a);
  return b;
}
inline Bytes store_eax(uint32_t a) {  // mov [a], eax
  Bytes b{0xA3};
  put32(b, a);
  return b;
}
inline Bytes inc_mem(uint32_t a) {  // inc dword [a]
  Bytes b{0xFF, 0x05};
  put32(b, a);
  return b;
}
inline const Bytes kHang{0xEB, 0xFE};  // jmp $
inline const Bytes kEoi{0xB0, 0x20, 0xE6, 0x20};  // mov al, 20h; out 20h, al

// Pads code to `at` bytes so that something can be placed there.
inline Bytes pad(Bytes b, size_t at) {
  b.resize(std::max(b.size(), at), 0x90);
  return b;
}

constexpr uint32_t kBase = 0x100000;

// One thing the user does at a poll of the running target.
struct Act {
  enum Kind { Nothing, Type, Break } kind = Nothing;
  kmx::Key key{};
  int after_ms = -1;  // within a wait: acts this long into it
};
inline Act nothing() { return {}; }
inline Act type(char c) { return {Act::Type, kmx::key_for_char(static_cast<uint8_t>(c))}; }
inline Act brk() { return {Act::Break, {}}; }
inline Act brk_after(int ms) { return {Act::Break, {}, ms}; }

// Plays the acts back one a poll; once they run out every wait breaks, and
// a run's looks between time slices break from the kLooksBeforeBreak-th on,
// so a test whose target does not stop as expected fails instead of
// hanging. (How many slices a run to a breakpoint takes is the machine's
// load, not the test's: a loaded machine gives a run fewer instructions a
// slice.)
class Script final : public kmx::RunControl {
 public:
  Script(std::initializer_list<Act> acts = {}) : acts_(acts) {}
  // Acts on the ticks of `b`: a run also looks at the user between ticks
  // (when its time slice ends), and such a look takes no act unless a tick
  // came since the last one, so that an act stays one a tick however fast
  // the machine is.
  Script& by_ticks_of(const kmx::PcBackend& b) {
    clock_ = &b;
    seen_ticks_ = b.ticks();
    return *this;
  }
  bool poll(int timeout_ms, int) override {
    if (clock_ && timeout_ms == 0) {
      ++looks;
      if (clock_->ticks() == seen_ticks_) return false;
      seen_ticks_ = clock_->ticks();
    }
    if (acts_.empty() && timeout_ms == 0 && ++idle_looks_ < kLooksBeforeBreak) return false;
    ++polls;
    if (acts_.empty()) {
      ++exhausted;
      idle_looks_ = 0;
      return true;
    }
    const Act a = acts_.front();
    acts_.pop_front();
    if (a.kind == Act::Type) typed_.push_back(a.key);
    // A wait of the target (HLT, INT 16h) lasts as long as the host asks,
    // unless the act says after how long the user acted.
    const int ms = a.after_ms >= 0 ? std::min(a.after_ms, timeout_ms) : a.kind == Act::Nothing ? timeout_ms : 0;
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return a.kind == Act::Break;
  }
  std::vector<kmx::Key> take_keys() override { return std::exchange(typed_, {}); }
  int polls = 0, exhausted = 0;
  int looks = 0;  // of a run between blocks, by_ticks_of only

 private:
  static constexpr int kLooksBeforeBreak = 50;
  int idle_looks_ = 0;
  const kmx::PcBackend* clock_ = nullptr;
  uint64_t seen_ticks_ = 0;
  std::deque<Act> acts_;
  std::vector<kmx::Key> typed_;
};

// The test's own time for the timer's sleeping: it goes on only when a wait
// of the target lets it (SimulatedUser below), plus whatever `work` says the
// target's own code has taken so far. Nothing of it depends on how fast the
// machine runs the test.
class TestClock final : public kmx::pc::Clock {
 public:
  int64_t now_ns() const override { return waited_ + (work ? work() : 0); }
  void wait(int64_t ns) { waited_ += ns; }
  double ms() const { return static_cast<double>(now_ns()) / 1e6; }
  std::function<int64_t()> work;

 private:
  int64_t waited_ = 0;
};

// A user who breaks the run once `ms` of the test's clock have gone by and
// does nothing before: each wait of the target passes at once, as long as
// the host asks for (up to the break).
class SimulatedUser final : public kmx::RunControl {
 public:
  SimulatedUser(TestClock& clock, int ms) : clock_(clock), end_(clock.now_ns() + int64_t{ms} * 1'000'000) {}
  bool poll(int timeout_ms, int) override {
    const int64_t now = clock_.now_ns();
    if (now >= end_) return true;
    clock_.wait(std::min(end_ - now, int64_t{timeout_ms} * 1'000'000));
    return false;
  }
  std::vector<kmx::Key> take_keys() override { return {}; }

 private:
  TestClock& clock_;
  int64_t end_;
};

class Images {
 public:
  std::string write(const std::string& name, const Bytes& bytes) const {
    const auto p = dir_.path() / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }
  std::unique_ptr<kmx::PcBackend> load(const Bytes& code, std::optional<Bytes> data = std::nullopt) const {
    return std::make_unique<kmx::PcBackend>(options(code, std::move(data)));
  }
  // The timer's sleeping counted in `clock`, which outlives the backend.
  std::unique_ptr<kmx::PcBackend> load(const Bytes& code, const kmx::pc::Clock& clock) const {
    return std::make_unique<kmx::PcBackend>(options(code, std::nullopt), clock);
  }

 private:
  kmx::BackendOptions options(const Bytes& code, std::optional<Bytes> data) const {
    kmx::BackendOptions o;
    o.target = write("t.bin", code);
    if (data) o.data_file = write("d.bin", *data);
    return o;
  }
  vxltest::TempDir dir_;
};

}  // namespace pctest
