/*
 * Keeps the user's breakpoints and watchpoints, and decides at a trap whether the target really
 * stops and what to say. list_ and values_ run in parallel, the second holding a watchpoint's last
 * known bytes, so entries are added and erased in both together. break_addresses and watchpoints
 * give the enabled entries to be set; watchpoints also records which number stands at which index,
 * and at_stop needs that record to resolve a watch index. at_stop finds the entries concerned, and
 * hit applies their condition, hit count and ignore count.
 */
#include "kormalix/commands/breakpoints.h"

#include <algorithm>
#include <cstdio>

namespace kmx::commands {

namespace {

// Empty when nothing is missing, which callers return as success; several numbers give one
// sentence each, joined by spaces.
std::string missing(const std::vector<int>& numbers) {
  std::string out;
  for (const int n : numbers) out += (out.empty() ? "" : " ") + std::string("No breakpoint number ") + std::to_string(n) + ".";
  return out;
}

// Temporary breakpoints share the plain name; the Disp column of breakpoint_lines tells them
// apart.
const char* kind_name(Breakpoint::Kind k) {
  switch (k) {
    case Breakpoint::Kind::Break: return "breakpoint";
    case Breakpoint::Kind::TBreak: return "breakpoint";
    case Breakpoint::Kind::Watch: return "hw watchpoint";
    case Breakpoint::Kind::RWatch: return "read watchpoint";
    case Breakpoint::Kind::AWatch: return "acc watchpoint";
  }
  return "breakpoint";
}

// Meant for watchpoint kinds only: any kind other than RWatch and AWatch comes out as Write.
Watchpoint::Kind watch_kind(Breakpoint::Kind k) {
  return k == Breakpoint::Kind::RWatch ? Watchpoint::Kind::Read : k == Breakpoint::Kind::AWatch ? Watchpoint::Kind::Access : Watchpoint::Kind::Write;
}

}  // namespace

// The number is assigned here, over whatever `b` carried. The returned reference points into
// list_, so do not hold it across a later add or remove.
const Breakpoint& BreakpointTable::add(Breakpoint b, std::vector<uint8_t> value) {
  b.number = next_++;
  list_.push_back(std::move(b));
  values_.push_back(std::move(value));
  return list_.back();
}

Breakpoint* BreakpointTable::find(int number) {
  for (Breakpoint& b : list_)
    if (b.number == number) return &b;
  return nullptr;
}

// No numbers means the whole table. Numbers that exist are removed even when others in the request
// do not.
std::string BreakpointTable::remove(const std::vector<int>& numbers) {
  std::vector<int> absent;
  // Missing numbers are gathered before anything is erased; afterwards the removed ones would look
  // missing too.
  for (const int n : numbers)
    if (find(n) == nullptr) absent.push_back(n);
  // Backwards, so an erase does not shift the entries still to be looked at.
  for (size_t i = list_.size(); i-- > 0;) {
    if (!numbers.empty() && std::find(numbers.begin(), numbers.end(), list_[i].number) == numbers.end()) continue;
    list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i));
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return missing(absent);
}

// As in remove, no numbers means the whole table, and unknown ones do not hold up the rest.
std::string BreakpointTable::enable(const std::vector<int>& numbers, bool on) {
  std::vector<int> absent;
  for (const int n : numbers)
    if (find(n) == nullptr) absent.push_back(n);
  for (Breakpoint& b : list_)
    if (numbers.empty() || std::find(numbers.begin(), numbers.end(), b.number) != numbers.end()) b.enabled = on;
  return missing(absent);
}

std::string BreakpointTable::set_condition(int number, std::string condition) {
  Breakpoint* b = find(number);
  if (b == nullptr) return missing({number});
  // An empty string takes the condition away, since hit evaluates only a non-empty one.
  b->condition = std::move(condition);
  return {};
}

std::string BreakpointTable::set_ignore(int number, int count) {
  Breakpoint* b = find(number);
  if (b == nullptr) return missing({number});
  b->ignore = count;
  return {};
}

