// The host's command line at work: it runs one command on the machine and
// keeps what lasts between commands (the breakpoint table, x's last
// format, the line's history). What a command asks of the debugger (a key
// to move the target, a redraw after a change) comes back as an action
// that the session carries out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kormalix/backend.h"
#include "kormalix/commands/answers.h"
#include "kormalix/commands/breakpoints.h"
#include "kormalix/commands/command.h"
#include "kormalix/commands/line_editor.h"

namespace kmx::commands {

struct Outcome {
  std::vector<std::string> lines;  // the answer
  bool error = false;
  // Keys for the debugger's key queue: its own F7, F8, F9 for a command
  // that moves the target (F6 for a run to a place).
  std::vector<Key> keys;
  // The debugger's next go-to (its F6) is served as a run to this address
  // (until, advance, finish).
  std::optional<uint32_t> run_to;
  // The host changed the target's state: the debugger redraws every pane
  // (the session puts Right and serves its Refresh with the data window
  // put back).
  bool refresh = false;
  // The command goes backwards: the debugger's plain key (keys) and its
  // request served backwards, as for Shift+F7, F8, F9; Finish, back out of
  // the function, is served for F8's request.
  enum class Back : uint8_t { No, Trace, Step, Run, Finish } back = Back::No;
};

// An expression's view of the machine.
class MachineContext final : public ExpressionContext {
 public:
  explicit MachineContext(Backend& b, std::span<const uint32_t> history = {}) : backend_(b), regs_(b.registers()), history_(history) {}
  uint32_t register_value(std::string_view name) override;
  bool read(uint32_t address, std::span<uint8_t> out) override { return backend_.try_read_memory(address, out); }
  std::optional<uint32_t> symbol(const std::string& name) override;
  std::optional<uint32_t> history(int n) override;

 private:
  Backend& backend_;
  Registers regs_;
  std::span<const uint32_t> history_;
};

class Console {
 public:
  explicit Console(Backend& b) : backend_(b) {}

  // Runs one command line.
  Outcome run(std::string_view line);
  // The way to start the target again (run, restart): empty when done,
  // else why not. The session gives it (it knows the start's options).
  void set_restart(std::function<std::string()> restart) { restart_ = std::move(restart); }

  // The places of --break, as breakpoints 1..N (no machine call: the way
  // to the start sets them). Empty, or why one cannot be placed.
  std::string add_start_breaks(const std::vector<std::string>& places);
  // Gives the machine the table's enabled breakpoints and watchpoints.
  std::string apply();
  // The rule of the stop that a run or a go-to just made.
  Verdict at_stop(uint32_t reason);

  // The value of an expression on the machine now.
  Value value(std::string_view expression);
  // The address of a LOCATION (what --break takes) or of an expression.
  Value location(const std::string& where);

  // What Tab offers: command names, the words of info, the target's
  // symbols for a place (where the machine lists them).
  std::vector<std::string> complete(std::string_view line);
  LineEditor& editor() { return editor_; }
  const BreakpointTable& table() const { return table_; }

 private:
  Outcome add_breakpoint(const Command& c);
  Outcome add_watchpoint(const Command& c);
  Outcome finish();
  Outcome print(const Command& c);
  Outcome backwards(Verb v);
  Outcome examine(const Command& c);
  std::vector<uint8_t> read_now(uint32_t address, uint32_t length);
  std::string place(uint32_t address);
  TargetView target_view();
  std::string source(uint32_t address);
  void reread_watch_values();

  Backend& backend_;
  BreakpointTable table_;
  LineEditor editor_;
  std::function<std::string()> restart_;
  char x_format_ = 'x', x_size_ = 'w';
  uint32_t x_next_ = 0;
  std::vector<uint32_t> values_;  // print's history: $1 first
};

}  // namespace kmx::commands
