// The text helpers, the tables and the classification tests.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "support.h"

namespace {

struct TextCase {
  const char* what;
  void (*append)(char*);
  const char* expected;
};

// Values wider than the field lose their high digits: 0x12345 as a word gives 2345, and the nine
// digits of 0x1ABCDEF01 as a dword give ABCDEF01. The cat_opw rows set ins_opsize first because it
// picks the width, eight digits for 1 and four for 0.
const TextCase text_cases[] = {
    {"byte 0A", [](char* s) { cat_byte(s, 0x0A); }, "0A"},
    {"byte FF", [](char* s) { cat_byte(s, 0xFF); }, "FF"},
    {"word 1F", [](char* s) { cat_word(s, 0x1F); }, "001F"},
    {"word keeps 16 bits", [](char* s) { cat_word(s, 0x12345); }, "2345"},
    {"dword -4", [](char* s) { cat_dword(s, static_cast<uint32_t>(-4)); }, "FFFFFFFC"},
    {"dword keeps 32 bits", [](char* s) { cat_dword(s, 0x1ABCDEF01ul); }, "ABCDEF01"},
    {"opw 32", [](char* s) { ins_opsize = 1; cat_opw(s, 0x12345678); }, "12345678"},
    {"opw 16", [](char* s) { ins_opsize = 0; cat_opw(s, 0x12345678); }, "5678"},
    {"opw 32 sign-extended", [](char* s) { ins_opsize = 1; cat_opw(s, 0xFFFFFF80); }, "FFFFFF80"},
    {"opw 16 sign-extended", [](char* s) { ins_opsize = 0; cat_opw(s, 0xFFFFFF80); }, "FF80"},
    {"couple", [](char* s) { cat_couple(s, "eax", "[ebx]"); }, "eax,[ebx]"},
    {"couple of empty texts", [](char* s) { cat_couple(s, "", ""); }, ","},
};

TEST(TextHelpers, AppendFixedWidthUpperCaseHex) {
  for (const TextCase& c : text_cases) {
    // The text starts with "x:" so that a helper that overwrote the buffer instead of appending
    // would fail.
    char s[80] = "x:";
    c.append(s);
    EXPECT_EQ(std::string("x:") + c.expected, s) << c.what;
  }
  // The last cat_opw row leaves the global ins_opsize at 0, which would otherwise carry over to
  // whatever runs next in this process.
  ins_opsize = 1;
}

TEST(TextHelpers, NeverWriteMoreThan79Characters) {
  // Room for 79 characters, the terminator at index 79 and one guard byte at index 80, which keeps
  // its '#' unless a helper writes too far.
  char s[81];
  std::memset(s, '#', sizeof s);
  s[0] = 0;
  // Thirty times eight digits is 240 characters, so the buffer fills up during the tenth call:
  // nine calls give 72, and only seven digits of the next fit. cat_couple then starts with a full
  // buffer.
  for (int i = 0; i < 30; i++) cat_dword(s, 0xDEADBEEF);
  cat_couple(s, "eax", "ebx");
  EXPECT_EQ(79u, std::strlen(s));
  EXPECT_EQ('#', s[80]);
}

TEST(Tables, GroupMembersWithoutText) {
  EXPECT_STREQ("", group3[1]);
  EXPECT_STREQ("", group4[7]);
  // The index is the reg field of the ModR/M byte: in x86's FFh group, 2 and 3 are the near and
  // far call, 4 and 5 the near and far jmp, and each pair shares one text.
  EXPECT_STREQ("call ", group4[2]);
  EXPECT_STREQ("call ", group4[3]);
  EXPECT_STREQ("jmp ", group4[4]);
  EXPECT_STREQ("jmp ", group4[5]);
}

TEST(Tables, OperandSizeChangesExactlyTheListedOpcodes) {
  std::set<int> differ;
  for (int i = 0x40; i <= 0x61; i++) differ.insert(i);
  for (int i = 0x91; i <= 0x99; i++) differ.insert(i);
  for (int i : {0x6D, 0x6F, 0x9C, 0x9D, 0xA5, 0xA7, 0xAB, 0xAD, 0xAF, 0xCF, 0xED, 0xEF}) differ.insert(i);
  // 34 + 9 + 12 codes; a code listed twice would make the set smaller and stop the test here. 90h
  // is left out because it is nop at both sizes.
  ASSERT_EQ(55u, differ.size());
  for (int i = 0; i < 256; i++)
    EXPECT_EQ(differ.count(i) == 1, std::strcmp(single32[i], single16[i]) != 0) << std::hex << i;
}

TEST(Tables, SampleEntries) {
  EXPECT_STREQ("inc ebx", single32[0x43]);
  EXPECT_STREQ("inc bx", single16[0x43]);
  EXPECT_STREQ("xchg eax,edi", single32[0x97]);
  EXPECT_STREQ("xchg ax,cx", single16[0x91]);
  EXPECT_STREQ("nop", single16[0x90]);
  EXPECT_STREQ("int 03", single32[0xCC]);
  EXPECT_STREQ("out dx,eax", single32[0xEF]);
  EXPECT_STREQ("bswap edi", extend32[0xCF]);
  EXPECT_STREQ("pop gs", extend32[0xA9]);
  EXPECT_STREQ("jnle ", jump[15]);
  EXPECT_STREQ("setnle ", set[15]);
  EXPECT_STREQ("gs", sreg[5]);
}

// Heads end in exactly one blank, complete texts in none; all lower case.
TEST(Tables, TextsAreWellFormed) {
  auto check = [](const char* const* t, int n, bool heads, const char* name) {
    for (int i = 0; i < n; i++) {
      std::string s = t[i];
      // Group members without text are empty and have no first or last character to check.
      if (s.empty()) continue;
      for (char c : s) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << name << " " << i;
      EXPECT_NE(' ', s.front()) << name << " " << i;
      if (heads) {
        EXPECT_EQ(' ', s.back()) << name << " " << i;
        EXPECT_NE(' ', s[s.size() - 2]) << name << " " << i;
      } else {
        EXPECT_NE(' ', s.back()) << name << " " << i;
      }
    }
  };
  check(jump, 16, true, "jump");
  check(set, 16, true, "set");
  check(group1, 8, true, "group1");
  check(group2, 8, true, "group2");
  check(group3, 8, true, "group3");
  check(group4, 8, true, "group4");
  check(single32, 256, false, "single32");
  check(single16, 256, false, "single16");
  check(extend32, 256, false, "extend32");
}

TEST(Prefix, ExactlyTheElevenBytes) {
  const std::set<int> prefixes = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF2, 0xF3, 0x0F};
  for (int c = 0; c < 256; c++) EXPECT_EQ(prefixes.count(c), static_cast<size_t>(is_prefix(static_cast<unsigned char>(c)))) << std::hex << c;
}

