// The interrupt controller (lines 0 and 1 of an 8259, with the vectors the
// target installed) and the timer on line 0, whose clock is the count of
// emulated instructions.
#pragma once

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

struct Timer {
  uint64_t next_tick = kTickInstructions;
  uint64_t ticks = 0;
  // Counts the ticks that came due by instruction count `icount`; true when
  // any did.
  bool catch_up(uint64_t icount);
};

}  // namespace kmx::pc
