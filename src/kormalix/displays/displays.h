// The displays that the host can show the machine on.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kormalix/display.h"

namespace kmx {

struct DisplayOptions {
  std::optional<std::string> keys;  // key script for the headless display
  std::string keys_option = "--keys";  // the option that gave it (--keys-file), for its errors
  bool panel = true;                   // the context panel where there is room (--panel=off: never)
};

// "none" (headless) is always there; the others where they were built.
// Throws std::invalid_argument for a name it does not know or bad options,
// std::runtime_error when the display cannot be opened.
std::unique_ptr<Display> make_display(const std::string& name, const DisplayOptions& options);

// The display to use when none is asked for: the terminal when standard
// output is a terminal of at least 80 x 50 cells, else the window when a
// graphical display is there (DISPLAY or WAYLAND_DISPLAY), else the
// terminal when there is one at all (it tells how large it must be), else
// none (headless).
std::string default_display();

// The names, for --help.
inline constexpr const char* kDisplayNames = "terminal, window, none";

}  // namespace kmx
