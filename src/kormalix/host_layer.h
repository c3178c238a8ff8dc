// What the host draws beside and over the debugger's screen: its context
// panel, its command line and the answers of its commands. The debugger's
// cells in the machine are never written for them: each display draws
// these lines on its own, beside the 80 columns (the panel), over the
// bottom rows (the command line) or in place of everything (a page).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kmx {

// A run of text in one of the PC's attributes (colours.h: background high
// nibble, foreground low). The text is UTF-8; each code point takes one
// column, a control character shows as a blank.
struct HostSpan {
  std::string text;
  uint8_t attr = 0x07;
  bool operator==(const HostSpan&) const = default;
};
using HostLine = std::vector<HostSpan>;

// The attributes the host's lines use, so that every display and every
// test names them alike.
inline constexpr uint8_t kHostPlain = 0x07;     // light grey on black
inline constexpr uint8_t kHostTitle = 0x1F;     // a section's title: white on blue
inline constexpr uint8_t kHostMark = 0x0E;      // the current line, a value that changed: yellow
inline constexpr uint8_t kHostDim = 0x08;       // source lines, addresses: dark grey
inline constexpr uint8_t kHostPrompt = 0x70;    // the command line: black on light grey
inline constexpr uint8_t kHostError = 0x0C;     // an answer that is an error: light red

// The plain text of a line, its spans joined.
inline std::string line_text(const HostLine& l) {
  std::string s;
  for (const HostSpan& sp : l) s += sp.text;
  return s;
}

}  // namespace kmx
