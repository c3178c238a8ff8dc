/*
 * Compares the answers of examine, register_lines and table_part with the exact lines expected, so
 * a change of spacing, digits or order is a failure. examine reaches its target through the two
 * functions of a TargetView, one that reads memory and one that names an address; view() builds
 * them over a small fixed memory. The register and table tests pass their data in directly, and
 * table_part picks from lines of text already made.
 */
#include "kormalix/commands/answers.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using kmx::commands::Examine;

// Memory from 1000h: 16 bytes, then a string; nothing below 1000h or from 1020h.
kmx::commands::TargetView view() {
  // Numbers are stored low byte first: 78 56 34 12 at 1000h is the word 12345678h. The bytes from
  // 1014h are code, for the case with format i.
  static const uint8_t mem[32] = {0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x10, 0x00, 0x00, 0x41, 0x0A, 0x80, 0x01,
                                  'h',  'i',  '"',  0,    0x55, 0x89, 0xE5, 0xC3, 0,    0,    0,    0,    0,    0,    0,    0};
  return {[](uint32_t a, std::span<uint8_t> out) {
            for (size_t i = 0; i < out.size(); ++i) {
              const uint32_t x = a + static_cast<uint32_t>(i);
              // The range is tested byte by byte, so a read that crosses 1020h fails as a whole
              // even though its first bytes are already in out.
              if (x < 0x1000 || x >= 0x1020) return false;
              out[i] = mem[x - 0x1000];
            }
            return true;
          },
          [](uint32_t a) { return a == 0x1000 ? std::string("table") : a == 0x1014 ? std::string("f") : std::string(); }};
}

struct Case {
  Examine e;
  std::vector<std::string> lines;
  // Where a following examine would go on; after a failed read, the address that could not be
  // read.
  uint32_t next;
};

class Examining : public testing::TestWithParam<Case> {};

TEST_P(Examining, LinesAsGdbGivesThem) {
  const auto got = kmx::commands::examine(GetParam().e, view());
  EXPECT_EQ(got.lines, GetParam().lines);
  EXPECT_EQ(got.next, GetParam().next);
}

// Examine is given as address, count, format and unit. Five words from 1000h take two lines, four
// words on the first, and the fifth is 68 69 22 00, shown as 00226968. The string at 1010h moves
// next on by four, its closing zero included; the two instructions are 1 and 2 bytes long, so next
// is 1017h.
const Case kCases[] = {
    {{0x1000, 2, 'x', 'w'}, {"00001000 <table>: 12345678 FFFFFFFF"}, 0x1008},
    {{0x1000, 5, 'x', 'w'}, {"00001000 <table>: 12345678 FFFFFFFF 00001000 01800A41", "00001010: 00226968"}, 0x1014},
    {{0x1004, 2, 'd', 'w'}, {"00001004: -1 4096"}, 0x100C},
    {{0x1004, 1, 'u', 'h'}, {"00001004: 65535"}, 0x1006},
    {{0x1000, 2, 'o', 'b'}, {"00001000 <table>: 0170 0126"}, 0x1002},
    {{0x100C, 1, 't', 'b'}, {"0000100C: 01000001"}, 0x100D},
    {{0x100C, 3, 'c', 'w'}, {"0000100C: 65 'A' 10 '\\x0a' 128 '\\x80'"}, 0x100F},  // c reads bytes whatever the unit
    {{0x1008, 1, 'a', 'w'}, {"00001008: 00001000 <table>"}, 0x100C},
    {{0x1000, 1, 'x', 'g'}, {"00001000 <table>: FFFFFFFF12345678"}, 0x1008},
    {{0x1010, 1, 's', 'w'}, {"00001010: \"hi\\\"\""}, 0x1014},
    {{0x1014, 2, 'i', 'w'}, {"00001014 <f>: push ebp", "00001015: mov ebp, esp"}, 0x1017},
    // a read that fails ends the answer where it failed
    {{0x101C, 2, 'x', 'w'}, {"0000101C: 00000000 <error: cannot read memory at 00001020>"}, 0x1020},
    {{0x0FFC, 1, 'x', 'b'}, {"00000FFC: <error: cannot read memory at 00000FFC>"}, 0x0FFC},
};

