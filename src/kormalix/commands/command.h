// The host's commands as the user types them: gdb's names and short forms,
// read into one record each. What a command does is the console's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kmx::commands {

enum class Verb : uint8_t {
  Break, TBreak, Delete, Disable, Enable, Condition, Ignore, InfoBreakpoints,
  Watch, RWatch, AWatch,
  Until, Advance, Finish, Jump, Continue, StepI, NextI, Run,
  ReverseStepI, ReverseNext, ReverseContinue, ReverseFinish,
  SetRegister, SetMemory,
  InfoRegisters, Examine, InfoSymbol, Backtrace, Help, Print,
  // For kernels, and the core file of a live program.
  CatchException, InfoTables, Page, SetPhysical, InfoDebugPort, GCore,
};

struct Command {
  Verb verb = Verb::Help;
  std::string location;      // break, tbreak, watch..., until, advance, jump: as the user gave it; gcore: the file (none: core.PID)
  std::string expression;    // the condition (break ... if, condition), the value of set, the address of x, info symbol and page
  std::string target;        // set: the register ("eax") or the address's expression
  std::vector<int> numbers;  // delete, disable, enable (none: all), condition and ignore (one); catch exception: the vectors (none: all)
  uint32_t length = 4;       // watch: the bytes watched; set *(uN*): the bytes written
  int count = 0;             // ignore: the hits to pass over; x: the units (0: one)
  char format = 0;           // x: x d u o t c a i s (0: the last one); print: x d u o t c a (0: d)
  char size = 0;             // x: b h w g (0: the last one)
  std::string topic;         // help: the command asked about; info gdt|idt|tss|tab|tables: the table
  bool on = false;           // set data-physical on|off
};

struct Parsed {
  std::optional<Command> command;
  std::string error;  // gdb's words where gdb has them
};

Parsed parse_command(std::string_view line);

// The command names and the "info" words that complete `prefix`.
std::vector<std::string> complete_command(std::string_view prefix);
// Whether the last word of `line` is a place or an expression of its
// command (break, until, watch, x, info symbol, ...), so that Tab offers
// the target's symbols for it.
bool completes_symbol(std::string_view line);
// What `help` and `help NAME` answer.
std::vector<std::string> help_text(std::string_view topic);

}  // namespace kmx::commands
