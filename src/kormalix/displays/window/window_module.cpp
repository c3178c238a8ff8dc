// The host's side of the window display's module: loads it and takes what
// its factory returns into a std::unique_ptr. This file uses no SDL; only
// the module links SDL2.
#include <array>
#include <stdexcept>
#include <string>

#include "kormalix/displays/window/window.h"
#include "kormalix/host_files.h"

namespace kmx {

std::unique_ptr<Display> make_window_display(bool panel) {
  using Factory = decltype(&kmx_window_display_create);
  static const auto create =
      reinterpret_cast<Factory>(host_module_entry(kWindowModule, kWindowFactory, "the window display's module"));
  std::array<char, 512> error{};
  std::unique_ptr<Display> display(create(panel ? 1 : 0, error.data(), error.size()));
  if (!display) throw std::runtime_error(error[0] != 0 ? error.data() : "cannot open a window");
  return display;
}

}  // namespace kmx
