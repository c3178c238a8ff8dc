#include "kormalix/displays/displays.h"

#include <stdexcept>

#include "kormalix/displays/headless/headless.h"

namespace kmx {

std::unique_ptr<Display> make_display(const std::string& name, const DisplayOptions& options) {
  if (name == "none") return make_headless_display(options.keys.value_or(""));
  throw std::invalid_argument("unknown display '" + name + "' (known: " + display_names() + ")");
}

std::string default_display() { return "none"; }

std::string display_names() { return "none"; }

}  // namespace kmx
