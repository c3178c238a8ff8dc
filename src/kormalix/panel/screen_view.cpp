/*
 * Converts between pixels and text cells. picture_lines averages the pixels under each cell, then
 * takes its colour from nearest_text_colour and its block from shade. terminal_lines needs no
 * pixels and reads the characters from the machine's text screen. panel_picture goes the other way
 * and paints finished lines into pixels with an 8 x 8 font, using the same 16 colours of text_rgb.
 */
#include "kormalix/panel/screen_view.h"

#include <algorithm>

#include "kormalix/displays/key_input.h"
#include "kormalix/machine_memory.h"
#include "kormalix/panel/text.h"
#include "kormalix/screen/cp437.h"
#include "machine/machine.h"

namespace kmx::panel {

namespace {

int component(uint32_t rgb, int shift) { return static_cast<int>(rgb >> shift & 0xFF); }

std::string utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

}  // namespace

char32_t shade(uint32_t rgb) {
  static constexpr char32_t kShades[] = {U'\u2591', U'\u2592', U'\u2593', U'\u2588'};
  // The weights add up to 1000, so luma stays within 0 to 255 and the index below within 0 to 3.
  // Grey 0x808080 has luma 128, and 128 * 4 / 256 = 2 picks the dark shade.
  const int luma = (299 * component(rgb, 16) + 587 * component(rgb, 8) + 114 * component(rgb, 0)) / 1000;
  return kShades[std::min(3, luma * 4 / 256)];
}

uint8_t nearest_text_colour(uint32_t rgb) {
  uint8_t best = 0;
  long best_d = -1;
  for (uint8_t i = 0; i < 16; ++i) {
    long d = 0;
    for (const int shift : {16, 8, 0}) {
      const long c = component(rgb, shift) - component(text_rgb(i), shift);
      d += c * c;
    }
    // A negative best_d means that no colour has been measured yet. The strict comparison leaves a
    // tie with the lower colour number.
    if (best_d < 0 || d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return best;
}

std::vector<HostLine> picture_lines(const Picture& pic, int cols, int rows) {
  std::vector<HostLine> out;
  if (pic.width == 0 || pic.height == 0 || cols <= 0 || rows <= 0) return out;
  for (int cy = 0; cy < rows; ++cy) {
    HostLine line;
    const unsigned y0 = static_cast<unsigned>(cy) * pic.height / static_cast<unsigned>(rows);
    // Each cell covers at least one pixel row, even when the picture has fewer rows than the grid.
    // With height 200 and 25 rows, cell row 3 covers 24 to 31; with height 10, cell row 1 would
    // run from 0 to 0 and is widened to take row 0.
    const unsigned y1 = std::max(y0 + 1, static_cast<unsigned>(cy + 1) * pic.height / static_cast<unsigned>(rows));
    for (int cx = 0; cx < cols; ++cx) {
      const unsigned x0 = static_cast<unsigned>(cx) * pic.width / static_cast<unsigned>(cols);
      const unsigned x1 = std::max(x0 + 1, static_cast<unsigned>(cx + 1) * pic.width / static_cast<unsigned>(cols));
      unsigned long sum[3] = {0, 0, 0}, n = 0;
      for (unsigned y = y0; y < y1 && y < pic.height; ++y)
        for (unsigned x = x0; x < x1 && x < pic.width; ++x) {
          const uint32_t p = pic.pixels[static_cast<size_t>(y) * pic.width + x];
          sum[0] += p >> 16 & 0xFF;
          sum[1] += p >> 8 & 0xFF;
          sum[2] += p & 0xFF;
          ++n;
        }
      const uint32_t avg = n == 0 ? 0 : static_cast<uint32_t>(sum[0] / n << 16 | sum[1] / n << 8 | sum[2] / n);
      const uint8_t colour = nearest_text_colour(avg);
      // The blank depends on the nearest colour being 0, so a very dark average also becomes a
      // blank, not a light shade.
      const std::string cell = colour == 0 ? std::string(" ") : utf8(shade(avg));
      // Neighbours of one colour share a span. The colour serves as the whole attribute, which
      // leaves the background nibble 0.
      if (!line.empty() && line.back().attr == colour)
        line.back().text += cell;
      else
        line.push_back({cell, colour});
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<HostLine> terminal_lines(const MachineMemory& m, int rows, size_t width) {
  const unsigned shown = text_rows(m.video());
  const auto blank_from = [&](unsigned y) {  // the row's length, trailing blanks cut
    unsigned n = kTextCols;
    while (n > 0 && (m.text_char(n - 1, y) == ' ' || m.text_char(n - 1, y) == 0)) --n;
    return n;
  };
  // The last row written, then only the rows shown are made text.
  unsigned last = shown;
  while (last > 0 && blank_from(last - 1) == 0) --last;
  // Counts back from the last row that is not blank: with 20 rows up to there and `rows` 5, rows
  // 15 to 19 are shown. Blank rows in between stay as empty lines.
  const unsigned first = last > static_cast<unsigned>(std::max(rows, 0)) ? last - static_cast<unsigned>(rows) : 0;
  std::vector<HostLine> out;
  for (unsigned y = first; y < last; ++y) {
    std::string l;
    const unsigned n = std::min<unsigned>(blank_from(y), static_cast<unsigned>(std::min<size_t>(width, kTextCols)));
    for (unsigned x = 0; x < n; ++x) {
      const uint8_t c = m.text_char(x, y);
      // Character 0 shows as a blank, so it keeps its column when text follows it.
      if (c == 0 || (c >= 0x20 && c < 0x7F))
        l += c == 0 ? ' ' : static_cast<char>(c);
      else
        append_utf8(l, cp437_to_unicode(c));
    }
    out.push_back({{std::move(l), kHostPlain}});
  }
  return out;
}

Picture panel_picture(const std::vector<HostLine>& lines, int cols, int rows, std::span<const uint8_t> font) {
  Picture pic{static_cast<unsigned>(std::max(cols, 0)) * 8, static_cast<unsigned>(std::max(rows, 0)) * 8, {}};
  pic.pixels.assign(size_t{pic.width} * pic.height, text_rgb(kHostPlain >> 4 & 7));
  // 256 glyphs of 8 bytes are needed for the index below; with a shorter font the picture stays
  // plain background.
  if (font.size() < 256 * 8) return pic;
  for (int y = 0; y < rows && static_cast<size_t>(y) < lines.size(); ++y) {
    int x = 0;
    for (const HostSpan& sp : lines[static_cast<size_t>(y)])
      for (const char32_t c : code_points(sp.text)) {
        // This leaves only the current span. x is kept across the spans of a line, so the later
        // ones stop here at once, and no pixel is written past the row.
        if (x >= cols) break;
        const uint8_t glyph = c < 0x20 ? ' ' : unicode_to_cp437(c).value_or('?');
        const uint32_t fg = text_rgb(sp.attr & 15), bg = text_rgb(sp.attr >> 4 & 7);
        for (unsigned py = 0; py < 8; ++py) {
          const uint8_t bits = font[glyph * 8u + py];
          uint32_t* out = &pic.pixels[(size_t{static_cast<unsigned>(y)} * 8 + py) * pic.width + static_cast<unsigned>(x) * 8];
          // The highest bit of a glyph byte is the leftmost pixel.
          for (unsigned px = 0; px < 8; ++px) out[px] = (bits & (0x80 >> px)) ? fg : bg;
        }
        ++x;
      }
  }
  return pic;
}

}  // namespace kmx::panel
