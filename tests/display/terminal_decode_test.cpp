// The terminal display's pieces that need no terminal: the key sequences of
// common terminals decoded from plain bytes, and code page 437's line
// drawing and the pictures where the locale is not UTF-8.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kormalix/displays/terminal/glyphs.h"
#include "kormalix/displays/terminal/key_sequences.h"
#include "kormalix/displays/terminal/picture.h"
#include "kormalix/screen/cp437.h"

namespace {

using kmx::Key;
using kmx::extended_key;
using kmx::key_for_char;
namespace scan = kmx::scan;
using kmx::terminal::Glyph;

constexpr Key kEsc{27, 0x01};

// The keys of bytes that arrive together, as ncurses passes on what it did
// not match, once the Esc fallback's wait is over.
std::vector<Key> decode(std::string_view bytes) {
  kmx::terminal::KeyDecoder d;
  std::vector<Key> out;
  for (const char b : bytes) d.character(static_cast<unsigned char>(b), 0, out);
  d.flush(0, out);
  d.flush(kmx::EscFallback::kWaitMs, out);
  return out;
}

struct DecodeCase {
  const char* name;
  std::string_view bytes;
  std::vector<Key> want;
};

TEST(TerminalKeyDecoder, SequencesOfCommonTerminals) {
  const DecodeCase cases[] = {
      // xterm.
      {"xterm F1", "\033OP", {extended_key(scan::F1)}},
      {"xterm F4", "\033OS", {extended_key(scan::F4)}},
      {"xterm F10", "\033[21~", {extended_key(scan::F10)}},
      {"xterm Ctrl+F4", "\033[1;5S", {extended_key(scan::CtrlF4)}},
      {"xterm Alt+F10", "\033[21;3~", {extended_key(scan::AltF10)}},
      {"xterm Shift+F7", "\033[18;2~", {extended_key(scan::ShiftF7)}},
      {"rxvt Shift+F9 (F19)", "\033[33~", {extended_key(scan::ShiftF9)}},
      {"xterm Up, normal mode", "\033[A", {extended_key(scan::Up)}},
      {"xterm Left, application mode", "\033OD", {extended_key(scan::Left)}},
      {"xterm Home", "\033[H", {extended_key(scan::Home)}},
      {"xterm End, application mode", "\033OF", {extended_key(scan::End)}},
      // rxvt and vt220.
      {"rxvt F1", "\033[11~", {extended_key(scan::F1)}},
      {"rxvt F5", "\033[15~", {extended_key(scan::F5)}},
      {"rxvt Home", "\033[7~", {extended_key(scan::Home)}},
      {"rxvt End", "\033[8~", {extended_key(scan::End)}},
      // The Linux console.
      {"linux F1", "\033[[A", {extended_key(scan::F1)}},
      {"linux F5", "\033[[E", {extended_key(scan::F5)}},
      {"linux Home", "\033[1~", {extended_key(scan::Home)}},
      // screen and tmux.
      {"tmux End", "\033[4~", {extended_key(scan::End)}},
      {"tmux PgUp", "\033[5~", {extended_key(scan::PgUp)}},
      {"tmux PgDn", "\033[6~", {extended_key(scan::PgDn)}},
      {"tmux Insert", "\033[2~", {extended_key(scan::Insert)}},
      {"tmux Delete", "\033[3~", {extended_key(scan::Delete)}},
      // Several at once, and text around them.
      {"two in a row", "\033[A\033OB", {extended_key(scan::Up), extended_key(scan::Down)}},
      {"text around a key", "a\033[Cb", {key_for_char('a'), extended_key(scan::Right), key_for_char('b')}},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(decode(c.bytes), c.want) << c.name;
}

TEST(TerminalKeyDecoder, UnknownSequencesAreDropped) {
  const DecodeCase cases[] = {
      {"unknown CSI, text after it", "\033[99~z", {key_for_char('z')}},
      {"unknown SS3", "\033Ox", {}},
      {"parameters and intermediates", "\033[1;2;3 q", {}},
      {"unknown linux-console form", "\033[[Z", {}},
      {"cut short at the end of the input", "\033[1", {}},
      {"overlong", "\033[11111111111111111111111111111111~y", {key_for_char('y')}},
      {"unknown, then a known one", "\033[200~\033[B", {extended_key(scan::Down)}},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(decode(c.bytes), c.want) << c.name;
}

TEST(TerminalKeyDecoder, EscFallbacks) {
  const DecodeCase cases[] = {
      {"Esc 1 is F1", "\0331", {extended_key(scan::F1)}},
      {"Esc 9 is F9", "\0339", {extended_key(scan::F9)}},
      {"Esc 0 is F10", "\0330", {extended_key(scan::F10)}},
      {"Esc Esc is one Esc", "\033\033", {kEsc}},
      {"Esc x is both", "\033x", {kEsc, key_for_char('x')}},
      {"a lone Esc after the wait", "\033", {kEsc}},
      {"Esc Esc, then a sequence", "\033\033[A", {kEsc, extended_key(scan::Up)}},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(decode(c.bytes), c.want) << c.name;
}

TEST(TerminalKeyDecoder, LoneEscWaitsForTheFallback) {
  kmx::terminal::KeyDecoder d;
  std::vector<Key> out;
  d.character(27, 0, out);
  d.flush(0, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(d.wait_ms(0), kmx::EscFallback::kWaitMs);
  // The digit comes with the next read, at a person's pace.
  d.character('7', 300, out);
  d.flush(300, out);
  EXPECT_EQ(out, std::vector<Key>{extended_key(scan::F7)});
}

TEST(TerminalKeyDecoder, KeysTheTerminalLibraryMatched) {
  kmx::terminal::KeyDecoder d;
  std::vector<Key> out;
  // Esc, then a key ncurses matched from terminfo: both, as Esc x is.
  d.character(27, 0, out);
  d.key(extended_key(scan::Up), 0, out);
  // A sequence cut short by a matched key: the sequence goes, the key stays.
  d.character(27, 0, out);
  d.character('[', 0, out);
  d.key(extended_key(scan::F2), 0, out);
  d.flush(0, out);
  EXPECT_EQ(out, (std::vector<Key>{kEsc, extended_key(scan::Up), extended_key(scan::F2)}));
}

TEST(TerminalKeyDecoder, CharactersAsPcKeys) {
  kmx::terminal::KeyDecoder d;
  std::vector<Key> out;
  for (const char32_t c : {U'\r', U'\n', U'\x7F', U'\x03', U'\u00E9', U'\u20AC', U'\u0080', U'\u009B', U'q'}) d.character(c, 0, out);
  d.flush(0, out);
  // Enter twice, Backspace, Ctrl+C, é as its code page 437 code, € and the
  // C1 controls U+0080 and U+009B (which code page 437 lacks) dropped.
  EXPECT_EQ(out, (std::vector<Key>{{'\r', 0x1C}, {'\r', 0x1C}, {8, 0x0E}, kmx::kCtrlC, {0x82, 0}, key_for_char('q')}));
}

// Every sequence of the table reaches its key through the decoder: none is
// cut short by the rule that ends a sequence.
TEST(TerminalKeyDecoder, EveryTableSequenceDecodes) {
  for (const kmx::terminal::KeySequence& s : kmx::terminal::key_sequences()) {
    EXPECT_EQ(decode(s.bytes), std::vector<Key>{s.key}) << std::string(s.bytes.substr(1));
    EXPECT_EQ(kmx::terminal::key_for_sequence(s.bytes), s.key);
  }
}

// What each glyph looks like in a single line font, in the order of Glyph
// (Letter first).
char32_t single_line(Glyph g) {
  constexpr std::u32string_view kLooks = U"?│─┌┐└┘├┤┬┴┼▒█";
  return kLooks.at(static_cast<size_t>(g));
}

// Codes B3h to DAh where the locale is not UTF-8: each is the line drawing
// glyph of its own shape, double lines drawn single.
TEST(TerminalGlyphs, LineDrawingFallbackOfEveryCode) {
  // The glyphs of B3h to DAh as code page 437 draws them, and as a single
  // line terminal must draw them.
  const std::u32string drawn = U"│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌";
  const std::u32string single = U"│┤┤┤┐┐┤│┐┘┘┘┐└┴┬├─┼├├└┌┴┬├─┼┴┴┬┬└└┌┌┼┼┘┌";
  ASSERT_EQ(drawn.size(), 0xDAu - 0xB3u + 1);
  ASSERT_EQ(single.size(), drawn.size());
  for (unsigned c = 0xB3; c <= 0xDA; ++c) {
    const auto code = static_cast<uint8_t>(c);
    ASSERT_EQ(kmx::cp437_to_unicode(code), drawn[c - 0xB3]) << std::hex << c;
    const kmx::terminal::Fallback f = kmx::terminal::fallback_glyph(code);
    EXPECT_EQ(single_line(f.glyph), single[c - 0xB3]) << "code " << std::hex << std::uppercase << c;
  }
}

TEST(TerminalGlyphs, OtherFallbacks) {
  struct Case {
    uint8_t code;
    Glyph glyph;
    char letter;
  };
  const Case cases[] = {
      {'A', Glyph::Letter, 'A'},     {'~', Glyph::Letter, '~'},     {0x01, Glyph::Letter, '?'},
      {0x7F, Glyph::Letter, '?'},    {0x80, Glyph::Letter, 'C'},    {0x82, Glyph::Letter, 'e'},
      {0x9A, Glyph::Letter, 'U'},    {0x9B, Glyph::Letter, 'c'},    {0x9C, Glyph::Letter, '?'},
      {0xA5, Glyph::Letter, 'N'},    {0xA6, Glyph::Letter, '?'},    {0xB0, Glyph::Board, '?'},
      {0xB2, Glyph::Board, '?'},     {0xDB, Glyph::Block, '?'},     {0xDF, Glyph::Block, '?'},
      {0xE0, Glyph::Letter, '?'},    {0xFF, Glyph::Letter, '?'},
  };
  for (const Case& c : cases) {
    const kmx::terminal::Fallback f = kmx::terminal::fallback_glyph(c.code);
    EXPECT_EQ(f.glyph, c.glyph) << std::hex << int{c.code};
    EXPECT_EQ(f.letter, c.letter) << std::hex << int{c.code};
  }
}

}  // namespace

namespace {

// Whether any byte of the picture's rows lies outside ASCII.
bool has_non_ascii(const kmx::terminal::PrintedPicture& p) {
  for (const std::string& row : p.row_text)
    for (const char c : row)
      if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

}  // namespace

// The SGR colour parameters of the picture's rows: "38;5;N" and "48;5;N"
// for indexed colours beyond 16 are counted as 256, others as themselves.
std::set<int> sgr_colours(const kmx::terminal::PrintedPicture& p) {
  std::set<int> out;
  for (const std::string& row : p.row_text)
    for (size_t at = row.find("\x1b["); at != std::string::npos; at = row.find("\x1b[", at + 1)) {
      const size_t end = row.find_first_not_of("0123456789;", at + 2);
      if (end == std::string::npos || row[end] != 'm') continue;
      std::vector<int> params;
      std::istringstream in(row.substr(at + 2, end - at - 2));
      for (std::string n; std::getline(in, n, ';');) params.push_back(n.empty() ? 0 : std::stoi(n));
      for (size_t i = 0; i < params.size(); ++i) {
        if ((params[i] == 38 || params[i] == 48) && i + 1 < params.size()) {
          out.insert(256);
          i += params[i + 1] == 5 ? 2 : 4;
        } else {
          out.insert(params[i]);
        }
      }
    }
  return out;
}

// A picture of the bright colours in a terminal of 8, exactly 16, or 256
// colours: 8 draws with the dark ones, 16 with the bright ones too (90-97,
// 100-107), 256 with indexed colours.
TEST(TerminalPictureText, ColoursAsTheTerminalHasThem) {
  ASSERT_EQ(setenv("TERM", "xterm-256color", 1), 0);
  ASSERT_EQ(unsetenv("COLORTERM"), 0);
  kmx::Picture pic{320, 200, std::vector<uint32_t>(320 * 200)};
  const uint32_t bright[] = {0xFF5555, 0x55FF55, 0x5555FF, 0xFFFF55, 0xFF55FF, 0x55FFFF, 0xFFFFFF, 0x555555};
  for (unsigned y = 0; y < 200; ++y)
    for (unsigned x = 0; x < 320; ++x) pic.pixels[y * 320 + x] = bright[(x / 40 + y / 50) % 8];
  const auto bright_used = [](const std::set<int>& s) {
    return std::any_of(s.begin(), s.end(), [](int p) { return (p >= 90 && p <= 97) || (p >= 100 && p <= 107); });
  };
  const std::set<int> eight = sgr_colours(kmx::terminal::print_picture(pic, 80, 50, 8, true));
  const std::set<int> sixteen = sgr_colours(kmx::terminal::print_picture(pic, 80, 50, 16, true));
  const std::set<int> many = sgr_colours(kmx::terminal::print_picture(pic, 80, 50, 256, true));
  EXPECT_FALSE(bright_used(eight));
  EXPECT_FALSE(eight.contains(256));
  EXPECT_TRUE(bright_used(sixteen));
  EXPECT_FALSE(sixteen.contains(256));
  EXPECT_TRUE(many.contains(256));
}

// Pictures in a locale without UTF-8 use only ASCII (cells of background
// colour); with UTF-8 they use the block symbols.
TEST(TerminalPictureText, AsciiOnlyWhereTheLocaleIsNotUtf8) {
  ASSERT_EQ(setenv("TERM", "xterm-256color", 1), 0);
  ASSERT_EQ(unsetenv("COLORTERM"), 0);
  kmx::Picture pic{320, 200, std::vector<uint32_t>(320 * 200)};
  for (unsigned y = 0; y < 200; ++y)
    for (unsigned x = 0; x < 320; ++x) pic.pixels[y * 320 + x] = ((x / 7) % 2 != 0 ? 0xFF0000u : 0x0000FFu) ^ (y % 3 == 0 ? 0x00FF00u : 0);
  for (const int colours : {8, 16, 256}) {
    const auto plain = kmx::terminal::print_picture(pic, 80, 50, colours, false);
    ASSERT_FALSE(plain.row_text.empty()) << colours;
    EXPECT_FALSE(plain.sixels);
    EXPECT_FALSE(has_non_ascii(plain)) << colours << " colours: " << plain.row_text[0];
    EXPECT_TRUE(has_non_ascii(kmx::terminal::print_picture(pic, 80, 50, colours, true))) << colours;
  }
}
