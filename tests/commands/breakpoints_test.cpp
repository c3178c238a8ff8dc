/*
 * Checks how a BreakpointTable decides what a stop of the target means, and how its records are
 * edited and listed. The table numbers the records as they are added; at_stop then takes the
 * reason and eip of a stop, evaluates conditions and reads memory through functions passed to it,
 * and returns a verdict of whether to stay stopped and with which words. at_stop also changes the
 * table: it counts hits, uses up ignore counts and removes a temporary breakpoint, so the order of
 * the calls matters in these tests.
 */
#include "kormalix/commands/breakpoints.h"

#include <gtest/gtest.h>

namespace {

using kmx::commands::Breakpoint;
using kmx::commands::BreakpointTable;
using kmx::commands::kBreakpointTrap;
using kmx::commands::kDebugTrap;
using kmx::commands::Value;
using Kind = Breakpoint::Kind;

// Builds a record without a number, which add gives it. The words expected for a breakpoint name
// it through place(), so "here" appears in none of them.
Breakpoint at(uint32_t address, Kind kind = Kind::Break, std::string condition = {}, int ignore = 0) {
  Breakpoint b;
  b.kind = kind;
  b.address = address;
  b.location = "here";
  b.condition = std::move(condition);
  b.ignore = ignore;
  return b;
}

// Conditions "1", "0" and "bad" (cannot be evaluated).
Value condition(const std::string& e) {
  // No value together with an error text means failure; at_stop puts the text after "error in the
  // condition of breakpoint N: ".
  if (e == "bad") return {std::nullopt, "cannot read memory at 00000010"};
  return {e == "1" ? 1u : 0u, {}};
}
// An empty name makes the words fall back to the address in eight hex digits, as the case
// no_place_name expects.
std::string place(uint32_t a) { return a == 0x401000 ? "main" : ""; }

struct StopCase {
  const char* name;
  std::vector<Breakpoint> table;
  uint32_t reason, eip;
  // the verdicts of the same stop met again and again
  std::vector<bool> stops;
  const char* words;  // of the last stop
  size_t left;        // records in the table at the end
};

// GoogleTest finds this through the namespace of StopCase and prints the name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class Stops : public testing::TestWithParam<StopCase> {};

TEST_P(Stops, TheRuleOfAStop) {
  const StopCase& c = GetParam();
  BreakpointTable t;
  for (const Breakpoint& b : c.table) t.add(b);
  kmx::commands::Verdict v;
  for (size_t i = 0; i < c.stops.size(); ++i) {
    // The same table meets every stop of a case, so ignore counts and removals carry over from one
    // to the next. No watchpoint index is given, and v keeps the last verdict for the check of the
    // words.
    v = t.at_stop(c.reason, c.eip, std::nullopt, condition, [](uint32_t, uint32_t) { return std::vector<uint8_t>{}; }, place);
    EXPECT_EQ(v.stop, c.stops[i]) << "stop " << i;
  }
  EXPECT_EQ(v.words, c.words);
  EXPECT_EQ(t.all().size(), c.left);
}

// A trap that no enabled record accounts for still stops, with empty words; only a false condition
// or an ignore count lets the target run on. With an ignore count of 2 the verdicts are false,
// false, true, true. The temporary breakpoint is removed at its first stop, so the second stop
// belongs to no record and has no words.
const StopCase kStops[] = {
    {"plain", {at(0x401000)}, kBreakpointTrap, 0x401000, {true, true}, "breakpoint 1 at main", 1},
    {"not_ours", {at(0x401000)}, kBreakpointTrap, 0x402000, {true}, "", 1},
    {"other_reason", {at(0x401000)}, 14, 0x401000, {true}, "", 1},
    {"disabled_is_not_ours", {[] { auto b = at(0x401000); b.enabled = false; return b; }()}, kBreakpointTrap, 0x401000, {true}, "", 1},
    {"false_condition_resumes", {at(0x401000, Kind::Break, "0")}, kBreakpointTrap, 0x401000, {false, false}, "", 1},
    {"true_condition", {at(0x401000, Kind::Break, "1")}, kBreakpointTrap, 0x401000, {true}, "breakpoint 1 at main", 1},
    {"bad_condition_stops_with_its_words", {at(0x401000, Kind::Break, "bad")}, kBreakpointTrap, 0x401000, {true},
     "error in the condition of breakpoint 1: cannot read memory at 00000010", 1},
    {"ignore_count", {at(0x401000, Kind::Break, "", 2)}, kBreakpointTrap, 0x401000, {false, false, true, true}, "breakpoint 1 at main", 1},
    {"tbreak_goes_at_its_stop", {at(0x401000, Kind::TBreak)}, kBreakpointTrap, 0x401000, {true, true}, "", 0},
    {"tbreak_with_false_condition_stays", {at(0x401000, Kind::TBreak, "0")}, kBreakpointTrap, 0x401000, {false}, "", 1},
    // two at one place: the stop is the first that stops
    {"two_at_one_place", {at(0x401000, Kind::Break, "0"), at(0x401000)}, kBreakpointTrap, 0x401000, {true}, "breakpoint 2 at main", 2},
    {"no_place_name", {at(0x402000)}, kBreakpointTrap, 0x402000, {true}, "breakpoint 1 at 00402000", 1},
};

INSTANTIATE_TEST_SUITE_P(Commands, Stops, testing::ValuesIn(kStops), [](const auto& p) { return std::string(p.param.name); });

TEST(Stops, HitsCountAsGdbCountsThem) {
  BreakpointTable t;
  t.add(at(0x401000, Kind::Break, "", 1));
  t.add(at(0x401000, Kind::Break, "0"));
  // The first record has its ignore count used up by the first pass and stops at the other two,
  // yet all three passes count as hits.
  for (int i = 0; i < 3; ++i) t.at_stop(kBreakpointTrap, 0x401000, std::nullopt, condition, {}, place);
  EXPECT_EQ(t.all()[0].hits, 3);  // the ignored hit too
  EXPECT_EQ(t.all()[0].ignore, 0);
  EXPECT_EQ(t.all()[1].hits, 0);  // a false condition is no hit
}

struct WatchCase {
  const char* name;
  Kind kind;
  std::vector<uint8_t> before, after;
  bool stop;
  const char* words;
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

class Watches : public testing::TestWithParam<WatchCase> {};

TEST_P(Watches, TheWordsOfAWatchpointStop) {
  const WatchCase& c = GetParam();
  BreakpointTable t;
  t.add(at(0x401000));  // a breakpoint before it: the machine's index counts watchpoints alone
  Breakpoint w = at(0x0804C020, c.kind);
  // The watched length follows from the old bytes, which add takes as the value to compare with at
  // the first stop.
  w.length = static_cast<uint32_t>(c.before.size());
  t.add(w, c.before);
  const auto set = t.watchpoints();
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].address, 0x0804C020u);
  // The index 0 picks the record here: eip is the address of the code that made the access, not
  // the watched one. The reader returns the new bytes.
  const auto v = t.at_stop(kDebugTrap, 0x08049123, size_t{0}, condition, [&](uint32_t, uint32_t) { return c.after; }, place);
  EXPECT_EQ(v.stop, c.stop);
  EXPECT_EQ(v.words, c.words);
}

