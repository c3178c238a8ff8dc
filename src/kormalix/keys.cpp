/*
 * Maps characters and key names to BIOS keys. A table built at compile time gives each ASCII
 * character its scan code on a US keyboard, and a second table pairs the names of special keys
 * with finished keys. Lookup by name tries the names first and falls back to the character table.
 */
#include "kormalix/keys.h"

#include <array>
#include <cctype>

namespace kmx {

namespace {

// Scan codes of the US keyboard by character (0 where a key has none).
constexpr std::array<uint8_t, 128> make_scan_table() {
  std::array<uint8_t, 128> t{};
  const char* rows[] = {"1234567890-=", "qwertyuiop[]", "asdfghjkl;'`", "\\zxcvbnm,./"};
  // The scan code of the first key of each row; codes run on along the row. 'e' is at index 2 of
  // the second row, so it gets 0x10 + 2 = 0x12, and so does 'E' at the same place in the shifted
  // row.
  const uint8_t first[] = {0x02, 0x10, 0x1E, 0x2B};
  const char* shifted[] = {"!@#$%^&*()_+", "QWERTYUIOP{}", "ASDFGHJKL:\"~", "|ZXCVBNM<>?"};
  for (int r = 0; r < 4; ++r) {
    for (int i = 0; rows[r][i] != 0; ++i) {
      t[static_cast<unsigned char>(rows[r][i])] = static_cast<uint8_t>(first[r] + i);
      t[static_cast<unsigned char>(shifted[r][i])] = static_cast<uint8_t>(first[r] + i);
    }
  }
  // These must be set before the loop below, which fills only empty entries: 8, 9, 10 and 13 so
  // keep their own keys instead of taking those of H, I, J and M. Ctrl+C (3) is filled from 'c',
  // 0x2E.
  t[' '] = 0x39;
  t['\r'] = 0x1C;
  t['\n'] = 0x1C;
  t['\t'] = 0x0F;
  t[8] = 0x0E;
  t[27] = 0x01;
  t[127] = 0x0E;
  // Control characters share the scan code of their letter.
  for (char c = 'a'; c <= 'z'; ++c)
    if (t[static_cast<unsigned char>(c - 'a' + 1)] == 0) t[static_cast<unsigned char>(c - 'a' + 1)] = t[static_cast<unsigned char>(c)];
  return t;
}

constexpr std::array<uint8_t, 128> kScan = make_scan_table();

struct Named {
  std::string_view name;
  Key key;
};

constexpr Named kNames[] = {
    {"F1", {0, scan::F1}},          {"F2", {0, scan::F2}},       {"F3", {0, scan::F3}},         {"F4", {0, scan::F4}},
    {"F5", {0, scan::F5}},          {"F6", {0, scan::F6}},       {"F7", {0, scan::F7}},         {"F8", {0, scan::F8}},
    {"F9", {0, scan::F9}},          {"F10", {0, scan::F10}},     {"Up", {0, scan::Up}},         {"Down", {0, scan::Down}},
    {"Left", {0, scan::Left}},      {"Right", {0, scan::Right}}, {"PgUp", {0, scan::PgUp}},     {"PgDn", {0, scan::PgDn}},
    {"Home", {0, scan::Home}},      {"End", {0, scan::End}},     {"Insert", {0, scan::Insert}}, {"Delete", {0, scan::Delete}},
    {"Enter", kEnter},              {"Esc", kEsc},               {"Space", {' ', 0x39}},        {"Tab", {'\t', 0x0F}},
    {"Backspace", kBackspace},      {"Ctrl+C", kCtrlC},          {"Ctrl+Break", kCtrlBreak},    {"Ctrl+F4", {0, scan::CtrlF4}},
    {"Alt+F10", {0, scan::AltF10}},  {"Shift+F7", {0, scan::ShiftF7}}, {"Shift+F8", {0, scan::ShiftF8}}, {"Shift+F9", {0, scan::ShiftF9}},
};

}  // namespace

// Characters from 128 up lie outside the table and get scan code 0.
Key key_for_char(uint8_t c) { return Key{c, c < 128 ? kScan[c] : uint8_t{0}}; }

Key extended_key(uint8_t scan_code) { return Key{0, scan_code}; }

std::vector<std::string_view> key_names() {
  std::vector<std::string_view> out;
  for (const Named& n : kNames) out.push_back(n.name);
  return out;
}

// Names match exactly, case included; an empty name gives nullopt.
std::optional<Key> key_by_name(std::string_view name) {
  for (const Named& n : kNames)
    if (n.name == name) return n.key;
  if (name.size() == 1 && static_cast<unsigned char>(name[0]) >= 0x20 && static_cast<unsigned char>(name[0]) < 0x7F)
    return key_for_char(static_cast<uint8_t>(name[0]));
  return std::nullopt;
}

}  // namespace kmx
