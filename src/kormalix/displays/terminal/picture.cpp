/*
 * Fits a picture into a grid of terminal cells and has chafa turn its pixels into text for the
 * terminal. The environment decides between sixels and symbols, and that choice settles the canvas
 * configuration. The pixels are then repacked as RGBA, drawn on the canvas and printed, and symbol
 * output is cut into rows. Each chafa object has an owner that releases it, so a failed step can
 * simply return.
 */
#include "kormalix/displays/terminal/picture.h"

#include <chafa.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

extern char** environ;

namespace kmx::terminal {

namespace {

template <typename T, void (*Free)(T*)>
struct Unref {
  void operator()(T* p) const { Free(p); }
};

using TermInfo = std::unique_ptr<ChafaTermInfo, Unref<ChafaTermInfo, chafa_term_info_unref>>;
using CanvasConfig = std::unique_ptr<ChafaCanvasConfig, Unref<ChafaCanvasConfig, chafa_canvas_config_unref>>;
using SymbolMap = std::unique_ptr<ChafaSymbolMap, Unref<ChafaSymbolMap, chafa_symbol_map_unref>>;
using Canvas = std::unique_ptr<ChafaCanvas, Unref<ChafaCanvas, chafa_canvas_unref>>;

// g_string_free returns a value, so this wrapper gives it the void signature that Unref takes;
// TRUE frees the characters along with the GString.
void free_string(GString* s) { g_string_free(s, TRUE); }
using Printed = std::unique_ptr<GString, Unref<GString, free_string>>;

}  // namespace

PrintedPicture print_picture(const Picture& pic, int cols, int rows, int colours, bool utf8) {
  PrintedPicture out;
  const TermInfo info(chafa_term_db_detect(chafa_term_db_get_default(), environ));
  if (!info) return out;
  const char* colorterm = std::getenv("COLORTERM");
  const bool truecolour = colorterm != nullptr && (std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0);
  // Sixels only where the terminal is known to draw them, and never through
  // a multiplexer, which would not pass them on.
  out.sixels =
      chafa_term_info_have_seq(info.get(), CHAFA_TERM_SEQ_BEGIN_SIXELS) && std::getenv("TMUX") == nullptr && std::getenv("STY") == nullptr;

  gint w = cols, h = rows;
  // w and h go in as the space available and come back as the fitted size. The 0.5 takes a cell as
  // half as wide as it is high: 320 x 200 pixels in 100 x 25 cells become 80 x 25.
  chafa_calc_canvas_geometry(static_cast<gint>(pic.width), static_cast<gint>(pic.height), &w, &h, 0.5f, TRUE, FALSE);
  w = std::max(w, 1);
  h = std::max(h, 1);

  const CanvasConfig config(chafa_canvas_config_new());
  if (!config) return out;
  chafa_canvas_config_set_geometry(config.get(), w, h);
  SymbolMap symbols;
  if (out.sixels) {
    chafa_canvas_config_set_pixel_mode(config.get(), CHAFA_PIXEL_MODE_SIXELS);
    chafa_canvas_config_set_canvas_mode(config.get(), CHAFA_CANVAS_MODE_TRUECOLOR);
  } else {
    chafa_canvas_config_set_pixel_mode(config.get(), CHAFA_PIXEL_MODE_SYMBOLS);
    ChafaCanvasMode mode = CHAFA_CANVAS_MODE_INDEXED_8;
    // COLORTERM outranks the colour count; without it a count between the steps falls to the lower
    // one, so 88 colours use the 16 colour mode.
    if (truecolour)
      mode = CHAFA_CANVAS_MODE_TRUECOLOR;
    else if (colours >= 256)
      mode = CHAFA_CANVAS_MODE_INDEXED_240;
    else if (colours >= 16)
      mode = CHAFA_CANVAS_MODE_INDEXED_16;
    chafa_canvas_config_set_canvas_mode(config.get(), mode);
    symbols.reset(chafa_symbol_map_new());
    if (!symbols) return out;
    const ChafaSymbolTags tags =
        utf8 ? static_cast<ChafaSymbolTags>(CHAFA_SYMBOL_TAG_SPACE | CHAFA_SYMBOL_TAG_SOLID | CHAFA_SYMBOL_TAG_HALF | CHAFA_SYMBOL_TAG_QUAD)
             : CHAFA_SYMBOL_TAG_SPACE;
    chafa_symbol_map_add_by_tags(symbols.get(), tags);
    chafa_canvas_config_set_symbol_map(config.get(), symbols.get());
  }
  const Canvas canvas(chafa_canvas_new(config.get()));
  if (!canvas) return out;

  // The buffer is sized from width and height but filled by pixels.size(), so pixels must not hold
  // more than width * height entries. A pixel 0xFF8000 becomes the bytes FF 80 00 FF, the last
  // being full opacity.
  std::vector<uint8_t> rgba(size_t{pic.width} * pic.height * 4);
  for (size_t i = 0; i < pic.pixels.size(); ++i) {
    rgba[i * 4 + 0] = static_cast<uint8_t>(pic.pixels[i] >> 16);
    rgba[i * 4 + 1] = static_cast<uint8_t>(pic.pixels[i] >> 8);
    rgba[i * 4 + 2] = static_cast<uint8_t>(pic.pixels[i]);
    rgba[i * 4 + 3] = 0xFF;
  }
  chafa_canvas_draw_all_pixels(canvas.get(), CHAFA_PIXEL_RGBA8_UNASSOCIATED, rgba.data(), static_cast<gint>(pic.width),
                               static_cast<gint>(pic.height), static_cast<gint>(pic.width * 4));
  const Printed printed(chafa_canvas_print(canvas.get(), info.get()));
  if (!printed) return out;

  // Set only once printing has succeeded: an earlier return leaves the size 0 x 0 and row_text
  // empty, though sixels may already be true.
  out.cols = w;
  out.rows = h;
  const std::string_view text(printed->str, printed->len);
  if (out.sixels) {
    out.row_text.emplace_back(text);
    return out;
  }
  // Each row on its own, so that the display puts each in its place and
  // nothing depends on how the terminal treats a newline.
  size_t at = 0;
  // With h = 2, "a\nb\n" gives "a" and "b"; the row limit keeps the final newline from adding an
  // empty third row.
  for (int row = 0; at <= text.size() && row < h; ++row) {
    const size_t nl = text.find('\n', at);
    out.row_text.emplace_back(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return out;
}

}  // namespace kmx::terminal
