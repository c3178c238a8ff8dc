// The keyboard: the BIOS's queue of keys that INT 16h reads, the scan codes
// waiting for the target's handler on line 1, and port 60h.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>

#include "kormalix/keys.h"

namespace kmx::pc {

struct InterruptController;

struct Keyboard {
  static constexpr unsigned kBiosQueueSize = 16;

  std::deque<Key> bios_keys;
  std::deque<uint8_t> scan_codes;  // waiting for the keyboard handler
  uint8_t port60 = 0;

  // A key the user typed: into the BIOS's queue (while there is room), and
  // by line 1 to the target's handler, or straight to port 60h without one.
  // The caller updates what the controller can deliver.
  void arrived(Key k, InterruptController& pic);
  // Line 1 was delivered: its scan code goes to port 60h, and the line is
  // requested again while more wait.
  void delivered(InterruptController& pic);
  // The BIOS's next key as INT 16h gives it in AX: scan code, ASCII code.
  std::optional<uint16_t> peek() const;
  void pop() { bios_keys.pop_front(); }
};

}  // namespace kmx::pc
