// The graphics modes in the terminal: the screen's picture drawn with chafa
// as half and quarter blocks in true colour (or 256, 16 or 8 colours, as the
// terminal has them), or as sixels where the terminal is known to draw them.
// Only the text to send is made here; the display puts it in its place.
#pragma once

#include <string>
#include <vector>

#include "kormalix/screen/screen.h"

namespace kmx::terminal {

struct PrintedPicture {
  int cols = 0, rows = 0;  // the cells the picture covers
  bool sixels = false;
  // Symbols: the text of each row of cells, without line ends. Sixels: one
  // string, drawn from the picture's top left cell.
  std::vector<std::string> row_text;
};

// The picture fitted into a terminal of cols x rows cells that has
// `colours` colours (curses' COLORS); empty where chafa fails. Where the
// locale is not UTF-8 (`utf8` false) the symbols are ASCII only: cells of
// background colour. A block symbol's UTF-8 bytes would show as three
// Latin-1 characters each there, and some of them (90h, 98h, 9Dh) start a
// control string in which the terminal swallows what follows.
PrintedPicture print_picture(const Picture& pic, int cols, int rows, int colours, bool utf8 = true);

}  // namespace kmx::terminal
