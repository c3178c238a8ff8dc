// Golden screens: the whole screen (characters and attributes) of each path
// a user takes, kept as a text dump under tests/screen/golden, one file a
// path. The other tests check the rules one at a time; these catch whatever
// else moved on the screen.
//
// After a deliberate change of the screen, rewrite the golden dumps with
//   VXL_UPDATE_GOLDEN=1 screen_tests --gtest_filter='*Golden*'
// and read `git diff tests/screen/golden` before committing it.
#include <gtest/gtest.h>

#include <string>

#include "golden.h"
#include "play.h"
#include "states.h"

namespace {

// A function prologue and a loop at eip, a stack frame, a string in the
// data window, the host's facts and a pending interrupt line.
const std::string kRealistic =
    "reg eax=0804A010 ebx=00000001 ecx=FFFFFFFF edx=00000400 esi=0804C000 edi=0804C100 esp=BFFFF6C0 ebp=BFFFF6E8\n"
    "reg eip=08049000 eflags=00000246\n"
    "mem 08049000 55 89 E5 57 56 53 83 EC 1C 8B 45 08 8B 55 0C 85 C0 74 1F 8D 76 00 0F B6 08 84 C9 74 0E\n"
    "mem 0804901D 38 0A 75 06 40 42 EB F1 31 C0 83 C4 1C 5B 5E 5F 5D C3 B8 01 00 00 00 EB F2 E8 C0 FF FF FF C3\n"
    "mem BFFFF6C0 00 C0 04 08 00 C1 04 08 E8 F6 FF BF 3A 90 04 08 01 00 00 00\n"
    "sys sys_type=1 heap_base=08050000 heap_top=08070000 heap_cur=08052340 file_base=00100000\n"
    "irqs 1\n"
    "data 0804A000\n"
    "mem 0804A000 48 65 6C 6C 6F 2C 20 77 6F 72 6C 64 21 0A 00 00 01 02 03 04 FF FE 80 7F 20 7E 14 13\n";

// The realistic state, then the state after one request that stops with
// `result` (hexadecimal) one instruction further on.
std::string stops_with(const char* result) {
  return kRealistic + "step\nreg eip=08049001 esp=BFFFF6BC\nresult " + result + "\n";
}

struct GoldenCase {
  const char* name;    // the golden dump: tests/screen/golden/NAME.txt
  std::string target;  // the test backend's state file
  const char* keys;    // the script; its one "@" takes the screen
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// The stop messages come in the groups of the debugger's message table:
// a processor exception (trace), the keyboard break and the target's end
// (run), and the row of every other value (a run that comes back with the
// ordinary stop, which a run always names). "stop_cleared" is the line
// after the key that closes a message.
const GoldenCase kGolden[] = {
    {"first_screen", kRealistic, "@ q"},
    {"format_bytes_text", kRealistic, "F1 @ q"},
    {"format_words", kRealistic, "F2 @ q"},
    {"format_dwords", kRealistic, "F3 @ q"},
    {"address_prompt", kRealistic, "F4 @ 4 0 Enter q"},
    {"address_entered", kRealistic, "F4 8 0 4 a 0 0 4 Enter @ q"},
    {"stop_exception", stops_with("D"), "F7 @ x q"},
    {"stop_keyboard_break", stops_with("21"), "F9 >Ctrl+C @ x q"},
    {"stop_program_end", stops_with("22"), "F9 @ x q"},
    {"stop_unknown", stops_with("20"), "F9 @ x q"},
    {"stop_cleared", stops_with("D"), "F7 x @ q"},
    {"about_box", kRealistic, "a @ x q"},
    {"view_1_return", kRealistic, "1 x @ q"},
    {"view_2_return", kRealistic, "2 x @ q"},
    {"view_3_return", kRealistic, "3 x @ q"},
    // The host tests compare their own first screen with this one.
    {"minimal_first_screen", vxltest::kMinimalState, "@ q"},
};

class Golden : public testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, ScreenIsTheGoldenDump) {
  const GoldenCase& c = GetParam();
  const auto p = screentest::play(c.target, c.keys);
  ASSERT_EQ(p.result.status, 0) << p.result.err;
  ASSERT_EQ(p.dumps.size(), 1u) << p.result.err;
  if (vxltest::updating_golden()) {
    vxltest::write_golden(c.name, p.dumps[0]);
    GTEST_SKIP() << "rewrote " << vxltest::golden_file(c.name);
  }
  const std::string diff = vxltest::golden_diff(c.name, p.dumps[0]);
  EXPECT_TRUE(diff.empty()) << diff;
}

INSTANTIATE_TEST_SUITE_P(Paths, Golden, testing::ValuesIn(kGolden), [](const auto& i) { return std::string(i.param.name); });

}  // namespace
