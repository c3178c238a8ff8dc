// The keys as ncurses gives them in keypad mode: its key codes (KEY_UP,
// KEY_F(n), ...) and the codes under which the display defines the
// sequences of key_sequences(), as PC keys. No terminal library in this
// header; the codes are ncurses' own.
#pragma once

#include <optional>

#include "kormalix/keys.h"

namespace kmx::terminal {

// The sequences of key_sequences() are defined to ncurses with codes of
// their own from here on, in the table's order, well above the codes
// ncurses gives the extended key names of terminfo entries.
inline constexpr int kFirstSequenceCode = 0x4000;

// The PC key of a code that wget_wch() returned with KEY_CODE_YES; nothing
// for the codes of keys the PC keyboard has no key for.
std::optional<Key> key_for_curses_code(int code);

// Defines the sequences of key_sequences() to the current ncurses screen,
// but where terminfo binds the same bytes to a key: its binding stays.
void define_sequence_keys();

}  // namespace kmx::terminal
