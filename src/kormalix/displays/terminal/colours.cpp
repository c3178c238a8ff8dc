#include "kormalix/displays/terminal/colours.h"

namespace kmx::terminal {

namespace {

// PC colour numbers (blue = 1, red = 4) to curses colour numbers (red = 1,
// blue = 4); bit 3 (bright) stays.
constexpr short kCursesColour[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

// The colours a model tells apart, foreground and background alike.
unsigned colour_count(ColourModel model) {
  switch (model) {
    case ColourModel::Sixteen: return 16;
    case ColourModel::Eight: return 8;
    case ColourModel::None: break;
  }
  return 0;
}

// The pair of a background and foreground of the model: the background
// times the number of colours plus the foreground with the bits of light
// grey flipped, so that light grey on black (07h) lands on pair 0 and no
// pair lies beyond 127 (or 63).
int pair_of(ColourModel model, unsigned fg, unsigned bg) {
  const unsigned n = colour_count(model);
  if (n == 0) return 0;
  return static_cast<int>((bg % n) * n + ((fg % n) ^ 7));
}

}  // namespace

ColourModel colour_model(int colours, int pairs) {
  if (colours >= 16 && pairs >= 256) return ColourModel::Sixteen;
  if (colours >= 8 && pairs >= 64) return ColourModel::Eight;
  return ColourModel::None;
}

CellStyle cell_style(ColourModel model, uint8_t attr) {
  // Bit 7 is blink, never a colour: the background is one of the eight dark
  // colours, as the window and the screenshots draw it.
  const unsigned fg = attr & 15u, bg = attr >> 4 & 7u;
  CellStyle s;
  s.pair = pair_of(model, fg, bg);
  switch (model) {
    case ColourModel::Sixteen: break;
    case ColourModel::Eight: s.bold = (fg & 8) != 0; break;
    case ColourModel::None:
      s.blank = fg == bg;
      s.reverse = bg != 0;
      s.bold = (fg & 8) != 0;
      break;
  }
  return s;
}

std::vector<PairColours> colour_pairs(ColourModel model) {
  std::vector<PairColours> out;
  const unsigned n = colour_count(model);
  for (unsigned bg = 0; bg < 8 && bg < n; ++bg)
    for (unsigned fg = 0; fg < n; ++fg)
      if (const int pair = pair_of(model, fg, bg); pair != 0) out.push_back({pair, kCursesColour[fg], kCursesColour[bg]});
  return out;
}

}  // namespace kmx::terminal
