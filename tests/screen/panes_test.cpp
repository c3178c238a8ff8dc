// The right-hand column: registers, flags, the system pane, the interrupt
// lines and the stack column.
#include <gtest/gtest.h>

#include "play.h"

namespace {

using screentest::attrs;
using screentest::play;

TEST(Registers, EachRegisterOnItsRowInEightDigits) {
  const auto p = play(
      "reg eax=89ABCDEF ebx=00000001 ecx=FFFFFFFF edx=00010000 esi=0000ABCD edi=12345678 esp=0012FF00 ebp=80000000\n",
      "@ q");
  ASSERT_EQ(p.shots.size(), 1u) << p.result.err;
  const auto& s = p.shots[0];
  const char* const want[] = {"eax 89ABCDEF", "ebx 00000001", "ecx FFFFFFFF", "edx 00010000",
                              "esi 0000ABCD", "edi 12345678", "esp 0012FF00", "ebp 80000000"};
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(s.text(67, 1 + k, 12), want[k]) << "row " << 1 + k;
    EXPECT_EQ(attrs(s, 71, 1 + k, 8), "7070707070707070") << "row " << 1 + k;
  }
}

struct FlagCase {
  const char* eflags;
  const char* cells;  // OF SF AF CF (column 71, rows 10 to 13), then DF ZF PF (column 77, rows 10 to 12)
};

void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.eflags; }

class Flags : public testing::TestWithParam<FlagCase> {};

TEST_P(Flags, SevenBitsEachInItsCell) {
  const auto p = play(std::string("reg eflags=") + GetParam().eflags + "\n", "@ q");
  ASSERT_EQ(p.shots.size(), 1u) << p.result.err;
  const auto& s = p.shots[0];
  std::string got;
  for (int y = 10; y <= 13; ++y) got += s.text(71, y, 1);
  for (int y = 10; y <= 12; ++y) got += s.text(77, y, 1);
  EXPECT_EQ(got, GetParam().cells);
  for (int y = 10; y <= 13; ++y) EXPECT_EQ(s.attr(71, y), 0x70);
  EXPECT_EQ(s.text(77, 13, 1), " ") << "row 13 has no second flag";
}

const FlagCase kFlags[] = {
    {"00000246", "0000011"},  // ZF and PF; IF (bit 9) has no cell
    {"00000000", "0000000"},
    {"00000800", "1000000"},  // OF
    {"00000080", "0100000"},  // SF
    {"00000010", "0010000"},  // AF
    {"00000001", "0001000"},  // CF
    {"00000400", "0000100"},  // DF
    {"00000040", "0000010"},  // ZF
    {"00000004", "0000001"},  // PF
    {"FFFFF32A", "0000000"},  // every bit without a cell, none with one
    {"FFFFFFFF", "1111111"},
};

INSTANTIATE_TEST_SUITE_P(Pane, Flags, testing::ValuesIn(kFlags), [](const auto& i) { return std::string(i.param.eflags); });

struct SysCase {
  const char* sys_type;
  const char* shown;  // the eight cells from column 71
};

void PrintTo(const SysCase& c, std::ostream* os) { *os << c.sys_type; }

class SystemName : public testing::TestWithParam<SysCase> {};

// After a step from a state with the longest name, so that what the cells
// hold afterwards is all this state's.
TEST_P(SystemName, NameOrUnknownKindInTheEightCells) {
  const auto p = play(std::string("sys sys_type=2\nstep\nsys sys_type=") + GetParam().sys_type + "\n", "@ F7 @ q");
  ASSERT_EQ(p.shots.size(), 2u) << p.result.err;
  EXPECT_EQ(p.shots[0].text(71, 15, 8), "VCPI    ");
  EXPECT_EQ(p.shots[1].text(71, 15, 8), GetParam().shown);
  EXPECT_EQ(attrs(p.shots[1], 71, 15, 8), "7070707070707070");
}

const SysCase kSys[] = {
    {"0", "raw     "},
    {"1", "XMS     "},
    {"2", "VCPI    "},
    {"10001", "XMS     "},  // only the low 16 bits select the name
    {"3", "?3      "},
    {"FFFF", "?FFFF   "},
    {"FFFFFFFF", "?FFFF   "},
    {"12340100", "?100    "},
};

INSTANTIATE_TEST_SUITE_P(Pane, SystemName, testing::ValuesIn(kSys), [](const auto& i) { return std::string("t") + i.param.sys_type; });

TEST(SystemPane, HeapBoundsAndDataFile) {
  const auto p = play(
      "sys heap_base=00500000 heap_top=00600000 heap_cur=0052A000 file_base=00001000\n"
      "step\nsys file_base=0\n"
      "step\nsys file_base=FFFFFFFF\n",
      "@ F7 @ F7 @ q");
  ASSERT_EQ(p.shots.size(), 3u) << p.result.err;
  EXPECT_EQ(p.shots[0].text(71, 17, 8), "00500000");
  EXPECT_EQ(p.shots[0].text(71, 18, 8), "00600000");
  EXPECT_EQ(p.shots[0].text(71, 19, 8), "0052A000");
  EXPECT_EQ(p.shots[0].text(71, 20, 8), "00001000") << "a small base keeps its leading zeros";
  EXPECT_EQ(p.shots[1].text(71, 20, 8), "no data ") << "no digit of the earlier base stays";
  EXPECT_EQ(p.shots[2].text(71, 20, 8), "FFFFFFFF");
}

TEST(Irqs, MarkedLinesLitOnceThenCleared) {
  // Lines 0 and 2 at start-up; line 7 and bits without a digit with the step.
  const auto p = play("irqs 5\nstep\nirqs FF80\n", "@ F5 @ F7 @ F5 @ q");
  ASSERT_EQ(p.shots.size(), 4u) << p.result.err;
  const char* const want[] = {
      "1F701F7070707070",
      "7070707070707070",  // a refresh with no new marks: all black on grey
      "707070707070701F",
      "7070707070707070",
  };
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(p.shots[i].text(71, 34, 8), "01234567") << "shot " << i;
    EXPECT_EQ(attrs(p.shots[i], 71, 34, 8), want[i]) << "shot " << i;
  }
}

TEST(Stack, TwelveDoublewordsFromEsp) {
  const auto p = play("reg esp=0012FF00\nmem 0012FF00 78 56 34 12\nmem 0012FF04 01 00 00 80\nfill 0012FF08 2C AA\n"
                      "mem 0012FF30 EF BE AD DE\n",
                      "@ q");
  ASSERT_EQ(p.shots.size(), 1u) << p.result.err;
  const auto& s = p.shots[0];
  EXPECT_EQ(s.text(67, 36, 12), "--> 12345678");
  EXPECT_EQ(s.text(71, 37, 8), "80000001");
  for (int y = 38; y <= 47; ++y) EXPECT_EQ(s.text(71, y, 8), "AAAAAAAA") << "row " << y;
  // The thirteenth doubleword (DEADBEEF) has no row: row 48 is the border.
  EXPECT_EQ(s.row(48).find("DEADBEEF"), std::string::npos);
}

}  // namespace
