// The terminal display: the machine's screen in the terminal the host runs
// in, through ncurses; keys from the same terminal.
#pragma once

#include <memory>

#include "kormalix/display.h"

namespace kmx {

// Throws std::runtime_error when there is no terminal to use. With
// `panel`, the context panel is drawn beside the screen where the terminal
// has room for it (terminal_panel_size).
std::unique_ptr<Display> make_terminal_display(bool panel = true);

// The room for the panel in a terminal of `cols` x `lines`: the columns
// right of the debugger's 80 and its 50 rows, when there are at least
// kPanelMinColumns of them and the 50 rows; else none.
inline constexpr int kPanelMinColumns = 40;
Display::Size terminal_panel_size(int cols, int lines);

}  // namespace kmx
