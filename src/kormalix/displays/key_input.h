// What the terminal and the window share in turning typed input into PC
// keys: characters beyond ASCII back into code page 437, and the Esc-digit
// fallback for function keys that a terminal keeps for itself.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kormalix/keys.h"

namespace kmx {

// The code page 437 code of a typed character, if the code page has it.
std::optional<uint8_t> unicode_to_cp437(char32_t c);

// Many terminals keep F1 (help) or F10 (menu) for themselves. As in other
// full-screen terminal programs, Esc followed by a digit stands for a
// function key: Esc 1 to Esc 9 are F1 to F9, Esc 0 is F10. Esc Esc is one
// Esc; Esc and any other key give both keys; an Esc that nothing follows
// within kWaitMs is delivered alone.
class EscFallback {
 public:
  static constexpr int kWaitMs = 1000;

  // A key as the terminal decoded it, at time now_ms; the keys that result
  // are appended to out.
  void key(Key k, int64_t now_ms, std::vector<Key>& out);
  // Delivers a pending Esc whose time is up.
  void tick(int64_t now_ms, std::vector<Key>& out);
  // Milliseconds until a pending Esc is due, or -1 when none is pending.
  int wait_ms(int64_t now_ms) const;
  // While the target runs the fallback is off: keys go on as they came,
  // Esc at once (a pending one is delivered now).
  void enable(bool on, std::vector<Key>& out);

 private:
  bool off_ = false;
  bool pending_ = false;
  int64_t since_ = 0;
};

}  // namespace kmx