INSTANTIATE_TEST_SUITE_P(Commands, Examining, testing::ValuesIn(kCases));

TEST(Registers, InfoRegistersNamesEveryRegisterAndTheFlags) {
  kmx::Registers r;
  r.eax = 0xFFFFFFFE;
  r.eip = 0x08049000;
  r.eflags = 0x246;
  // These values are bytes, lowest first: 00 20 F7 F7 is printed as F7F72000, and the two bytes of
  // cs give four digits.
  const std::vector<kmx::MachineRegister> more = {{"segment", "cs", {0x23, 0}}, {"base", "gs_base", {0x00, 0x20, 0xF7, 0xF7}}};
  const auto all = kmx::commands::register_lines(r, more, {});
  ASSERT_EQ(all.size(), 12u);
  EXPECT_EQ(all[0], "eax        FFFFFFFE  -2");
  EXPECT_EQ(all[8], "eip        08049000  134516736");
  // 246h is 200h + 40h + 4 + 2: IF, ZF, PF, and bit 1, which gets no name.
  EXPECT_EQ(all[9], "eflags     00000246  [ PF ZF IF ]");
  EXPECT_EQ(all[10], "cs         0023");
  EXPECT_EQ(all[11], "gs_base    F7F72000");
  // The answer keeps the registers' own order, not the order they were asked for.
  EXPECT_EQ(kmx::commands::register_lines(r, more, {"cs", "eax"}), (std::vector<std::string>{"eax        FFFFFFFE  -2", "cs         0023"}));
  EXPECT_EQ(kmx::commands::register_lines(r, more, {"xmm9"}), std::vector<std::string>{"Invalid register `xmm9'"});
}

// The system tables as a machine gives them, and each part that info asks for.
TEST(SystemTables, EachInfoWordItsPart) {
  const std::vector<std::string> tables = {
      "GDTR 00101000:0027  IDTR 00102000:07FF  LDTR 0000  TR 0018",
      "GDT  base 00101000  limit 0027  5 entries",
      "0008  code",
      "0018  TSS32 busy",
      "IDT  base 00102000  limit 07FF  256 gates",
      "0E #PF  0008:00100400",
      "TSS  0018  base 00103000  limit 0040  32-bit",
      "SS0:ESP0 0010:00104000",
      "linear C00B8000  32-bit paging",
      "PDE   00105C00[300]  00106003  P RW",
      "-> physical 000B8000 (4 KiB page, RW supervisor)",
      "TSS 0018h: limit 0040h is under 67h",
  };
  const std::string head = tables[0], finding = tables.back();
  struct Part {
    const char* which;
    std::vector<std::string> want;
  };
  const Part cases[] = {
      {"gdt", {head, tables[1], tables[2], tables[3], finding}},
      {"idt", {head, tables[4], tables[5], finding}},
      {"tss", {head, tables[6], tables[7], finding}},
      {"tab", {head, tables[8], tables[9], tables[10], finding}},
      {"tables", tables},
  };
  for (const Part& c : cases) EXPECT_EQ(kmx::commands::table_part(tables, c.which), c.want) << c.which;

  // A walk that stops short ends as well; a table's problem goes with the registers.
  const std::vector<std::string> stopped = {head, "TSS unreadable at 00103000", "linear 00000000  32-bit paging",
                                            "PDE   00105000[000]  00000000  p", "stopped: the PDE is not present",
                                            "CR3 00105001 is not page-aligned"};
  EXPECT_EQ(kmx::commands::table_part(stopped, "gdt"), (std::vector<std::string>{head, stopped[1], stopped[5]}));
  EXPECT_TRUE(kmx::commands::table_part({}, "gdt").empty());
}

}  // namespace
