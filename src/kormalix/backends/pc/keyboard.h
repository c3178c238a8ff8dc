// The keyboard: the BIOS's queue of keys that INT 16h reads, the scan codes
// waiting for the target's handler on line 1, and port 60h.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "kormalix/keys.h"

namespace kmx::pc {

struct InterruptController;

struct Keyboard {
  static constexpr unsigned kBiosQueueSize = 16;

  std::deque<Key> bios_keys;
  std::deque<uint8_t> scan_codes;  // waiting for the keyboard handler
  uint8_t port60 = 0;
  // The controller's output buffer holds a code not yet read from port 60h
  // (bit 0 of port 64h, which a target without a handler polls).
  bool output_full = false;
  // Without a handler: the break code port 60h shows once the make code
  // was read (0: none).
  uint8_t release_after_read = 0;

  // A key the user typed: into the BIOS's queue (while there is room), and
  // by line 1 to the target's handler, or straight to port 60h without one.
  // A press sends the make code, a release the break code (make | 80h), a
  // stroke both, one after the other. The caller updates what the
  // controller can deliver.
  void arrived(Key k, InterruptController& pic);
  // Line 1 was delivered: its scan code goes to port 60h, and the line is
  // requested again while more wait.
  void delivered(InterruptController& pic);
  // The BIOS's next key as INT 16h gives it in AX: scan code, ASCII code.
  std::optional<uint16_t> peek() const;
  // IN from port 60h.
  uint8_t read_port60() {
    const uint8_t v = port60;
    output_full = release_after_read != 0;  // the break code follows at once
    if (release_after_read != 0) port60 = std::exchange(release_after_read, uint8_t{0});
    return v;
  }
  // IN from port 64h: the status of an idle controller, with its output
  // buffer's bit.
  uint8_t read_port64(uint8_t idle) const { return static_cast<uint8_t>(idle | (output_full ? 1 : 0)); }
  void pop() { bios_keys.pop_front(); }
};

}  // namespace kmx::pc
