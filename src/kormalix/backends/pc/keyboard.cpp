#include "kormalix/backends/pc/keyboard.h"

#include "kormalix/backends/pc/constants.h"
#include "kormalix/backends/pc/pic.h"

namespace kmx::pc {

void Keyboard::arrived(Key k, InterruptController& pic) {
  const bool press = k.press != Key::Press::Up;
  // Ctrl+Break has no scan code of its own here: no release either.
  const bool release = k.press != Key::Press::Down && k.scan != 0;
  const uint8_t break_code = static_cast<uint8_t>(k.scan | 0x80);
  // A full queue loses the key for INT 16h only; its codes still go out below.
  if (press && bios_keys.size() < kBiosQueueSize) bios_keys.push_back(k);
  pic.seen |= kLineKeyboard;
  if (pic.handler[kVectorKeyboard] != 0) {
    if (press) scan_codes.push_back(k.scan);
    if (release) scan_codes.push_back(break_code);
    pic.irr |= kLineKeyboard;
  } else {
    port60 = press ? k.scan : break_code;
    release_after_read = press && release ? break_code : 0;
    output_full = true;
  }
}

void Keyboard::delivered(InterruptController& pic) {
  if (scan_codes.empty()) return;
  port60 = scan_codes.front();
  output_full = true;
  scan_codes.pop_front();
  // The request is one bit, not a count, so the next waiting code needs it set again.
  if (!scan_codes.empty()) pic.irr |= kLineKeyboard;
}

std::optional<uint16_t> Keyboard::peek() const {
  if (bios_keys.empty()) return std::nullopt;
  // Scan code 1Eh with ASCII 61h gives 1E61h.
  return static_cast<uint16_t>(uint32_t{bios_keys.front().scan} << 8 | bios_keys.front().ascii);
}

}  // namespace kmx::pc
