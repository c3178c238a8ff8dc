#include "kormalix/displays/terminal/curses_keys.h"

#include <curses.h>
#include <term.h>

#include <string>

#include "kormalix/displays/terminal/key_sequences.h"

namespace kmx::terminal {

namespace {

constexpr Key ext(uint8_t scan_code) { return Key{0, scan_code}; }

struct CursesKey {
  int code;
  Key key;
};

// One code a line. terminfo numbers the modified function keys after the
// plain ones, 12 for each modifier: F(28) is Ctrl+F4, F(58) Alt+F10. The
// keypad's corners (A1, A3, C1, C3) are the keys of the keypad's 7, 9, 1, 3.
// clang-format off
constexpr CursesKey kCursesKeys[] = {
    {KEY_F(1),      ext(scan::F1)},
    {KEY_F(2),      ext(scan::F2)},
    {KEY_F(3),      ext(scan::F3)},
    {KEY_F(4),      ext(scan::F4)},
    {KEY_F(5),      ext(scan::F5)},
    {KEY_F(6),      ext(scan::F6)},
    {KEY_F(7),      ext(scan::F7)},
    {KEY_F(8),      ext(scan::F8)},
    {KEY_F(9),      ext(scan::F9)},
    {KEY_F(10),     ext(scan::F10)},
    {KEY_F(28),     ext(scan::CtrlF4)},
    {KEY_F(58),     ext(scan::AltF10)},
    {KEY_UP,        ext(scan::Up)},
    {KEY_DOWN,      ext(scan::Down)},
    {KEY_LEFT,      ext(scan::Left)},
    {KEY_RIGHT,     ext(scan::Right)},
    {KEY_HOME,      ext(scan::Home)},
    {KEY_A1,        ext(scan::Home)},
    {KEY_FIND,      ext(scan::Home)},
    {KEY_END,       ext(scan::End)},
    {KEY_C1,        ext(scan::End)},
    {KEY_SELECT,    ext(scan::End)},
    {KEY_LL,        ext(scan::End)},
    {KEY_PPAGE,     ext(scan::PgUp)},
    {KEY_A3,        ext(scan::PgUp)},
    {KEY_NPAGE,     ext(scan::PgDn)},
    {KEY_C3,        ext(scan::PgDn)},
    {KEY_IC,        ext(scan::Insert)},
    {KEY_DC,        ext(scan::Delete)},
    {KEY_BACKSPACE, kBackspace},
    {KEY_ENTER,     kEnter},
    {KEY_BREAK,     kCtrlBreak},
};
// clang-format on

// A function key that the table does not name is what the terminal's own
// terminfo entry says it sends, read as the sequence table reads it: the
// numbers of the shifted keys differ by terminal (F19 is Shift+F7 in
// xterm's entry, Shift+F9 in the Linux console's and rxvt's).
std::optional<Key> function_key_by_terminfo(int code) {
  const int n = code - KEY_F0;
  if (n < 1 || n > 63 || cur_term == nullptr) return std::nullopt;
  std::string name = "kf" + std::to_string(n);
  const char* bytes = tigetstr(name.data());
  if (bytes == nullptr || bytes == reinterpret_cast<char*>(-1)) return std::nullopt;
  return key_for_sequence(bytes);
}

}  // namespace

std::optional<Key> key_for_curses_code(int code) {
  const auto sequences = key_sequences();
  if (code >= kFirstSequenceCode && code - kFirstSequenceCode < static_cast<int>(sequences.size()))
    return sequences[static_cast<size_t>(code - kFirstSequenceCode)].key;
  for (const CursesKey& k : kCursesKeys)
    if (k.code == code) return k.key;
  return function_key_by_terminfo(code);
}

void define_sequence_keys() {
  const auto sequences = key_sequences();
  for (size_t i = 0; i < sequences.size(); ++i) {
    const std::string seq(sequences[i].bytes);
    // One that ncurses does not take still reaches the decoder as characters.
    if (key_defined(seq.c_str()) == 0) define_key(seq.c_str(), kFirstSequenceCode + static_cast<int>(i));
  }
}

}  // namespace kmx::terminal
