#include "kormalix/commands/answers.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using kmx::commands::Examine;

// Memory from 1000h: 16 bytes, then a string; nothing below 1000h or from 1020h.
kmx::commands::TargetView view() {
  static const uint8_t mem[32] = {0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x10, 0x00, 0x00, 0x41, 0x0A, 0x80, 0x01,
                                  'h',  'i',  '"',  0,    0x55, 0x89, 0xE5, 0xC3, 0,    0,    0,    0,    0,    0,    0,    0};
  return {[](uint32_t a, std::span<uint8_t> out) {
            for (size_t i = 0; i < out.size(); ++i) {
              const uint32_t x = a + static_cast<uint32_t>(i);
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
  uint32_t next;
};

class Examining : public testing::TestWithParam<Case> {};

TEST_P(Examining, LinesAsGdbGivesThem) {
  const auto got = kmx::commands::examine(GetParam().e, view());
  EXPECT_EQ(got.lines, GetParam().lines);
  EXPECT_EQ(got.next, GetParam().next);
}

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
  const std::vector<kmx::MachineRegister> more = {{"segment", "cs", {0x23, 0}}, {"base", "gs_base", {0x00, 0x20, 0xF7, 0xF7}}};
  const auto all = kmx::commands::register_lines(r, more, {});
  ASSERT_EQ(all.size(), 12u);
  EXPECT_EQ(all[0], "eax        FFFFFFFE  -2");
  EXPECT_EQ(all[8], "eip        08049000  134516736");
  EXPECT_EQ(all[9], "eflags     00000246  [ PF ZF IF ]");
  EXPECT_EQ(all[10], "cs         0023");
  EXPECT_EQ(all[11], "gs_base    F7F72000");
  EXPECT_EQ(kmx::commands::register_lines(r, more, {"cs", "eax"}), (std::vector<std::string>{"eax        FFFFFFFE  -2", "cs         0023"}));
  EXPECT_EQ(kmx::commands::register_lines(r, more, {"xmm9"}), std::vector<std::string>{"Invalid register `xmm9'"});
}

}  // namespace
