// The interrupt controller (lines 0 and 1 of an 8259, with the vectors the
// target installed) and the timer on line 0, whose clock is the count of
// emulated instructions.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "kormalix/backends/pc/constants.h"
#include "kormalix/backends/pc/layout.h"

namespace kmx::pc {

struct InterruptController {
  // The target's handlers by vector (INT 21h AH=25h); 0: none.
  std::array<uint32_t, 256> handler{};
  uint8_t irr = 0, isr = 0, imr = 0;
  // Some line could be delivered now if IF is set (see update).
  bool deliverable = false;
  uint16_t seen = 0;  // lines that fired since the host last asked

  bool has_handler(unsigned line) const { return handler[kVectorTimer + line] != 0; }
  // A line can be delivered when it is requested, not masked, has a handler
  // and no line of the same or a higher priority is in service.
  void update();
  // The line to deliver next: requested, not masked, with a handler.
  std::optional<unsigned> next_line() const;
  void accept(unsigned line);
  // Ports 20h and 21h; a write is true when it may change what can be
  // delivered.
  uint32_t read(uint32_t port) const;
  bool write(uint32_t port, uint8_t v);
};

// The timer: channel 0 of the PIT on line 0. Its clock is the count of
// emulated instructions (a tick every `period` instructions, so that the
// same instructions always see the same ticks), and, while the processor
// sleeps in HLT or INT 16h waits, the run time: tick n falls n periods of
// run time after the last tick that came by instructions, so that a
// program that sleeps after less than a tick's work keeps the PIT's rate.
struct Timer {
  static constexpr uint32_t kPitHz = 1'193'182;
  uint64_t period = kTickInstructions;
  int64_t period_ns = int64_t{65536} * 1'000'000'000 / kPitHz;  // 54.9 ms
  uint64_t next_tick = kTickInstructions;
  uint64_t ticks = 0;
  int64_t last_tick_ns = 0;  // run time of the last tick

  // Counts the ticks that came due by instruction count `icount`; true when
  // any did.
  bool catch_up(uint64_t icount);
  // The run time when the next tick is due while the processor sleeps.
  int64_t due_ns() const { return last_tick_ns + period_ns; }
  // A tick falls on the schedule at run time `now`: the schedule moves on
  // by one period, but never stays more than two behind.
  void scheduled(int64_t now) {
    last_tick_ns = std::max(last_tick_ns + period_ns, now - 2 * period_ns);
  }
  // Channel 0's divisor (0: 65536) sets the rate from instruction `icount`
  // on: 1 193 182 Hz / divisor, in instructions and in run time.
  void set_divisor(uint32_t divisor, uint64_t icount);

  // Port 43h (the mode of channel 0; other channels and the latch command
  // are ignored) and port 40h (the divisor, low byte then high byte, or
  // one of them, as the mode says). Modes 2 and 3 set the rate; the others
  // (one-shot, strobes) are ignored.
  void command(uint8_t v);
  void write_divisor(uint8_t v, uint64_t icount);
  uint8_t access = 3;  // 1: low byte only, 2: high byte only, 3: low then high
  bool periodic = true;
  bool high_next = false;
  uint8_t low = 0;
};

}  // namespace kmx::pc
