#include "kormalix/displays/displays.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "kormalix/displays/headless/headless.h"
#include "kormalix/displays/terminal/terminal.h"
#include "kormalix/displays/window/window.h"
#include "machine/machine.h"

namespace kmx {

std::unique_ptr<Display> make_display(const std::string& name, const DisplayOptions& options) {
  if (name == "none") return make_headless_display(options.keys.value_or(""), options.panel);
  if (name == "terminal" || name == "window") {
    // A key script is the headless display's; the others take their keys
    // from the user.
    if (options.keys) throw std::invalid_argument(options.keys_option + " works with --display=none only, not with --display=" + name);
    return name == "terminal" ? make_terminal_display(options.panel) : make_window_display(options.panel);
  }
  throw std::invalid_argument("unknown display '" + name + "' (known: " + std::string(kDisplayNames) + ")");
}

namespace {

bool has_graphical_display() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != 0) || (w != nullptr && *w != 0);
}

}  // namespace

// The terminal when standard output is one of at least 80 x 50 cells; the
// window when the terminal is smaller (or there is none) and a graphical
// display is there; else the terminal if there is one (it shows how large
// it must be), else none.
std::string default_display() {
  const bool tty = isatty(STDOUT_FILENO) != 0;
  if (tty) {
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= kTextCols && ws.ws_row >= kTextRowsMax) return "terminal";
  }
  if (has_graphical_display()) return "window";
  return tty ? "terminal" : "none";
}

}  // namespace kmx
