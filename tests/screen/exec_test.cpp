// Stop reasons on the status line: which requests check them, the text of
// every reason, the wait for a key and the blanking afterwards.
#include <gtest/gtest.h>

#include "play.h"

namespace {

using screentest::attrs;
using screentest::play;

struct StopCase {
  const char* name;
  const char* key;     // F7 trace, F6 go to, F9 run
  const char* result;  // the stop reason the host reports
  const char* text;    // the message, or "" for none
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class Stop : public testing::TestWithParam<StopCase> {};

// The message waits on row 49 in light red until a key; that key (F2
// here) is consumed whole and changes nothing; then 55 cells are blanked
// in the message's colour, and the loop's own message length in 07h.
TEST_P(Stop, MessageWaitsForAKeyAndIsBlanked) {
  const StopCase& c = GetParam();
  const std::string state = std::string("reg eip=00001000\nmem 00001000 90\nstep\nreg eip=00001001\nresult ") + c.result + "\n";
  const std::string text = c.text;
  const auto p = play(state, std::string(c.key) + (text.empty() ? "" : " @ F2") + " @ q");
  ASSERT_EQ(p.shots.size(), text.empty() ? 1u : 2u) << p.result.err;
  ASSERT_EQ(p.requests.size(), 1u);
  const vxltest::Screen& after = p.shots.back();
  EXPECT_EQ(after.row(49), std::string(80, ' '));
  EXPECT_EQ(after.text(2, 1, 9), "00001001:");
  EXPECT_EQ(after.text(14, 36, 1), " ") << "the key at the message is not a command: still the byte format";
  if (text.empty()) return;
  const vxltest::Screen& during = p.shots[0];
  EXPECT_EQ(during.text(0, 49, 1 + static_cast<int>(text.size()) + 1), " " + text + " ");
  std::string red;
  for (size_t i = 0; i < text.size(); ++i) red += "0C";
  EXPECT_EQ(attrs(during, 1, 49, static_cast<int>(text.size())), red);
  const int own = std::string(c.key) == "F7" ? 8 : std::string(c.key) == "F9" ? 6 : 7;
  std::string want = "00";
  for (int i = 1; i < 80; ++i) want += i <= own ? "07" : i <= 55 ? "0C" : "00";
  EXPECT_EQ(attrs(after, 0, 49, 80), want);
}

const char kUnknown[] = ".KMX: [??] quantum electron misconvergence fault";

const StopCase kStops[] = {
    {"trace_00", "F7", "0", ".KMX: [00] divide fault"},
    {"trace_01", "F7", "1", ".KMX: [01] debugger fault/trap"},
    {"trace_02", "F7", "2", ".KMX: [02] NMI interrupt"},
    {"trace_03", "F7", "3", ".KMX: [03] breakpoint trap"},
    {"trace_04", "F7", "4", ".KMX: [04] overflow trap"},
    {"trace_05", "F7", "5", ".KMX: [05] array bound violation"},
    {"trace_06", "F7", "6", ".KMX: [06] invalid opcode fault"},
    {"trace_07", "F7", "7", ".KMX: [07] coprocessor not available fault"},
    {"trace_08", "F7", "8", ".KMX: [08] double fault abort"},
    {"trace_09", "F7", "9", ".KMX: [09] coprocessor segment overrun abort"},
    {"trace_0A", "F7", "A", ".KMX: [0A] invalid TSS fault"},
    {"trace_0B", "F7", "B", ".KMX: [0B] segment not present fault"},
    {"trace_0C", "F7", "C", ".KMX: [0C] stack fault"},
    {"trace_0D", "F7", "D", ".KMX: [0D] general protection fault"},
    {"trace_0E", "F7", "E", ".KMX: [0E] page fault"},
    {"trace_0F", "F7", "F", ".KMX: [0F] QOR's fault"},
    {"trace_10", "F7", "10", ".KMX: [10] coprocessor error fault"},
    {"trace_11", "F7", "11", ".KMX: [11] alignment check fault"},
    {"trace_18", "F7", "12", kUnknown},
    {"trace_ordinary", "F7", "20", ""},
    {"trace_32_with_high_bits", "F7", "10020", kUnknown},
    {"trace_2_16_plus_3", "F7", "10003", ".KMX: [03] breakpoint trap"},
    {"trace_break", "F7", "21", ".KMX: [KB] keyboard break fault"},
    {"trace_end", "F7", "22", ".KMX: program terminated normally"},
    {"trace_35", "F7", "23", kUnknown},
    {"trace_FFFF", "F7", "FFFF", kUnknown},
    {"goto_ordinary", "F6", "20", ""},
    {"goto_gp", "F6", "D", ".KMX: [0D] general protection fault"},
    {"goto_high_bits", "F6", "FFFF0020", kUnknown},
    {"run_ordinary", "F9", "20", kUnknown},  // a run always ends with a message
    {"run_end", "F9", "22", ".KMX: program terminated normally"},
    {"run_page_fault", "F9", "E", ".KMX: [0E] page fault"},
    {"run_2_16_plus_34", "F9", "10022", ".KMX: program terminated normally"},
};

INSTANTIATE_TEST_SUITE_P(Reasons, Stop, testing::ValuesIn(kStops), [](const auto& i) { return std::string(i.param.name); });

// A run that only a break ends: the message names it, and the loop goes on.
TEST(Stop, BreakDuringARun) {
  const auto p = play("reg eip=00001000\nmem 00001000 EB FE\nstep\nresult 21\nstep\n", "F9 >Ctrl+C @ Space F7 @ q");
  ASSERT_EQ(p.shots.size(), 2u) << p.result.err;
  EXPECT_EQ(p.shots[0].text(1, 49, 31), ".KMX: [KB] keyboard break fault");
  EXPECT_EQ(p.shots[1].row(49), std::string(80, ' '));
  const std::vector<std::string> want{"run", "trace"};
  EXPECT_EQ(p.requests, want);
}

// After the target has ended the loop still runs and takes commands.
TEST(Stop, LoopGoesOnAfterTheEnd) {
  const auto p = play("step\nresult 22\n", "F9 Space F3 @ q");
  ASSERT_EQ(p.shots.size(), 1u) << p.result.err;
  EXPECT_EQ(p.shots[0].text(12, 36, 9), "00000000 ") << "F3 after the end: the doubleword format";
  EXPECT_EQ(p.result.status, 0);
}

}  // namespace
