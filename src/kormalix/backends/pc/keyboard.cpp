#include "kormalix/backends/pc/keyboard.h"

#include "kormalix/backends/pc/constants.h"
#include "kormalix/backends/pc/pic.h"

namespace kmx::pc {

void Keyboard::arrived(Key k, InterruptController& pic) {
  if (bios_keys.size() < kBiosQueueSize) bios_keys.push_back(k);
  pic.seen |= kLineKeyboard;
  if (pic.handler[kVectorKeyboard] != 0) {
    scan_codes.push_back(k.scan);
    pic.irr |= kLineKeyboard;
  } else {
    port60 = k.scan;
  }
}

void Keyboard::delivered(InterruptController& pic) {
  if (scan_codes.empty()) return;
  port60 = scan_codes.front();
  scan_codes.pop_front();
  if (!scan_codes.empty()) pic.irr |= kLineKeyboard;
}

std::optional<uint16_t> Keyboard::peek() const {
  if (bios_keys.empty()) return std::nullopt;
  return static_cast<uint16_t>(uint32_t{bios_keys.front().scan} << 8 | bios_keys.front().ascii);
}

}  // namespace kmx::pc
