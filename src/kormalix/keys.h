// Keys as the PC's keyboard BIOS delivers them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "machine/scan_codes.h"

namespace kmx {

// A BIOS key: the character code, or 0 for an extended key, and the scan
// code. Ctrl+Break is the one key with both 0.
struct Key {
  // How the key moves: a stroke is pressed and at once released (what a
  // display that cannot see releases reports); a display that sees them
  // reports Down and later Up.
  enum class Press : uint8_t { Stroke, Down, Up };
  uint8_t ascii = 0;
  uint8_t scan = 0;
  Press press = Press::Stroke;
  // The same key, however it moved.
  friend bool operator==(const Key& a, const Key& b) { return a.ascii == b.ascii && a.scan == b.scan; }
};

inline constexpr Key kCtrlC{3, 0x2E};
inline constexpr Key kCtrlBreak{0, 0};
inline constexpr Key kEsc{27, 0x01};
inline constexpr Key kEnter{'\r', 0x1C};
inline constexpr Key kBackspace{8, 0x0E};

// The break key of a running request: Ctrl+C, or Ctrl+Break where the
// display can tell it.
constexpr bool is_break(Key k) { return k.press != Key::Press::Up && (k == kCtrlC || k == kCtrlBreak); }

// The key of an ordinary character on a US keyboard, with its scan code.
Key key_for_char(uint8_t c);
Key extended_key(uint8_t scan_code);

// Key names of the host's key scripts and of its documentation: F1 to F10,
// Up, Down, Left, Right, PgUp, PgDn, Home, End, Insert, Delete, Enter, Esc,
// Space, Tab, Backspace, Ctrl+C, Ctrl+Break, Ctrl+F4, Alt+F10, Shift+F7,
// Shift+F8, Shift+F9, or a single
// character.
std::optional<Key> key_by_name(std::string_view name);
// Every key name that key_by_name() takes, in the order the help gives them.
std::vector<std::string_view> key_names();

}  // namespace kmx
