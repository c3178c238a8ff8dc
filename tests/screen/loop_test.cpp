// The command loop: browsing the data window, the address entry, keys
// without a command and the status line of the execution keys.
#include <gtest/gtest.h>

#include "play.h"

namespace {

using screentest::attrs;
using screentest::play;

struct BrowseCase {
  const char* name;
  const char* data;     // the data window's address at start
  const char* key;
  const char* refresh;  // the refresh request, or "" for none
};

void PrintTo(const BrowseCase& c, std::ostream* os) { *os << c.name; }

class Browse : public testing::TestWithParam<BrowseCase> {};

// The screen is taken when the debugger waits again after the key, so the request log and the
// screen both show the key's effect.
TEST_P(Browse, MovesTheDataWindowOrDoesNothing) {
  const auto p = play(std::string("data ") + GetParam().data + "\n", std::string(GetParam().key) + " @ q");
  ASSERT_EQ(p.shots.size(), 1u) << p.result.err;
  const std::string refresh = GetParam().refresh;
  if (refresh.empty()) {
    // The message is evaluated only when the check fails, that is when there is a first request to
    // show.
    EXPECT_TRUE(p.requests.empty()) << p.requests[0];
    EXPECT_EQ(p.shots[0].text(2, 36, 8), GetParam().data);
  } else {
    ASSERT_EQ(p.requests.size(), 1u);
    EXPECT_EQ(p.requests[0], "refresh " + refresh);
    EXPECT_EQ(p.shots[0].text(2, 36, 8), refresh);
  }
}

// A row is 10h bytes and a page twelve rows, C0h. Moves to lower addresses do not pass zero: Up
// from 0000000F does nothing, while Up from 00000010 still reaches 00000000. Moves to higher
// addresses wrap at 32 bits instead: FFFFFFF8 + 10h gives 00000008.
const BrowseCase kBrowse[] = {
    {"up", "00001000", "Up", "00000FF0"},
    {"up_to_zero", "00000010", "Up", "00000000"},
    {"up_below_a_row", "0000000F", "Up", ""},
    {"pgup", "00001000", "PgUp", "00000F40"},
    {"pgup_to_zero", "000000C0", "PgUp", "00000000"},
    {"pgup_below_a_page", "000000BF", "PgUp", ""},
    {"left", "00001000", "Left", "00000FFF"},
    {"left_at_zero", "00000000", "Left", ""},
    {"right", "00001000", "Right", "00001001"},
    {"right_wraps", "FFFFFFFF", "Right", "00000000"},
    {"down", "00001000", "Down", "00001010"},
    {"down_wraps", "FFFFFFF8", "Down", "00000008"},
    {"pgdn", "00001000", "PgDn", "000010C0"},
    {"pgdn_wraps", "FFFFFF40", "PgDn", "00000000"},
};

INSTANTIATE_TEST_SUITE_P(Keys, Browse, testing::ValuesIn(kBrowse), [](const auto& i) { return std::string(i.param.name); });

// The byte 5A stays at 00001010 throughout. Down makes that address the first row of the window;
// Up puts 00001000 back on top, so the same text moves to the second row, row 37.
TEST(Browse, RefillsTheWindowFromTheNewAddress) {
  const auto p = play("data 00001000\nmem 00001010 5A\n", "Down @ Up @ q");
  ASSERT_EQ(p.shots.size(), 2u) << p.result.err;
  EXPECT_EQ(p.shots[0].text(2, 36, 12), "00001010: 5A");
  EXPECT_EQ(p.shots[1].text(2, 37, 12), "00001010: 5A");
}

// The typed characters as key words.
std::string typed(const std::string& chars) {
  // play splits its script at white space, so each character needs a space after it: "12" becomes
  // "1 2 ". A space in `chars` would be lost and an "@" would take a screen.
  std::string keys;
  for (char c : chars) keys += std::string(1, c) + " ";
  return keys;
}

struct EntryCase {
  const char* name;
  const char* keys;     // after F4
  const char* address;  // the data window afterwards
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class AddressEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(AddressEntry, SetsTheDataWindowAndClearsTheStatusLine) {
  // The window starts at 00005000, an address no case enters, so an entry that was dropped cannot
  // pass for a success.
  const auto p = play("data 00005000\n", std::string("F4 ") + GetParam().keys + " @ q");
  ASSERT_EQ(p.shots.size(), 1u) << p.result.err;
  ASSERT_EQ(p.requests.size(), 1u);
  EXPECT_EQ(p.requests[0], std::string("refresh ") + GetParam().address);
  EXPECT_EQ(p.shots[0].text(2, 36, 8), GetParam().address);
  EXPECT_EQ(p.shots[0].row(49), std::string(80, ' '));
}

// The entry is read as hexadecimal with an optional 0x, up to the first character that is no
// digit: 1 2 g 4 gives 12h. Without a digit the address is 0, and the refresh still happens. A
// value beyond 32 bits becomes FFFFFFFF instead of losing its high digits. In the last case all
// nineteen characters would give 001FFFFF.
const EntryCase kEntries[] = {
    {"hex", "1 0 0 0 Enter", "00001000"},
    {"prefix", "0 x 2 0 0 0 Enter", "00002000"},
    {"upper_prefix", "0 X a B c D Enter", "0000ABCD"},
    {"stops_at_non_digit", "1 2 g 4 Enter", "00000012"},
    {"no_digit", "z z Enter", "00000000"},
    {"minus", "- 5 Enter", "00000000"},
    {"full", "F F F F F F F F Enter", "FFFFFFFF"},
    {"beyond_32_bits", "1 2 3 4 5 6 7 8 9 Enter", "FFFFFFFF"},
    {"ended_by_space", "4 2 Space", "00000042"},
    {"leading_enter_and_space", "Enter Space Enter 7 Enter", "00000007"},
    {"extended_keys_ignored", "1 F1 Left 2 Enter", "00000012"},
    {"fifteen_of_nineteen", "0 0 0 0 0 0 0 0 0 0 0 0 0 1 F F F F F Enter", "0000001F"},  // 13 zeros, 1, F
};

INSTANTIATE_TEST_SUITE_P(Keys, AddressEntry, testing::ValuesIn(kEntries), [](const auto& i) { return std::string(i.param.name); });

TEST(AddressEntry, PromptAndEchoOnTheStatusLine) {
  // The shots stand before any character, after an Enter that comes too early, after two digits
  // and after the Enter that ends the entry.
  const auto p = play("data 00005000\n", "F4 @ Enter @ 1 2 @ Enter @ q");
  ASSERT_EQ(p.shots.size(), 4u) << p.result.err;
  EXPECT_EQ(p.shots[0].text(0, 49, 21), " enter new address:  ");
  EXPECT_EQ(attrs(p.shots[0], 1, 49, 19), "07070707070707070707070707070707070707");
  EXPECT_EQ(p.shots[1].text(0, 49, 21), " enter new address:  ") << "Enter before a character: still waiting";
  EXPECT_EQ(p.shots[2].text(0, 49, 23), " enter new address: 12 ");
  EXPECT_EQ(attrs(p.shots[2], 20, 49, 2), "0707");
  EXPECT_EQ(p.shots[3].row(49), std::string(80, ' '));
  EXPECT_EQ(p.shots[3].text(2, 36, 8), "00000012");
}

// The entry takes fifteen characters and refuses the rest; all of it goes
// from the status line afterwards.
TEST(AddressEntry, LongEntryStopsAtFifteenCharacters) {
  // Twenty-one characters are typed and 123456789ABCDEF is kept. The 36 cells compared are 19 of
  // the prompt, 15 of the entry and two blanks, which show that the sixteenth character left no
  // echo.
  const auto p = play("data 00005000\n", "F4 " + typed("123456789ABCDEF012345") + "@ Enter @ q");
  ASSERT_EQ(p.shots.size(), 2u) << p.result.err;
  EXPECT_EQ(p.shots[0].text(1, 49, 36), "enter new address: 123456789ABCDEF  ");
  EXPECT_EQ(p.shots[1].row(49), std::string(80, ' '));
  EXPECT_EQ(p.shots[1].text(2, 36, 8), "FFFFFFFF");
  EXPECT_EQ(p.result.status, 0);
}

// Keys without a command change nothing: the same screen, no request.
TEST(Loop, KeysWithoutACommandOnlyRedraw) {
  const char* const keys[] = {"F5", "F10", "Q", "A", "c", "Esc", "Enter", "Space", "Tab", "Backspace",
                              "Home", "End", "Insert", "Delete", "Ctrl+C", "Ctrl+Break", "x", "4"};
  std::string script = "@";
  for (const char* k : keys) script += std::string(" ") + k + " @";
  const auto p = play("reg eax=12345678 eip=00401000\nmem 00401000 90 C3\ndata 00001000\nmem 00001000 41 42\n",
                      script + " q");
  ASSERT_EQ(p.shots.size(), std::size(keys) + 1) << p.result.err;
  // Each shot is compared with the first, not with the one before, and by characters only; text()
  // leaves the attributes out.
  for (size_t i = 0; i < std::size(keys); ++i)
    EXPECT_EQ(screentest::text(p.shots[i + 1]), screentest::text(p.shots[0])) << "after " << keys[i];
  EXPECT_TRUE(p.requests.empty());
  EXPECT_EQ(p.result.status, 0);
}

struct ExecCase {
  const char* key;
  const char* request;
  int blanks;  // the message's length: the cells the loop clears in 07h
};

void PrintTo(const ExecCase& c, std::ostream* os) { *os << c.key; }

class ExecKeys : public testing::TestWithParam<ExecCase> {};

// An ordinary stop after a trace or go-to: no stop message, no wait; the
// status line is left blank, and its colours show that the loop cleared
// exactly its message.
TEST_P(ExecKeys, ClearTheirMessageAfterAnOrdinaryStop) {
  // The step has no result line and ends as an ordinary stop. It moves eip over the one-byte
  // instruction 90, from 00001000 to 00001001, which is also the address the go-to keys must ask
  // for.
  const auto p = play("reg eip=00001000\nmem 00001000 90\nstep\nreg eip=00001001\n", std::string(GetParam().key) + " @ q");
  ASSERT_EQ(p.shots.size(), 1u) << p.result.err;
  ASSERT_EQ(p.requests.size(), 1u);
  EXPECT_EQ(p.requests[0], GetParam().request);
  const auto& s = p.shots[0];
  EXPECT_EQ(s.row(49), std::string(80, ' '));
  // Column 0 is not part of the message. For F7 the row is one cell of 00, eight of 07 and 71 of
  // 00, 80 in all.
  std::string want = "00";
  for (int i = 0; i < GetParam().blanks; ++i) want += "07";
  for (int i = 1 + GetParam().blanks; i < 80; ++i) want += "00";
  EXPECT_EQ(attrs(s, 0, 49, 80), want);
  EXPECT_EQ(s.text(2, 1, 9), "00001001:") << "the panes show the new state";
}

const ExecCase kExec[] = {
    {"F6", "goto 00001001", 7},
    {"F7", "trace", 8},
    {"F8", "goto 00001001", 7},
};

INSTANTIATE_TEST_SUITE_P(Keys, ExecKeys, testing::ValuesIn(kExec), [](const auto& i) { return std::string(i.param.key); });

}  // namespace

namespace {

// The view keys hand over to the target screen view with their number;
// after its key the debugger screen is back whole.
TEST(Loop, ViewKeysShowTheirViewAndComeBack) {
  const char* const views[][2] = {{"1", "show 0"}, {"2", "show 1"}, {"3", "show 2"}};
  for (const auto& v : views) {
    // Space is the key that ends the view; it must add no request of its own.
    const auto p = screentest::play("mode 0\nreg eip=00401000\nmem 00401000 90\n", std::string("@ ") + v[0] + " Space @ q");
    ASSERT_EQ(p.shots.size(), 2u) << v[0] << ": " << p.result.err;
    EXPECT_EQ(p.requests, std::vector<std::string>{v[1]}) << v[0];
    EXPECT_EQ(screentest::text(p.shots[1]), screentest::text(p.shots[0])) << v[0];
  }
}

}  // namespace
