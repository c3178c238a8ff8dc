// The PC's text attributes in a terminal's colours: which colour model the
// terminal allows, and the curses colour pair and video attributes of each
// attribute byte under it. The pairs defined at start and the pairs drawn
// come from the same rule here. No terminal library here: curses colour
// numbers are the standard ones (red 1, blue 4).
#pragma once

#include <cstdint>
#include <vector>

namespace kmx::terminal {

// The 16 x 16 attribute colours as extended colour pairs; 8 colours with
// bold for the bright foregrounds; no colours: reverse video for a
// background, bold for a bright foreground.
enum class ColourModel { Sixteen, Eight, None };

// The richest model that a terminal of `colours` colours and `pairs` colour
// pairs (curses' COLORS and COLOR_PAIRS, once colours are started) can show.
ColourModel colour_model(int colours, int pairs);

// How one attribute byte is drawn.
struct CellStyle {
  int pair = 0;  // pair 0: light grey on black, the terminal's default colours
  bool bold = false;
  bool reverse = false;
  bool blank = false;  // foreground and background alike: no character shows
  friend bool operator==(const CellStyle&, const CellStyle&) = default;
};

CellStyle cell_style(ColourModel model, uint8_t attr);

// A colour pair to define at start, in curses colour numbers.
struct PairColours {
  int pair;
  short fg, bg;
};

// Every pair that cell_style() gives under the model, but pair 0.
std::vector<PairColours> colour_pairs(ColourModel model);

}  // namespace kmx::terminal
