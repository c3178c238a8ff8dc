#include "kormalix/displays/terminal/key_sequences.h"

namespace kmx::terminal {

namespace {

constexpr Key ext(uint8_t scan_code) { return Key{0, scan_code}; }

// One sequence a line, with the terminals that send it.
// clang-format off
constexpr KeySequence kSequences[] = {
    // F1-F4.
    {"\033OP", ext(scan::F1)},     // xterm, screen, tmux (application keypad)
    {"\033OQ", ext(scan::F2)},     // xterm, screen, tmux
    {"\033OR", ext(scan::F3)},     // xterm, screen, tmux
    {"\033OS", ext(scan::F4)},     // xterm, screen, tmux
    {"\033[11~", ext(scan::F1)},   // vt220, rxvt, PuTTY
    {"\033[12~", ext(scan::F2)},   // vt220, rxvt, PuTTY
    {"\033[13~", ext(scan::F3)},   // vt220, rxvt, PuTTY
    {"\033[14~", ext(scan::F4)},   // vt220, rxvt, PuTTY
    {"\033[[A", ext(scan::F1)},    // Linux console
    {"\033[[B", ext(scan::F2)},    // Linux console
    {"\033[[C", ext(scan::F3)},    // Linux console
    {"\033[[D", ext(scan::F4)},    // Linux console
    {"\033[[E", ext(scan::F5)},    // Linux console
    // F5-F10: the same in every one of them.
    {"\033[15~", ext(scan::F5)},
    {"\033[17~", ext(scan::F6)},
    {"\033[18~", ext(scan::F7)},
    {"\033[19~", ext(scan::F8)},
    {"\033[20~", ext(scan::F9)},
    {"\033[21~", ext(scan::F10)},
    // Modified function keys.
    {"\033[1;5S", ext(scan::CtrlF4)},   // xterm Ctrl+F4
    {"\033[21;3~", ext(scan::AltF10)},  // xterm Alt+F10
    {"\033[18;2~", ext(scan::ShiftF7)},  // xterm, tmux Shift+F7
    {"\033[19;2~", ext(scan::ShiftF8)},  // xterm, tmux Shift+F8
    {"\033[20;2~", ext(scan::ShiftF9)},  // xterm, tmux Shift+F9
    {"\033[31~", ext(scan::ShiftF7)},    // rxvt, Linux console Shift+F7 (F17)
    {"\033[32~", ext(scan::ShiftF8)},    // rxvt, Linux console Shift+F8 (F18)
    {"\033[33~", ext(scan::ShiftF9)},    // rxvt, Linux console Shift+F9 (F19)
    // Arrows.
    {"\033[A", ext(scan::Up)},     // normal cursor mode
    {"\033[B", ext(scan::Down)},   // normal cursor mode
    {"\033[C", ext(scan::Right)},  // normal cursor mode
    {"\033[D", ext(scan::Left)},   // normal cursor mode
    {"\033OA", ext(scan::Up)},     // application cursor mode
    {"\033OB", ext(scan::Down)},   // application cursor mode
    {"\033OC", ext(scan::Right)},  // application cursor mode
    {"\033OD", ext(scan::Left)},   // application cursor mode
    // Home and End.
    {"\033[H", ext(scan::Home)},   // xterm, normal cursor mode
    {"\033OH", ext(scan::Home)},   // xterm, application cursor mode
    {"\033[1~", ext(scan::Home)},  // vt220, screen, tmux, Linux console
    {"\033[7~", ext(scan::Home)},  // rxvt
    {"\033[F", ext(scan::End)},    // xterm, normal cursor mode
    {"\033OF", ext(scan::End)},    // xterm, application cursor mode
    {"\033[4~", ext(scan::End)},   // vt220, screen, tmux, Linux console
    {"\033[8~", ext(scan::End)},   // rxvt
    // The editing keys, the same everywhere.
    {"\033[5~", ext(scan::PgUp)},
    {"\033[6~", ext(scan::PgDn)},
    {"\033[2~", ext(scan::Insert)},
    {"\033[3~", ext(scan::Delete)},
};
// clang-format on

// A sequence longer than any of the table is still read to its end, but
// no more of it is kept.
constexpr size_t kLongest = 16;

std::optional<Key> key_for_character(char32_t c) {
  if (c == '\r' || c == '\n') return kEnter;
  if (c == 127) return kBackspace;
  if (c < 0x80) return key_for_char(static_cast<uint8_t>(c));
  if (const auto cp = unicode_to_cp437(c)) return Key{*cp, 0};
  return std::nullopt;
}

}  // namespace

std::span<const KeySequence> key_sequences() { return kSequences; }

std::optional<Key> key_for_sequence(std::string_view bytes) {
  for (const KeySequence& s : kSequences)
    if (s.bytes == bytes) return s.key;
  return std::nullopt;
}

void KeyDecoder::end_sequence(int64_t now_ms, std::vector<Key>& out) {
  if (seq_.size() == 1) esc_.key(kEsc, now_ms, out);  // a lone Esc; a started sequence is dropped
  seq_.clear();
}

void KeyDecoder::key(Key k, int64_t now_ms, std::vector<Key>& out) {
  end_sequence(now_ms, out);
  esc_.key(k, now_ms, out);
}

void KeyDecoder::character(char32_t c, int64_t now_ms, std::vector<Key>& out) {
  if (seq_.size() == 1 && (c == '[' || c == 'O')) {
    seq_ += static_cast<char>(c);
    return;
  }
  if (seq_.size() >= 2) {
    // Up to the final byte; in a CSI sequence '[' is not one (the Linux
    // console's function keys).
    if (seq_.size() < kLongest) seq_ += c < 0x80 ? static_cast<char>(c) : '\x80';
    const bool final = c >= 0x40 && c <= 0x7E && !(seq_[1] == '[' && c == '[');
    if (!final) return;
    const std::optional<Key> k = key_for_sequence(seq_);
    seq_.clear();
    if (k) esc_.key(*k, now_ms, out);
    return;
  }
  end_sequence(now_ms, out);
  if (c == 27) {
    // assign(1, c) rather than = "\033": gcc 12 at -O2 with the sanitizers
    // warns (-Wrestrict) on a false overlap in the string's copy.
    seq_.assign(1, '\033');
    return;
  }
  if (const auto k = key_for_character(c)) esc_.key(*k, now_ms, out);
}

void KeyDecoder::flush(int64_t now_ms, std::vector<Key>& out) {
  end_sequence(now_ms, out);
  esc_.tick(now_ms, out);
}

}  // namespace kmx::terminal
