// The terminal display's rules that ncurses only carries out: the PC key of
// each key code ncurses gives, and the colour pair and video attributes of
// each PC attribute under each colour model, with the pairs defined at start.
#include <gtest/gtest.h>

#include <curses.h>
#include <term.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "kormalix/displays/terminal/colours.h"
#include "kormalix/displays/terminal/curses_keys.h"
#include "kormalix/displays/terminal/key_sequences.h"

namespace {

using kmx::extended_key;
using kmx::Key;
namespace scan = kmx::scan;
using kmx::terminal::CellStyle;
using kmx::terminal::ColourModel;

// The shifted function keys are numbered by each terminal's own terminfo
// entry: the same code is another key in another terminal.
TEST(CursesKeys, ShiftedFunctionKeysByTheTerminalsEntry) {
  struct Case {
    const char* term;
    int code;
    std::optional<Key> want;
  };
  const Case cases[] = {
      {"xterm-256color", KEY_F(19), extended_key(scan::ShiftF7)},
      {"xterm-256color", KEY_F(21), extended_key(scan::ShiftF9)},
      {"tmux-256color", KEY_F(20), extended_key(scan::ShiftF8)},
      {"linux", KEY_F(17), extended_key(scan::ShiftF7)},
      {"linux", KEY_F(19), extended_key(scan::ShiftF9)},
      {"rxvt-unicode", KEY_F(18), extended_key(scan::ShiftF8)},
      {"linux", KEY_F(16), std::nullopt},  // Shift+F6: no key of the host's or the debugger's
  };
  for (const Case& c : cases) {
    int err = 0;
    ASSERT_EQ(setupterm(c.term, STDOUT_FILENO, &err), OK) << c.term;
    EXPECT_EQ(kmx::terminal::key_for_curses_code(c.code), c.want) << c.term << " F" << c.code - KEY_F0;
    del_curterm(cur_term);
    cur_term = nullptr;
  }
}

TEST(CursesKeys, CodesAsPcKeys) {
  struct Case {
    const char* name;
    int code;
    std::optional<Key> want;
  };
  const Case cases[] = {
      {"F1", KEY_F(1), extended_key(scan::F1)},
      {"F5", KEY_F(5), extended_key(scan::F5)},
      {"F10", KEY_F(10), extended_key(scan::F10)},
      {"F11: no PC key of the debugger's", KEY_F(11), std::nullopt},
      {"F0", KEY_F0, std::nullopt},
      {"Shift+F4 (F16)", KEY_F(16), std::nullopt},
      {"Ctrl+F4 (F28)", KEY_F(28), extended_key(scan::CtrlF4)},
      {"Alt+F10 (F58)", KEY_F(58), extended_key(scan::AltF10)},
      {"Up", KEY_UP, extended_key(scan::Up)},
      {"Down", KEY_DOWN, extended_key(scan::Down)},
      {"Left", KEY_LEFT, extended_key(scan::Left)},
      {"Right", KEY_RIGHT, extended_key(scan::Right)},
      {"Home", KEY_HOME, extended_key(scan::Home)},
      {"keypad 7", KEY_A1, extended_key(scan::Home)},
      {"Find (vt220 Home)", KEY_FIND, extended_key(scan::Home)},
      {"End", KEY_END, extended_key(scan::End)},
      {"keypad 1", KEY_C1, extended_key(scan::End)},
      {"Select (vt220 End)", KEY_SELECT, extended_key(scan::End)},
      {"lower left", KEY_LL, extended_key(scan::End)},
      {"PgUp", KEY_PPAGE, extended_key(scan::PgUp)},
      {"keypad 9", KEY_A3, extended_key(scan::PgUp)},
      {"PgDn", KEY_NPAGE, extended_key(scan::PgDn)},
      {"keypad 3", KEY_C3, extended_key(scan::PgDn)},
      {"Insert", KEY_IC, extended_key(scan::Insert)},
      {"Delete", KEY_DC, extended_key(scan::Delete)},
      {"Backspace", KEY_BACKSPACE, Key{8, 0x0E}},
      {"keypad Enter", KEY_ENTER, Key{'\r', 0x1C}},
      {"Break", KEY_BREAK, kmx::kCtrlBreak},
      {"keypad 5", KEY_B2, std::nullopt},
      {"mouse", KEY_MOUSE, std::nullopt},
      {"resize", KEY_RESIZE, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kmx::terminal::key_for_curses_code(c.code), c.want) << c.name;
}

// The codes the display defines the table's sequences under give the
// sequences' keys, and the codes past the table nothing.
TEST(CursesKeys, SequenceCodesGiveTheTablesKeys) {
  const auto sequences = kmx::terminal::key_sequences();
  ASSERT_GT(KEY_MAX, 0);
  ASSERT_LT(KEY_MAX, kmx::terminal::kFirstSequenceCode);
  for (size_t i = 0; i < sequences.size(); ++i)
    EXPECT_EQ(kmx::terminal::key_for_curses_code(kmx::terminal::kFirstSequenceCode + static_cast<int>(i)), sequences[i].key)
        << std::string(sequences[i].bytes.substr(1));
  EXPECT_EQ(kmx::terminal::key_for_curses_code(kmx::terminal::kFirstSequenceCode + static_cast<int>(sequences.size())), std::nullopt);
  EXPECT_EQ(kmx::terminal::key_for_curses_code(kmx::terminal::kFirstSequenceCode - 1), std::nullopt);
}

TEST(TerminalColours, ModelOfTheTerminal) {
  struct Case {
    int colours, pairs;
    ColourModel want;
  };
  const Case cases[] = {
      {256, 65536, ColourModel::Sixteen}, {16, 256, ColourModel::Sixteen}, {16, 255, ColourModel::Eight}, {256, 64, ColourModel::Eight},
      {8, 64, ColourModel::Eight},        {8, 63, ColourModel::None},      {7, 256, ColourModel::None},   {0, 0, ColourModel::None},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kmx::terminal::colour_model(c.colours, c.pairs), c.want) << c.colours << " colours, " << c.pairs << " pairs";
}

TEST(TerminalColours, StyleOfAnAttribute) {
  struct Case {
    ColourModel model;
    uint8_t attr;
    CellStyle want;  // pair, bold, reverse, blank
  };
  const Case cases[] = {
      // Light grey on black is pair 0, the terminal's default, in each model.
      {ColourModel::Sixteen, 0x07, {0, false, false, false}},
      {ColourModel::Eight, 0x07, {0, false, false, false}},
      {ColourModel::None, 0x07, {0, false, false, false}},
      // 16 colours: background times 16, the foreground's light grey bits flipped.
      {ColourModel::Sixteen, 0x00, {7, false, false, false}},
      {ColourModel::Sixteen, 0x0F, {8, false, false, false}},
      {ColourModel::Sixteen, 0x17, {16, false, false, false}},
      {ColourModel::Sixteen, 0x71, {7 * 16 + 6, false, false, false}},
      // Bit 7 is blink, not a bright background: 9Fh is bright white on blue.
      {ColourModel::Sixteen, 0x9F, {1 * 16 + 8, false, false, false}},
      {ColourModel::Sixteen, 0xFF, {7 * 16 + 8, false, false, false}},
      {ColourModel::Sixteen, 0x78, {127, false, false, false}},  // the last pair
      {ColourModel::Sixteen, 0xF8, {127, false, false, false}},
      // 8 colours: bright foregrounds bold, bright backgrounds dark.
      {ColourModel::Eight, 0x0F, {0, true, false, false}},
      {ColourModel::Eight, 0x1F, {8, true, false, false}},
      {ColourModel::Eight, 0x71, {7 * 8 + 6, false, false, false}},
      {ColourModel::Eight, 0xF9, {7 * 8 + 6, true, false, false}},
      // No colours: a background is reverse video, alike colours show nothing.
      {ColourModel::None, 0x0F, {0, true, false, false}},
      {ColourModel::None, 0x70, {0, false, true, false}},
      {ColourModel::None, 0x1E, {0, true, true, false}},
      {ColourModel::None, 0x00, {0, false, false, true}},
      {ColourModel::None, 0x77, {0, false, true, true}},
      {ColourModel::None, 0xFF, {0, true, true, false}},  // bright white on light grey
      {ColourModel::None, 0x77, {0, false, true, true}},
      {ColourModel::None, 0x80, {0, false, false, true}},  // blinking black on black
  };
  for (const Case& c : cases) {
    const CellStyle got = kmx::terminal::cell_style(c.model, c.attr);
    EXPECT_EQ(got, c.want) << "model " << static_cast<int>(c.model) << ", attribute " << std::hex << int{c.attr} << ": pair " << std::dec
                           << got.pair << " bold " << got.bold << " reverse " << got.reverse << " blank " << got.blank;
  }
}

// The pairs defined at start are the pairs drawn: every attribute's pair is
// either pair 0 (light grey on black) or a defined pair of the attribute's
// own colours (in curses' numbers, where red is 1 and blue 4), within the
// pairs the model asks of the terminal, each defined once.
TEST(TerminalColours, DefinedPairsAreThePairsDrawn) {
  constexpr short kRed = 1, kBlue = 4, kWhite = 7, kBlack = 0;
  const auto curses_colour = [](unsigned pc) {
    // PC: blue 1, green 2, red 4; curses: red 1, green 2, blue 4.
    return static_cast<short>((pc & 8) | (pc & 1) << 2 | (pc & 2) | (pc & 4) >> 2);
  };
  ASSERT_EQ(curses_colour(1), kBlue);
  ASSERT_EQ(curses_colour(4), kRed);
  for (const auto& [model, colours, pairs] : {std::tuple{ColourModel::Sixteen, 16u, 256}, std::tuple{ColourModel::Eight, 8u, 64}}) {
    std::map<int, std::pair<short, short>> defined;
    for (const kmx::terminal::PairColours& p : kmx::terminal::colour_pairs(model)) {
      EXPECT_GT(p.pair, 0);
      EXPECT_LT(p.pair, pairs);
      EXPECT_TRUE(defined.emplace(p.pair, std::pair{p.fg, p.bg}).second) << "pair " << p.pair << " defined twice";
    }
    EXPECT_EQ(defined.size(), size_t{8 * colours - 1});  // backgrounds are dark: bit 7 is blink
    for (unsigned a = 0; a < 256; ++a) {
      const unsigned fg = (a & 15) % colours, bg = (a >> 4 & 7) % colours;
      const int pair = kmx::terminal::cell_style(model, static_cast<uint8_t>(a)).pair;
      const std::pair<short, short> want{curses_colour(fg), curses_colour(bg)};
      if (pair == 0) {
        EXPECT_EQ(want, (std::pair{kWhite, kBlack})) << std::hex << a;
      } else {
        ASSERT_TRUE(defined.contains(pair)) << "attribute " << std::hex << a << " drawn with pair " << std::dec << pair
                                            << ", never defined";
        EXPECT_EQ(defined[pair], want) << "attribute " << std::hex << a;
      }
    }
  }
  EXPECT_TRUE(kmx::terminal::colour_pairs(ColourModel::None).empty());
}

}  // namespace
