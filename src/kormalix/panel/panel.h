// The context panel: what the user sees at a stop beside the debugger's
// screen, built once by the host from the machine's state as it has it
// and drawn by every display (and written by headless panel:FILE).
//
// Its sections, top to bottom, each under a one-line title; the ones that
// do not fit are left out from the bottom (the order is gdb's habit: why
// it stopped, then where, then the state):
//   Stop         why the target stopped, in words
//   Debug port   the last lines a kernel wrote to port E9h, where it wrote any
//   Code         the real instructions around EIP (code.h)
//   Source       the lines around the current one (source.h)
//   Backtrace    the frames from the stop, innermost first
//   Registers    the debugger's eight, EIP, EFLAGS, the machine's own (registers.h)
//   Breakpoints  the command line's breakpoints and watchpoints, with hit counts
//   Screen       the target's screen drawn small (screen_view.h)
//   Answers      the command line's last answers
//   x87/SSE      the x87 stack and the SSE registers, where the machine gives them
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kormalix/backend.h"
#include "kormalix/commands/breakpoint.h"
#include "kormalix/display.h"
#include "kormalix/host_layer.h"
#include "kormalix/panel/code.h"
#include "kormalix/panel/registers.h"
#include "kormalix/panel/source.h"

namespace kmx {
class MachineMemory;
}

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

// One section: its title's name and detail, and its lines.
struct Section {
  std::string name;
  std::string detail;
  std::vector<HostLine> body;
};

// The sections in order, each a title line and its body cut to
// size.columns, as many whole sections as size.rows holds: the first that
// does not fit and all after it are left out. A section without a body
// is left out.
std::vector<HostLine> fit_sections(std::span<const Section> sections, Display::Size size);

// The Breakpoints section's lines ("1 break  y 08049176 compute  hits 2").
std::vector<HostLine> breakpoint_lines(std::span<const commands::Breakpoint> breakpoints);

class Panel {
 public:
  Panel();
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  // The program's path: its sources are looked for beside it too.
  void look_beside(std::string program_path) { sources_.look_beside(std::move(program_path)); }

  // The panel's lines for a stop, at most size.rows of size.columns
  // columns: the sections that do not fit left out from the bottom.
  std::vector<HostLine> build(Backend& b, const StopContext& c, Display::Size size);

 private:
  std::vector<HostLine> sections(Backend& b, const StopContext& c, Display::Size size);
  std::vector<HostLine> screen_lines(Backend& b, const SystemInfo& s, size_t width);

  SourceFiles sources_;
  InstructionCache decoded_;
  std::vector<uint32_t> last_listing_;  // the addresses of the last stop's Code section
  RegisterValues last_;                   // the values at the last stop
  std::unique_ptr<MachineMemory> screen_;  // the panel's own machine, for the target's screen
};

}  // namespace kmx::panel
