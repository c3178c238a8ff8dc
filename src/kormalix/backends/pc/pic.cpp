#include "kormalix/backends/pc/pic.h"

namespace kmx::pc {

void InterruptController::update() {
  deliverable = false;
  for (unsigned line = 0; line < kLineCount; ++line) {
    const uint8_t bit = static_cast<uint8_t>(1u << line);
    if (isr & ((bit << 1) - 1)) break;
    if ((irr & bit) && !(imr & bit) && has_handler(line)) {
      deliverable = true;
      break;
    }
  }
}

std::optional<unsigned> InterruptController::next_line() const {
  for (unsigned line = 0; line < kLineCount; ++line) {
    const uint8_t bit = static_cast<uint8_t>(1u << line);
    if (!(irr & bit) || (imr & bit) || !has_handler(line)) continue;
    return line;
  }
  return std::nullopt;
}

void InterruptController::accept(unsigned line) {
  const uint8_t bit = static_cast<uint8_t>(1u << line);
  isr |= bit;
  irr &= static_cast<uint8_t>(~bit);
}

uint32_t InterruptController::read(uint32_t port) const { return port == kPortPicCommand ? isr : imr; }

bool InterruptController::write(uint32_t port, uint8_t v) {
  if (port == kPortPicData) {
    imr = v;
    return true;
  }
  if (!(v & kPicEndOfInterrupt)) return false;
  // End of interrupt: the line in service with the highest priority.
  isr &= static_cast<uint8_t>(isr - 1);
  return true;
}

bool Timer::catch_up(uint64_t icount) {
  if (icount < next_tick) return false;
  while (icount >= next_tick) {
    ++ticks;
    next_tick += kTickInstructions;
  }
  return true;
}

}  // namespace kmx::pc
