/*
 * Drives a LineEditor with key presses and checks the text, cursor and outcome it ends with. Cases
 * spell their input as words, which a helper turns into keys, and Tab draws on a small fixed list
 * of commands. Each line begins with start(), and history outlives it, so the last test enters
 * several lines in one editor before recalling them.
 */
#include "kormalix/commands/line_editor.h"

#include <gtest/gtest.h>

#include "machine/scan_codes.h"

namespace {

using kmx::Key;
using kmx::commands::LineEditor;
namespace scan = kmx::scan;

// A word of a case: a run of characters, or one of the named keys.
std::vector<Key> keys(const std::vector<std::string>& words) {
  std::vector<Key> out;
  for (const std::string& w : words) {
    // The size test keeps a single character as typed text even if a key has that name. A longer
    // word that names no key is typed letter by letter.
    if (auto k = kmx::key_by_name(w); k && w.size() > 1) {
      out.push_back(*k);
      continue;
    }
    for (const char c : w) out.push_back(kmx::key_for_char(static_cast<uint8_t>(c)));
  }
  return out;
}

// Matches keep the list's order, which the test of choices relies on; an empty line matches every
// entry.
std::vector<std::string> complete(std::string_view line) {
  std::vector<std::string> out;
  for (const char* c : {"break", "backtrace", "watch", "info registers", "info symbol"})
    if (std::string_view(c).starts_with(line)) out.emplace_back(c);
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> typed;
  const char* text;
  size_t cursor;
  // Outcome of the final key only; earlier ones are overwritten unchecked.
  LineEditor::Outcome last;
};

// Found by GoogleTest through argument-dependent lookup, so a failure shows the case's name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Editing : public testing::TestWithParam<Case> {};

TEST_P(Editing, KeysMakeTheLine) {
  const Case& c = GetParam();
  LineEditor e;
  e.start();
  LineEditor::Outcome o = LineEditor::Outcome::Editing;
  for (const Key k : keys(c.typed)) o = e.key(k, complete);
  EXPECT_EQ(e.text(), c.text);
  EXPECT_EQ(e.cursor(), c.cursor);
  EXPECT_EQ(o, c.last);
}

using O = LineEditor::Outcome;
// Tab completes only what stands before the cursor: in "wa 1" with the cursor at 2, "wa" becomes
// "watch " and " 1" stays, hence two spaces and cursor 6. With several matches it adds their
// common prefix, so "info" gains just the space.
const Case kCases[] = {
    {"typing", {"break main"}, "break main", 10, O::Editing},
    {"backspace", {"brek", "Backspace", "Backspace", "ak"}, "brak", 4, O::Editing},
    {"backspace_at_start", {"Backspace", "x"}, "x", 1, O::Editing},
    {"left_and_insert", {"bak", "Left", "Left", "re"}, "break", 3, O::Editing},
    {"right_stops_at_end", {"ab", "Left", "Right", "Right", "Right", "c"}, "abc", 3, O::Editing},
    {"home_end", {"reak", "Home", "b", "End", "!"}, "break!", 6, O::Editing},
    {"delete_under_cursor", {"abc", "Home", "Delete"}, "bc", 0, O::Editing},
    {"ctrl_u_clears_to_cursor", {"abcd", "Left", "\x15"}, "d", 0, O::Editing},
    {"tab_one_choice", {"wa", "Tab", "x"}, "watch x", 7, O::Editing},
    {"tab_common_prefix", {"info", "Tab"}, "info ", 5, O::Editing},
    {"tab_keeps_what_follows", {"wa 1", "Left", "Left", "Tab"}, "watch  1", 6, O::Editing},
    {"tab_nothing", {"zz", "Tab"}, "zz", 2, O::Editing},
    {"enter_runs", {"bt", "Enter"}, "bt", 2, O::Run},
    {"esc_leaves", {"bt", "Esc"}, "bt", 2, O::Leave},
    {"break_key_leaves", {"bt", "Ctrl+C"}, "bt", 2, O::Leave},
};

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Commands, Editing, testing::ValuesIn(kCases), [](const auto& p) { return std::string(p.param.name); });

TEST(Editing, ALineHasALength) {
  LineEditor e;
  e.start();
  // The ten extra keys must be dropped without harming the line.
  for (size_t i = 0; i < LineEditor::kMaxLength + 10; ++i) e.key(kmx::key_for_char('x'), complete);
  EXPECT_EQ(e.text().size(), LineEditor::kMaxLength);
}

TEST(Editing, TabShowsTheChoicesItCannotChooseBetween) {
  LineEditor e;
  e.start();
  for (const Key k : keys({"b", "Tab"})) e.key(k, complete);
  EXPECT_EQ(e.text(), "b");  // "break" and "backtrace" share only "b"
  EXPECT_EQ(e.choices(), (std::vector<std::string>{"break", "backtrace"}));
  // Any choices shown belong to the last Tab; typing on clears them.
  e.key(kmx::key_for_char('r'), complete);
  EXPECT_TRUE(e.choices().empty());
}

TEST(History, UpAndDownRecallTheSessionsLines) {
  LineEditor e;
  for (const char* line : {"break main", "c", "c", "info b"}) {
    e.start();
    for (const Key k : keys({line, "Enter"})) e.key(k, complete);
  }
  EXPECT_EQ(e.history(), (std::vector<std::string>{"break main", "c", "info b"}));  // a repeat is kept once
  e.start();
  // Left unfinished without Enter, so it must not enter the history but has to survive the
  // browsing below.
  for (const Key k : keys({"dr"})) e.key(k, complete);
  const auto up = kmx::extended_key(scan::Up), down = kmx::extended_key(scan::Down);
  e.key(up, complete);
  EXPECT_EQ(e.text(), "info b");
  e.key(up, complete);
  e.key(up, complete);
  e.key(up, complete);  // stays at the oldest
  EXPECT_EQ(e.text(), "break main");
  EXPECT_EQ(e.cursor(), 10u);
  e.key(down, complete);
  EXPECT_EQ(e.text(), "c");
  e.key(down, complete);
  // From "c" the first Down reaches "info b", the second goes past the newest entry.
  e.key(down, complete);
  EXPECT_EQ(e.text(), "dr");  // the line being typed comes back
  e.key(down, complete);
  EXPECT_EQ(e.text(), "dr");
}

}  // namespace
