#include "kormalix/displays/terminal/terminal.h"

#include <stdexcept>

namespace kmx {

std::unique_ptr<Display> make_terminal_display() { throw std::runtime_error("the terminal display is not built yet"); }

}  // namespace kmx
