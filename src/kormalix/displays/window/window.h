// The window display: the machine's screen in an SDL2 window, keys from the
// window's key events.
#pragma once

#include <memory>

#include "kormalix/display.h"

namespace kmx {

// Throws std::runtime_error when no window can be opened.
std::unique_ptr<Display> make_window_display();

}  // namespace kmx
