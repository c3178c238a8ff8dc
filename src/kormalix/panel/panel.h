// The context panel: what the user sees at a stop beside the debugger's
// screen, built once by the host from the machine's state as it has it
// and drawn by every display (and written by headless panel:FILE).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kormalix/backend.h"
#include "kormalix/commands/breakpoint.h"
#include "kormalix/display.h"
#include "kormalix/host_layer.h"

namespace kmx::panel {

// What the host knows of the stop besides the machine's state.
struct StopContext {
  uint32_t result = 0;  // the stop reason the debugger was given
  // The host's words for the stop when it made them ("breakpoint 2 at
  // parse+0x1c", "watchpoint 1: [0804C020] 3 -> 4"); empty: the machine's
  // (Backend::stop_facts) or the stop reason's.
  std::string words;
  std::span<const commands::Breakpoint> breakpoints;
  std::span<const std::string> answers;  // the command line's last answers, oldest first
};

class Panel {
 public:
  // The panel's lines for a stop, at most size.rows of size.columns
  // columns: the sections that do not fit left out from the bottom.
  std::vector<HostLine> build(Backend& b, const StopContext& c, Display::Size size);

 private:
  Registers last_regs_{};
  bool have_last_ = false;
};

}  // namespace kmx::panel
