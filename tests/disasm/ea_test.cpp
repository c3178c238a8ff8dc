// Effective addresses, 32-bit and 16-bit, straight through make_ea.
#include <gtest/gtest.h>

#include "support.h"

namespace {

struct EaCase {
  int adrsize;  // 0: 32-bit addressing, 1: 16-bit
  std::vector<unsigned char> bytes;
  int op;
  const char* mem;
  const char* reg;
  size_t consumed;
};

const EaCase ea_cases[] = {
    {0, {0x45, 0x08}, 4, "[ebp + 08]", "eax", 2},
    {0, {0x45, 0xFC}, 4, "[ebp + FC]", "eax", 2},
    {0, {0x04, 0x98}, 4, "[4 * ebx + eax]", "eax", 2},
    {0, {0x04, 0x24}, 4, "[esp]", "eax", 2},
    {0, {0x44, 0x24, 0x04}, 4, "[esp + 04]", "eax", 3},
    {0, {0x04, 0x85, 0x00, 0x10, 0x00, 0x00}, 4, "[4 * eax + 00001000]", "eax", 6},
    {0, {0x05, 0x78, 0x56, 0x34, 0x12}, 4, "[12345678]", "eax", 5},
    {0, {0x84, 0x24, 0x00, 0x01, 0x00, 0x00}, 4, "[esp + 00000100]", "eax", 6},
    {0, {0xC1}, 1, "cl", "al", 1},
    {0, {0xC1}, 4, "ecx", "eax", 1},
    {0, {0xD8}, 3, "ax", "ds", 1},
    {1, {0x06, 0x34, 0x12}, 2, "[1234]", "ax", 3},
    {1, {0x46, 0x80}, 2, "[bp + 80]", "ax", 2},
    {1, {0x87, 0x10, 0x00}, 2, "[bx + 0010]", "ax", 3},
    {1, {0x00}, 2, "[bx + si]", "ax", 1},
    // Beyond the table of the design: SIB forms and the rest of 16-bit.
    {0, {0x4C, 0xC8, 0x10}, 4, "[8 * ecx + eax + 10]", "ecx", 3},
    {0, {0x8C, 0x5D, 0x00, 0x00, 0x00, 0x80}, 1, "[2 * ebx + ebp + 80000000]", "cl", 6},
    {0, {0x04, 0x25, 0x78, 0x56, 0x34, 0x12}, 4, "[12345678]", "eax", 6},
    {0, {0x45, 0x00}, 2, "[ebp + 00]", "ax", 2},
    {0, {0x80, 0xFC, 0xFF, 0xFF, 0xFF}, 4, "[eax + FFFFFFFC]", "eax", 5},
    {0, {0xF8}, 3, "ax", "??", 1},       // reg field 7: no segment register
    {0, {0xF0}, 3, "ax", "??", 1},       // reg field 6
    {0, {0xE0}, 3, "ax", "fs", 1},
    {1, {0x5B, 0xFE}, 1, "[bp + di + FE]", "bl", 2},
    {1, {0x97, 0x34, 0x12}, 4, "[bx + 1234]", "edx", 3},
    {1, {0x04}, 2, "[si]", "ax", 1},
    {1, {0x07}, 2, "[bx]", "ax", 1},
    {1, {0x24}, 2, "[si]", "sp", 1},     // r/m 4 is no SIB under 16-bit addressing
};

TEST(EffectiveAddress, TextsAndLengths) {
  for (const EaCase& c : ea_cases) {
    Window w(c.bytes);
    ins_adrsize = c.adrsize;
    ins_mem[0] = 0;
    ins_reg[0] = 0;
    const char* end = make_ea(w.begin(), c.op);
    EXPECT_STREQ(c.mem, ins_mem) << hex_bytes(c.bytes);
    EXPECT_STREQ(c.reg, ins_reg) << hex_bytes(c.bytes);
    EXPECT_EQ(c.consumed, static_cast<size_t>(end - w.begin())) << hex_bytes(c.bytes);
  }
  ins_adrsize = 0;
}

// The operand is appended; the reg name replaces what was there; an
// immediate after a register operand is never consumed.
TEST(EffectiveAddress, AppendsOperandReplacesRegister) {
  Window w({0xC0, 0x12, 0x34});
  ins_adrsize = 0;
  std::strcpy(ins_mem, "x:");
  std::strcpy(ins_reg, "longer text");
  EXPECT_EQ(w.begin() + 1, make_ea(w.begin(), 4));
  EXPECT_STREQ("x:eax", ins_mem);
  EXPECT_STREQ("eax", ins_reg);
}

// An operand kind outside 1 to 4 names no register at all.
TEST(EffectiveAddress, OtherKindsNameNoRegister) {
  Window w({0xC1});
  ins_mem[0] = 0;
  std::strcpy(ins_reg, "kept");
  make_ea(w.begin(), 0);
  EXPECT_STREQ("", ins_mem);
  EXPECT_STREQ("kept", ins_reg);
}

}  // namespace
