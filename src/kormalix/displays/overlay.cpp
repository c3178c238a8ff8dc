/*
 * Lays the host's lines out as a grid of optional cells and draws that grid over a text picture.
 * lay_out_overlay() decodes each span with utf8_code_points() and leaves a cell empty where the
 * debugger's screen shows through. paint_overlay() indexes the same row by row grid, so it must
 * have been laid out for the current number of rows.
 */
#include "kormalix/displays/overlay.h"

#include "kormalix/displays/key_input.h"
#include "kormalix/machine_memory.h"
#include "kormalix/screen/cp437.h"
#include "kormalix/screen/screen.h"

namespace kmx {

bool overlay_shows(const VideoState& v) { return v.mode != kMode13h && v.mode != kModeVesa110h; }

std::vector<char32_t> utf8_code_points(const std::string& s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the length, 0 for a stray continuation byte. C3h A9h is two
    // bytes: 3 << 6 | 29h is E9h.
    const size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      ok = (cb & 0xC0) == 0x80;
      c = c << 6 | (cb & 0x3F);
    }
    if (!ok) {
      out.push_back(U'\uFFFD');
      // Skipping a single byte lets a good character right after a broken sequence still be read.
      ++i;
      continue;
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

std::vector<std::optional<OverlayCell>> lay_out_overlay(const std::vector<HostLine>& host_lines, bool page, unsigned rows) {
  std::vector<std::optional<OverlayCell>> cells(size_t{kTextCols} * rows);
  if (host_lines.empty() || rows == 0) return cells;
  if (page)
    for (auto& c : cells) c = OverlayCell{};
  const size_t shown = std::min<size_t>(host_lines.size(), rows);
  // With 25 rows, 2 lines land on rows 23 and 24; of 30 lines the first 5 are dropped, whereas a
  // page drops the last 5.
  const size_t first_row = page ? 0 : rows - shown;
  const size_t first_line = page ? 0 : host_lines.size() - shown;
  for (size_t i = 0; i < shown; ++i) {
    unsigned x = 0;
    for (const HostSpan& sp : host_lines[first_line + i])
      for (const char32_t ch : utf8_code_points(sp.text)) {
        // This leaves only the current span, but x stays at 80, so later spans of the line add
        // nothing.
        if (x >= kTextCols) break;
        cells[(first_row + i) * kTextCols + x++] = OverlayCell{ch < 0x20 || ch == 0x7F ? U' ' : ch, sp.attr};
      }
  }
  return cells;
}

void paint_overlay(Picture& pic, const MachineMemory& m, const std::vector<std::optional<OverlayCell>>& cells) {
  const VideoState& v = m.video();
  const unsigned rows = text_rows(v);
  if (!overlay_shows(v) || pic.width != kTextCols * 8 || rows == 0 || cells.size() != size_t{kTextCols} * rows) return;
  if (pic.height != rows * (v.char_height == 16 ? 16u : 8u)) return;
  for (unsigned y = 0; y < rows; ++y)
    for (unsigned x = 0; x < kTextCols; ++x) {
      const auto& c = cells[size_t{y} * kTextCols + x];
      if (!c) continue;
      const uint8_t code = c->ch < 0x80 ? static_cast<uint8_t>(c->ch) : unicode_to_cp437(c->ch).value_or('?');
      draw_cell(pic, v, x, y, code, c->attr);
    }
}

}  // namespace kmx