// Two breakpoints at one address give a single entry here; at_stop goes through the list again and
// treats both.
std::vector<uint32_t> BreakpointTable::break_addresses() const {
  std::vector<uint32_t> out;
  for (const Breakpoint& b : list_)
    if (b.enabled && !is_watchpoint(b.kind) && std::find(out.begin(), out.end(), b.address) == out.end()) out.push_back(b.address);
  return out;
}

// Rebuilds watch_numbers_ to match the returned order. With 1 a breakpoint, 2 a disabled
// watchpoint and 3 an enabled one, index 0 stands for number 3. Numbers are stored, not list
// positions, so removing an entry cannot make an index point at another.
std::vector<Watchpoint> BreakpointTable::watchpoints() {
  std::vector<Watchpoint> out;
  watch_numbers_.clear();
  for (const Breakpoint& b : list_)
    if (b.enabled && is_watchpoint(b.kind)) {
      out.push_back({watch_kind(b.kind), b.address, b.length});
      watch_numbers_.push_back(b.number);
    }
  return out;
}

void BreakpointTable::set_watch_value(int number, std::vector<uint8_t> value) {
  for (size_t i = 0; i < list_.size(); ++i)
    if (list_[i].number == number) values_[i] = std::move(value);
}

// The order matters: a false condition returns before the hit is counted or the ignore count used.
// A condition that fails to evaluate stops even with ignores left, and does not use one up.
bool BreakpointTable::hit(Breakpoint& b, const std::function<Value(const std::string&)>& condition, std::string& error) {
  if (!b.condition.empty()) {
    const Value v = condition(b.condition);
    if (!v.value) {
      // A condition that cannot be evaluated stops, as gdb does: going on
      // would hide the stop the user asked for.
      ++b.hits;
      error = "error in the condition of breakpoint " + std::to_string(b.number) + ": " + v.error;
      return true;
    }
    if (*v.value == 0) return false;
  }
  ++b.hits;  // as in gdb, a hit that the ignore count passes over is counted
  // With ignore at 2, two hits pass and the third stops.
  if (b.ignore > 0) {
    --b.ignore;
    return false;
  }
  return true;
}

Verdict BreakpointTable::at_stop(uint32_t reason, uint32_t eip, std::optional<size_t> watch,
                                 const std::function<Value(const std::string&)>& condition,
                                 const std::function<std::vector<uint8_t>(uint32_t, uint32_t)>& read,
                                 const std::function<std::string(uint32_t)>& describe) {
  Verdict v;
  // The index is checked against the last watchpoints() result; without a usable one, a debug trap
  // falls through to the default verdict.
  if (reason == kDebugTrap && watch && *watch < watch_numbers_.size()) {
    const int number = watch_numbers_[*watch];
    for (size_t i = 0; i < list_.size(); ++i) {
      Breakpoint& b = list_[i];
      if (b.number != number) continue;
      std::vector<uint8_t> now = read(b.address, b.length);
      const bool same = now == values_[i];
      std::string words = "watchpoint " + std::to_string(b.number) + ": [" + hex8(b.address) + "] ";
      words += same ? "= " + watch_value_text(now) : watch_value_text(values_[i]) + " -> " + watch_value_text(now);
      // Stored before any decision, so a change passed over by condition or ignore count still
      // becomes the base of the next comparison. The words are built above, while the old bytes
      // are still there.
      values_[i] = std::move(now);
      // gdb's rule: a write watchpoint stops when the value changed.
      if (b.kind == Breakpoint::Kind::Watch && same) return {false, {}, false};
      std::string error;
      v.stop = hit(b, condition, error);
      v.words = error.empty() ? words : error;
      v.tell = true;
      v.error = !error.empty();
      return v;
    }
    // The watchpoint is no longer in the table, so the default verdict goes back.
    return v;
  }
  if (reason != kBreakpointTrap) return v;
  bool any = false, stop = false;
  std::string words;
  // Goes on after the first match: breakpoints sharing the address count their hits and ignores
  // separately, and one that wants to stop is enough.
  for (size_t i = 0; i < list_.size(); ++i) {
    Breakpoint& b = list_[i];
    if (!b.enabled || is_watchpoint(b.kind) || b.address != eip) continue;
    any = true;
    std::string error;
    if (!hit(b, condition, error)) continue;
    // The words come from the first breakpoint that stops; later ones add nothing to them.
    if (!stop) {
      words = error.empty() ? breakpoint_words(b, describe(b.address)) : error;
      v.tell = v.error = !error.empty();
    }
    stop = true;
    // Reached only when the breakpoint stops, so a temporary one held back by its condition or
    // ignore count stays.
    if (b.kind == Breakpoint::Kind::TBreak) {
      list_.erase(list_.begin() + static_cast<std::ptrdiff_t>(i));
      values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(i));
      // Stay on this index, as the next entry has moved into it. At index 0 the unsigned value
      // wraps and the loop's increment brings it back to 0.
      --i;
      v.changed = true;
    }
  }
  // A trap at no breakpoint of the table is the target's or the
  // debugger's own: it stops as it came.
  v.stop = stop || !any;
  v.words = words;
  return v;
}