// One, two and four bytes are shown as one hex number, low byte first in memory, so 34 12 becomes
// 1234; three bytes are listed singly. A read watchpoint stops without a change and shows one
// value after "=".
const WatchCase kWatches[] = {
    {"write_changed", Kind::Watch, {3, 0, 0, 0}, {4, 0, 0, 0}, true, "watchpoint 2: [0804C020] 3 -> 4"},
    // gdb's rule: a write of the same value is no stop
    {"write_same_value", Kind::Watch, {3, 0, 0, 0}, {3, 0, 0, 0}, false, ""},
    {"read", Kind::RWatch, {0x34, 0x12}, {0x34, 0x12}, true, "watchpoint 2: [0804C020] = 1234"},
    {"access_changed_byte", Kind::AWatch, {0xFF}, {0}, true, "watchpoint 2: [0804C020] FF -> 0"},
    {"long", Kind::AWatch, {1, 2, 3}, {1, 2, 4}, true, "watchpoint 2: [0804C020] 01 02 03 -> 01 02 04"},
};

INSTANTIATE_TEST_SUITE_P(Commands, Watches, testing::ValuesIn(kWatches), [](const auto& p) { return std::string(p.param.name); });

TEST(Table, EditsAndTheMachinesSet) {
  BreakpointTable t;
  t.add(at(0x401000));
  t.add(at(0x401000));
  t.add(at(0x402000));
  t.add(at(0x500000, Kind::Watch));
  // The watchpoint at 500000h is not in this set; watchpoints() gives those.
  EXPECT_EQ(t.break_addresses(), (std::vector<uint32_t>{0x401000, 0x402000}));  // each place once
  EXPECT_EQ(t.enable({3}, false), "");
  EXPECT_EQ(t.break_addresses(), (std::vector<uint32_t>{0x401000}));
  // An unknown number in the list is reported but does not keep the known ones from being removed.
  EXPECT_EQ(t.remove({1, 7}), "No breakpoint number 7.");
  EXPECT_EQ(t.all().front().number, 2);
  EXPECT_EQ(t.set_condition(9, "1"), "No breakpoint number 9.");
  EXPECT_EQ(t.set_ignore(2, 4), "");
  EXPECT_EQ(t.find(2)->ignore, 4);
  t.add(at(0x403000));
  EXPECT_EQ(t.all().back().number, 5);  // numbers are never used again
  // An empty list means all the records.
  EXPECT_EQ(t.remove({}), "");
  EXPECT_TRUE(t.all().empty());
}

TEST(Table, InfoBreakpointsLines) {
  BreakpointTable t;
  t.add(at(0x401000, Kind::Break, "$eax == 1", 2));
  // One stop with a true condition takes the ignore count from 2 to 1 and the hits from 0 to 1,
  // the numbers in the lines expected below.
  t.at_stop(kBreakpointTrap, 0x401000, std::nullopt, [](const std::string&) { return Value{1u, {}}; }, {}, place);
  Breakpoint w = at(0x0804C020, Kind::Watch);
  w.location = "counter";
  w.length = 4;
  t.add(w);
  // A breakpoint's line is made from the place name and the source position; the watchpoint's
  // shows its own location text and length.
  const auto lines = kmx::commands::breakpoint_lines(t.all(), place, [](uint32_t a) { return a == 0x401000 ? std::string("demo.c:12") : std::string(); });
  const std::vector<std::string> want = {
      "Num Type            Disp Enb Address  What",
      "1   breakpoint      keep y   00401000 main at demo.c:12",
      "        already hit 1 time",
      "        stop only if $eax == 1",
      "        will ignore the next 1 hit",
      "2   hw watchpoint   keep y   0804C020 counter (4 bytes)",
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(kmx::commands::breakpoint_lines({}, place, place), std::vector<std::string>{"No breakpoints or watchpoints."});
}

}  // namespace
