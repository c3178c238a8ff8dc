#include "kormalix/displays/window/window.h"

#include <stdexcept>

namespace kmx {

std::unique_ptr<Display> make_window_display() { throw std::runtime_error("the window display is not built yet"); }

}  // namespace kmx
