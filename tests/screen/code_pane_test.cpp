// The code pane: 34 instructions from eip with their addresses, bytes and
// texts, the current one on a blue bar, and the address after it that the
// step commands run to.
#include <gtest/gtest.h>

#include <cstdio>

#include "play.h"

namespace {

using screentest::attrs;
using screentest::play;

TEST(CodePane, ColumnsOfOneRow) {
  const auto p = play("reg eip=00001000\nmem 00001000 90\n", "@ F6 q");
  ASSERT_EQ(p.shots.size(), 1u) << p.result.err;
  const auto& s = p.shots[0];
  EXPECT_EQ(s.text(0, 1, 2), "│ ");
  EXPECT_EQ(s.text(2, 1, 9), "00001000:");
  EXPECT_EQ(s.text(11, 1, 20), "90                  ");
  EXPECT_EQ(s.text(31, 1, 3), "nop");
  EXPECT_EQ(s.text(34, 1, 32), std::string(32, ' '));
  // The address after the nop, where F6 runs to.
  ASSERT_EQ(p.requests.size(), 1u);
  EXPECT_EQ(p.requests[0], "goto 00001001");
}

TEST(CodePane, CurrentRowIsABlueBarAcrossThePane) {
  const auto p = play("reg eip=00401000\nmem 00401000 C3\n", "@ q");
  ASSERT_EQ(p.shots.size(), 1u) << p.result.err;
  const auto& s = p.shots[0];
  std::string bar, grey;
  for (int i = 0; i < 65; ++i) bar += "1F", grey += "70";
  EXPECT_EQ(attrs(s, 1, 1, 65), bar);
  for (int y = 2; y <= 34; ++y) EXPECT_EQ(attrs(s, 1, y, 65), grey) << "row " << y;
  EXPECT_EQ(s.attr(0, 1), 0x71) << "the border keeps the frame's colour";
  EXPECT_EQ(s.attr(66, 1), 0x71);
}

// Linear decoding from eip: each row starts where the previous one ended.
// The 11-byte store shows nine bytes and its text cut after 34 characters;
// the next row still starts after all eleven.
TEST(CodePane, RowsFollowEachOtherAndLongOnesAreCut) {
  const auto p = play("reg eip=0040FFF8\n"
                      "mem 0040FFF8 55 89 E5 C7 84 88 78 56 34 12 EF BE AD DE E8 00 00 00 00 C9 C3\n",
                      "@ q");
  ASSERT_EQ(p.shots.size(), 1u) << p.result.err;
  const auto& s = p.shots[0];
  struct {
    const char* address;
    const char* bytes;  // columns 11 to 28
    const char* text;   // columns 31 to 64
  } const rows[] = {
      {"0040FFF8:", "55                ", "push ebp"},
      {"0040FFF9:", "89E5              ", "mov ebp,esp"},
      {"0040FFFB:", "C7848878563412EFBE", "mov [4 * ecx + eax + 12345678],DEA"},
      {"00410006:", "E800000000        ", "call 0041000B"},
      {"0041000B:", "C9                ", "leave"},
      {"0041000C:", "C3                ", "ret"},
  };
  for (int i = 0; i < 6; ++i) {
    const int y = 1 + i;
    EXPECT_EQ(s.text(2, y, 9), rows[i].address) << "row " << y;
    EXPECT_EQ(s.text(11, y, 18), rows[i].bytes) << "row " << y;
    EXPECT_EQ(s.text(29, y, 2), "  ") << "row " << y;
    EXPECT_EQ(s.text(31, y, 34).substr(0, std::string(rows[i].text).size()), rows[i].text) << "row " << y;
    EXPECT_EQ(s.text(65, y, 1), " ") << "row " << y;
  }
  EXPECT_EQ(s.text(2, 34, 9), "00410043:") << "34 rows: the zeros after the ret decode as two-byte instructions";
}

// A run of prefixes is cut after 15 bytes, the longest instruction: the
// rows go on in steps of 15 and show nine bytes each.
TEST(CodePane, PrefixRunsAreCutAtFifteenBytes) {
  const auto p = play("reg eip=00002000\nfill 00002000 400 66\n", "@ q");
  ASSERT_EQ(p.shots.size(), 1u) << p.result.err;
  const auto& s = p.shots[0];
  for (int y = 1; y <= 34; ++y) {
    char want[16];
    std::snprintf(want, sizeof want, "%08X:", 0x2000 + 15 * (y - 1));
    EXPECT_EQ(s.text(2, y, 9), want) << "row " << y;
    EXPECT_EQ(s.text(11, y, 20), "666666666666666666  ") << "row " << y;
  }
}

TEST(CodePane, FollowsEipAfterATrace) {
  const auto p = play("reg eip=00001000\nmem 00001000 90 90 90 90 C3\nstep\nreg eip=00001004\n", "@ F7 @ q");
  ASSERT_EQ(p.shots.size(), 2u) << p.result.err;
  EXPECT_EQ(p.shots[0].text(2, 1, 9), "00001000:");
  EXPECT_EQ(p.shots[1].text(2, 1, 9), "00001004:");
  EXPECT_EQ(p.shots[1].text(31, 1, 3), "ret");
  EXPECT_EQ(p.shots[1].attr(2, 1), 0x1F);
}

struct StepCase {
  const char* name;
  const char* code;  // at eip 00003000
  const char* key;
  const char* request;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class Step : public testing::TestWithParam<StepCase> {};

// F6 always runs to the next instruction; F8 traces jumps and returns and
// runs over everything else, calls included.
TEST_P(Step, RequestForTheInstructionOnRowOne) {
  const auto p = play(std::string("reg eip=00003000\nmem 00003000 ") + GetParam().code + "\n",
                      std::string(GetParam().key) + " @ q");
  ASSERT_EQ(p.shots.size(), 1u) << p.result.err;
  ASSERT_EQ(p.requests.size(), 1u);
  EXPECT_EQ(p.requests[0], GetParam().request);
  EXPECT_EQ(p.shots[0].text(1, 49, 7), "       ") << "the message is cleared";
}

const StepCase kSteps[] = {
    {"f6_nop", "90", "F6", "goto 00003001"},
    {"f6_call", "E8 00 01 00 00", "F6", "goto 00003005"},
    {"f6_jmp", "EB 10", "F6", "goto 00003002"},
    {"f6_long", "C7 84 88 78 56 34 12 EF BE AD DE", "F6", "goto 0000300B"},
    {"f8_nop", "90", "F8", "goto 00003001"},
    {"f8_call", "E8 00 01 00 00", "F8", "goto 00003005"},
    {"f8_call_indirect", "FF 15 00 20 00 00", "F8", "goto 00003006"},
    {"f8_jmp_short", "EB 10", "F8", "trace"},
    {"f8_jmp_near", "E9 00 01 00 00", "F8", "trace"},
    {"f8_jz", "74 FE", "F8", "trace"},
    {"f8_jnz_near", "0F 85 00 01 00 00", "F8", "trace"},
    {"f8_ret", "C3", "F8", "trace"},
    {"f8_ret_imm", "C2 08 00", "F8", "trace"},
};

INSTANTIATE_TEST_SUITE_P(Keys, Step, testing::ValuesIn(kSteps), [](const auto& i) { return std::string(i.param.name); });

// After a trace the next step goes from the new instruction, not the old.
TEST(Step, NextInstructionBelongsToTheNewRowOne) {
  const auto p = play("reg eip=00001000\nmem 00001000 90 E8 00 00 00 00 C3\nstep\nreg eip=00001001\n"
                      "step\nreg eip=00001006\n",
                      "F7 F8 F6 q");
  EXPECT_EQ(p.result.status, 0) << p.result.err;
  const std::vector<std::string> want{"trace", "goto 00001006", "goto 00001007"};
  EXPECT_EQ(p.requests, want);
}

}  // namespace
