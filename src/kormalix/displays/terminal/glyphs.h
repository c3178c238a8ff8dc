// Code page 437 where the terminal's locale is not UTF-8: the line drawing
// from the terminal's alternate character set (double lines become single
// ones), shades and blocks as its checker board and block, accented letters
// without their accents, and '?' for the rest. In a UTF-8 locale the
// display draws cp437_to_unicode() instead. No terminal library here: the
// display maps the glyphs to its ACS_* characters.
#pragma once

#include <cstdint>

namespace kmx::terminal {

// The alternate character set's glyphs, named as curses names them.
enum class Glyph : uint8_t {
  Letter,    // no line drawing: the letter of the fallback
  VLine,     // │
  HLine,     // ─
  ULCorner,  // ┌
  URCorner,  // ┐
  LLCorner,  // └
  LRCorner,  // ┘
  LTee,      // ├
  RTee,      // ┤
  TTee,      // ┬
  BTee,      // ┴
  Plus,      // ┼
  Board,     // ▒ checker board
  Block,     // █
};

struct Fallback {
  Glyph glyph = Glyph::Letter;
  char letter = '?';  // with Glyph::Letter
};

Fallback fallback_glyph(uint8_t c);

}  // namespace kmx::terminal