std::string watch_value_text(const std::vector<uint8_t>& v) {
  char s[16];
  // These sizes read as one little-endian number without leading zeros: 34 12 gives 1234. Other
  // sizes are listed in memory order, up to 16 bytes.
  if (v.size() == 1 || v.size() == 2 || v.size() == 4) {
    uint32_t x = 0;
    for (size_t i = v.size(); i-- > 0;) x = x << 8 | v[i];
    std::snprintf(s, sizeof s, "%X", x);
    return s;
  }
  std::string out;
  for (size_t i = 0; i < v.size() && i < 16; ++i) {
    std::snprintf(s, sizeof s, "%s%02X", i == 0 ? "" : " ", v[i]);
    out += s;
  }
  if (v.size() > 16) out += " ...";
  return out;
}

std::string breakpoint_words(const Breakpoint& b, const std::string& place) {
  return std::string(b.kind == Breakpoint::Kind::TBreak ? "temporary breakpoint " : "breakpoint ") + std::to_string(b.number) + " at " +
         (place.empty() ? hex8(b.address) : place);
}

std::vector<std::string> breakpoint_lines(const std::vector<Breakpoint>& list, const std::function<std::string(uint32_t)>& describe,
                                          const std::function<std::string(uint32_t)>& source) {
  if (list.empty()) return {"No breakpoints or watchpoints."};
  std::vector<std::string> out = {"Num Type            Disp Enb Address  What"};
  char line[160];
  for (const Breakpoint& b : list) {
    std::string what = is_watchpoint(b.kind) ? b.location + " (" + std::to_string(b.length) + (b.length == 1 ? " byte)" : " bytes)")
                                             : describe(b.address);
    if (!is_watchpoint(b.kind)) {
      const std::string src = source(b.address);
      // An address without a name falls back to the location as the user typed it.
      if (what.empty()) what = b.location;
      if (!src.empty()) what += " at " + src;
    }
    // Cut to fit the buffer at 159 characters, so a long location loses its end.
    std::snprintf(line, sizeof line, "%-3d %-15s %-4s %-3s %08X %s", b.number, kind_name(b.kind),
                  b.kind == Breakpoint::Kind::TBreak ? "del" : "keep", b.enabled ? "y" : "n", b.address, what.c_str());
    out.emplace_back(line);
    if (b.hits > 0) out.push_back("        already hit " + std::to_string(b.hits) + (b.hits == 1 ? " time" : " times"));
    if (!b.condition.empty()) out.push_back("        stop only if " + b.condition);
    if (b.ignore > 0) out.push_back("        will ignore the next " + std::to_string(b.ignore) + (b.ignore == 1 ? " hit" : " hits"));
  }
  return out;
}

}  // namespace kmx::commands
