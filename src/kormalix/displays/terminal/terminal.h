// The terminal display: the machine's screen in the terminal the host runs
// in, through ncurses; keys from the same terminal.
#pragma once

#include <memory>

#include "kormalix/display.h"

namespace kmx {

// Throws std::runtime_error when there is no terminal to use.
std::unique_ptr<Display> make_terminal_display();

}  // namespace kmx
