// The decoder on whole instructions: text and length, each case in a window
// that ends right after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inst_cases.h"
#include "support.h"

namespace {

TEST(Decoder, TextsAndLengths) {
  for (const InstCase& c : inst_cases) {
    Window w(c.bytes);
    size_t n = decode_length(w);
    EXPECT_STREQ(c.text, ins_name) << hex_bytes(c.bytes);
    EXPECT_EQ(c.bytes.size(), n) << hex_bytes(c.bytes);
  }
}

// The sixteen conditions, by the low four bits of the opcode, in each of
// their three forms: 7x rel8, 0F 8x rel32 and 0F 9x /r.
TEST(Decoder, ConditionCodesOfJumpsAndSets) {
  const char* const conditions[16] = {"o", "no", "b", "nb", "z", "nz", "be", "nbe", "s", "ns", "p", "np", "l", "nl", "le", "nle"};
  for (unsigned cc = 0; cc < 16; ++cc) {
    const std::string name = conditions[cc];
    const unsigned char low = static_cast<unsigned char>(cc);
    struct Form {
      std::vector<unsigned char> bytes;
      std::string text;
    } forms[] = {
        {{static_cast<unsigned char>(0x70 | low), 0x10}, "j" + name + " 00401012"},
        {{0x0F, static_cast<unsigned char>(0x80 | low), 0x10, 0x00, 0x00, 0x00}, "j" + name + " 00401016"},
        {{0x0F, static_cast<unsigned char>(0x90 | low), 0xC1}, "set" + name + " cl"},
    };
    for (const Form& f : forms) {
      Window w(f.bytes);
      EXPECT_EQ(f.bytes.size(), decode_length(w)) << hex_bytes(f.bytes);
      EXPECT_EQ(f.text, ins_name) << hex_bytes(f.bytes);
    }
  }
}

// Bytes that belong to no rule start the next instruction.
TEST(Decoder, UnruledOpcodesLeaveTheirOperandsToTheNextInstruction) {
  Window w({0x0F, 0xB6, 0xC0, 0xC0, 0x05});
  const char* p = make_inst(w.begin());
  EXPECT_STREQ("", ins_name);
  p = make_inst(p);
  EXPECT_STREQ("rol al,05", ins_name);
  EXPECT_EQ(w.end(), p);
}

// Every call starts afresh: no prefix, size or operand text carries over.
TEST(Decoder, StateIsResetForEveryInstruction) {
  Window w({0x66, 0x67, 0x2E, 0x8B, 0x47, 0x06, 0x8B, 0x45, 0x08, 0xB8, 0x01, 0x00, 0x00, 0x00});
  const char* p = make_inst(w.begin());
  EXPECT_STREQ("code:mov ax,[bx + 06]", ins_name);
  p = make_inst(p);
  EXPECT_STREQ("mov eax,[ebp + 08]", ins_name);
  EXPECT_NE(0, ins_opsize);
  EXPECT_EQ(0, ins_adrsize);
  p = make_inst(p);
  EXPECT_STREQ("mov eax,00000001", ins_name);
  EXPECT_EQ(w.end(), p);
}

// Relative targets wrap modulo 2^32 and follow code_address.
TEST(Decoder, RelativeTargetsWrap) {
  struct Case {
    std::vector<unsigned char> bytes;
    uint32_t eip;
    const char* text;
  } cases[] = {
      {{0xEB, 0x80}, 0x00000010, "jmp FFFFFF92"},
      {{0xE8, 0x00, 0x00, 0x00, 0x00}, 0xFFFFFFFE, "call 00000003"},
      {{0x0F, 0x85, 0xF6, 0xFF, 0xFF, 0xFF}, 0x00000004, "jnz 00000000"},
      {{0x66, 0xE9, 0x00, 0x01, 0x00, 0x00}, 0x00001000, "jmp 00001106"},
  };
  for (const Case& c : cases) {
    Window w(c.bytes, c.eip);
    EXPECT_EQ(c.bytes.size(), decode_length(w)) << hex_bytes(c.bytes);
    EXPECT_STREQ(c.text, ins_name) << hex_bytes(c.bytes);
  }
}

}  // namespace
