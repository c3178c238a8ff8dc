// Screen texts written in the source as UTF-8 with box-drawing characters
// and turned into code page 437 at compile time, so that a table of screen
// lines reads as it looks on the screen and its length is checked.
#pragma once

#include <array>
#include <cstddef>

namespace cp437 {

struct glyph {
  char32_t unicode;
  unsigned char code;
};

inline constexpr glyph box[] = {
    {U'┌', 0xDA}, {U'┐', 0xBF}, {U'└', 0xC0}, {U'┘', 0xD9}, {U'─', 0xC4}, {U'│', 0xB3},
    {U'┬', 0xC2}, {U'┴', 0xC1}, {U'├', 0xC3}, {U'┤', 0xB4}, {U'┼', 0xC5},
};

// Decodes one UTF-8 sequence at s[i]; advances i.
constexpr char32_t next(const char* s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  char32_t c = b & (0x3F >> extra);
  ++i;
  while (extra-- > 0) c = c << 6 | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return c;
}

constexpr unsigned char encode(char32_t c) {
  if (c < 0x80) return static_cast<unsigned char>(c);
  for (const glyph& g : box)
    if (g.unicode == c) return g.code;
  throw "character without a code page 437 code in a screen text";
}

// The number of characters of a UTF-8 screen text.
template <std::size_t N>
constexpr std::size_t length(const char (&s)[N]) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < N - 1; ++n) next(s, i);
  return n;
}

// A screen text of exactly W characters as a zero-terminated CP437 string.
template <std::size_t W, std::size_t N>
constexpr std::array<char, W + 1> line(const char (&s)[N]) {
  if (length(s) != W) throw "screen text of the wrong width";
  std::array<char, W + 1> out{};
  std::size_t i = 0;
  for (std::size_t k = 0; k < W; ++k) out[k] = static_cast<char>(encode(next(s, i)));
  out[W] = 0;
  return out;
}

}  // namespace cp437
