// The real time that the timer's schedule of sleeping counts in (see
// PcBackend::Machine's run clock). The host's is the steady clock; a test
// gives the backend one of its own, so that the ticks of a sleeping program
// are a fact of the test, not of the machine's load.
#pragma once

#include <chrono>
#include <cstdint>

namespace kmx::pc {

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds from any fixed point; never goes back.
  virtual int64_t now_ns() const = 0;
};

class SteadyClock final : public Clock {
 public:
  int64_t now_ns() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
};

// The host's clock, one for the process.
inline const Clock& steady_clock() {
  static const SteadyClock c;
  return c;
}

}  // namespace kmx::pc