struct VolatileCase {
  std::vector<unsigned char> bytes;
  int expected;
};

TEST(Prefix, VolatileInstructionsAreJumpsAndReturns) {
  // The first byte decides, except that 0Fh needs the second: 0F 84 is a near jz, 0F 94 is setz.
  // Calls, loop, jecxz, interrupts and indirect jumps through FFh expect 0, and so does a jump or
  // return behind another prefix, such as 2E 74 or 66 C3.
  const VolatileCase cases[] = {
      {{0x74, 0x05}, 1},       {{0x70, 0x00}, 1},       {{0x7F, 0x00}, 1},
      {{0x0F, 0x84}, 1},       {{0x0F, 0x80}, 1},       {{0x0F, 0x8F}, 1},
      {{0xC3, 0x00}, 1},       {{0xC2, 0x04}, 1},       {{0xCA, 0x04}, 1},
      {{0xCB, 0x00}, 1},       {{0xCF, 0x00}, 1},       {{0xEB, 0xFE}, 1},
      {{0xE9, 0x00}, 1},       {{0xEA, 0x00}, 1},
      {{0xE8, 0x00}, 0},       {{0xE2, 0xFE}, 0},       {{0xCD, 0x21}, 0},
      {{0xFF, 0xE0}, 0},       {{0x0F, 0x94}, 0},       {{0x2E, 0x74, 0x05}, 0},
      {{0x9A, 0x00}, 0},       {{0xFF, 0x10}, 0},       {{0xE3, 0x00}, 0},
      {{0xCC, 0x00}, 0},       {{0x0F, 0x90}, 0},       {{0x66, 0xC3}, 0},
  };
  for (const VolatileCase& c : cases) {
    Window w(c.bytes);
    EXPECT_EQ(c.expected, volatile_inst(w.begin())) << hex_bytes(c.bytes);
  }
}

// The second byte is only read inside the window: a lone 0Fh at the window
// end is no jump, and a return there still is one.
TEST(Prefix, VolatileReadsOnlyInsideTheWindow) {
  Window escape({0x0F});
  EXPECT_EQ(0, volatile_inst(escape.begin()));
  Window ret({0xC3});
  EXPECT_EQ(1, volatile_inst(ret.begin()));
}

}  // namespace
