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
  // OCW2 (bits 3 and 4 clear) with its EOI bit; ICW1 and OCW3 change
  // nothing here.
  if ((v & 0x18) != 0 || !(v & kPicEndOfInterrupt)) return false;
  if (v & kPicSpecific) {
    // Specific: the line that the command names.
    isr &= static_cast<uint8_t>(~(1u << (v & 7)));
  } else {
    // Non-specific: the line in service with the highest priority.
    isr &= static_cast<uint8_t>(isr - 1);
  }
  return true;
}

bool Timer::catch_up(uint64_t icount) {
  if (icount < next_tick) return false;
  while (icount >= next_tick) {
    ++ticks;
    next_tick += period;
  }
  return true;
}

void Timer::set_divisor(uint32_t divisor, uint64_t icount) {
  const uint64_t d = divisor == 0 ? 65536 : divisor;
  // At least 1000 instructions a tick: a divisor of a few counts would
  // leave the target no time between its handler's calls.
  period = std::max<uint64_t>(kTickInstructions * d / 65536, 1000);
  period_ns = static_cast<int64_t>(d * 1'000'000'000 / kPitHz);
  next_tick = icount + period;
}

void Timer::command(uint8_t v) {
  if ((v >> 6) != 0) return;  // channels 1 and 2, read-back
  const uint8_t a = (v >> 4) & 3;
  if (a == 0) return;  // latch the count
  access = a;
  const uint8_t mode = (v >> 1) & 7;
  periodic = mode == 2 || mode == 3 || mode == 6 || mode == 7;
  high_next = a == 2;
}

void Timer::write_divisor(uint8_t v, uint64_t icount) {
  if (access == 3 && !high_next) {
    low = v;
    high_next = true;
    return;
  }
  const uint32_t d = access == 1 ? v : uint32_t{v} << 8 | (access == 3 ? low : 0);
  if (access == 3) high_next = false;
  if (periodic) set_divisor(d, icount);
}

}  // namespace kmx::pc
