// The displays that the host can show the machine on.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kormalix/display.h"

namespace kmx {

struct DisplayOptions {
  std::optional<std::string> keys;  // key script for the headless display
};

// "none" (headless) is always there; the others where they were built.
// Throws std::invalid_argument for a name it does not know or bad options,
// std::runtime_error when the display cannot be opened.
std::unique_ptr<Display> make_display(const std::string& name, const DisplayOptions& options);

// The display to use when none is asked for: the terminal when standard
// output is one, else none.
std::string default_display();

// The names, for --help.
std::string display_names();

}  // namespace kmx
