// The table of the command line's breakpoints and watchpoints, and the
// rules of a stop at one: which one it is, its hits, its ignore count, a
// tbreak's end, its condition.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kormalix/backend.h"
#include "kormalix/commands/breakpoint.h"
#include "kormalix/commands/expression.h"

namespace kmx::commands {

// What the stop is to do.
struct Verdict {
  bool stop = true;      // false: the request resumes the target at once, no screen
  std::string words;     // the stop in words when it is one of the table's ("breakpoint 2 at parse+0x1c")
  bool changed = false;  // the table lost a record (a tbreak's stop): the machine's set is to be given again
  bool tell = false;     // the words say what the debugger's screen cannot (a watchpoint's values, a condition's error)
  bool error = false;    // they are an error
};

// The stop reasons of the table's records: the breakpoint trap (INT3, and
// every machine's breakpoint) and the debug trap (a watchpoint).
inline constexpr uint32_t kBreakpointTrap = 3;
inline constexpr uint32_t kDebugTrap = 1;

class BreakpointTable {
 public:
  // Adds a breakpoint or watchpoint (its number is given here): the new
  // record. A watchpoint's value is taken now, for the words of its stop.
  const Breakpoint& add(Breakpoint b, std::vector<uint8_t> value = {});
  // delete, disable, enable: the numbers (none: every one). Empty when
  // done, else the words for the numbers that are not in the table
  // ("No breakpoint number 7.").
  std::string remove(const std::vector<int>& numbers);
  std::string enable(const std::vector<int>& numbers, bool on);
  std::string set_condition(int number, std::string condition);
  std::string set_ignore(int number, int count);

  const std::vector<Breakpoint>& all() const { return list_; }
  Breakpoint* find(int number);

  // The addresses of the enabled breakpoints, each once, in table order.
  std::vector<uint32_t> break_addresses() const;
  // The enabled watchpoints as the machine takes them; the table keeps
  // which is which for the stop's index (stop_facts().watch).
  std::vector<Watchpoint> watchpoints();
  // The value a watchpoint now has, where the host reads it again (after
  // a stop, a `set`).
  void set_watch_value(int number, std::vector<uint8_t> value);

  // The rule of a stop with `reason` at `eip`; `watch`: the machine's
  // index of the watchpoint that made it. `condition` evaluates an
  // expression at the stop; `read` reads a watchpoint's bytes now.
  Verdict at_stop(uint32_t reason, uint32_t eip, std::optional<size_t> watch,
                  const std::function<Value(const std::string&)>& condition,
                  const std::function<std::vector<uint8_t>(uint32_t address, uint32_t length)>& read,
                  const std::function<std::string(uint32_t)>& describe);

 private:
  // The hit of one record: false when its condition or ignore count lets
  // the target go on; `words` gets an error of its condition.
  bool hit(Breakpoint& b, const std::function<Value(const std::string&)>& condition, std::string& error);

  std::vector<Breakpoint> list_;
  std::vector<std::vector<uint8_t>> values_;  // per record: a watchpoint's last value
  std::vector<int> watch_numbers_;            // the records behind the machine's watchpoint indexes
  int next_ = 1;
};

// A watchpoint's value as its stop words show it: a number in hex for 1,
// 2 or 4 bytes (little-endian), else the bytes.
std::string watch_value_text(const std::vector<uint8_t>& v);

// The words of "info breakpoints": a header and a line each (number,
// kind, enabled, address, place, hits, condition, ignore count), as gdb
// lays them out. `describe` gives "symbol+0x1c" and `source` "file:line".
std::vector<std::string> breakpoint_lines(const std::vector<Breakpoint>& list, const std::function<std::string(uint32_t)>& describe,
                                          const std::function<std::string(uint32_t)>& source);

// The stop words for a breakpoint stop: "breakpoint 2 at parse+0x1c".
std::string breakpoint_words(const Breakpoint& b, const std::string& place);

}  // namespace kmx::commands
