/*
 * Checks that evaluate turns command-line text into a 32-bit value or an exact error text. A fake
 * context answers its questions about registers, memory, symbols and earlier results from small
 * fixed tables, so each expected number can be worked out by hand. A table of cases gives each one
 * a new fake. Two further tests cover what the table cannot show: deep nesting, and whether memory
 * was touched at all.
 */
#include "kormalix/commands/expression.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using kmx::commands::evaluate;

// Registers eax=10 ebx=3 ebp=1000h esp=FF0h, memory from 1000h, symbols
// counter=1008h and eax (a symbol with a register's name); below 1000h
// nothing can be read. print's history holds $1=7 and $2=40.
class Fake final : public kmx::commands::ExpressionContext {
 public:
  // An unknown name reads as 0, so a missing register cannot be told from here; the error for $foo
  // has to come from evaluate itself.
  uint32_t register_value(std::string_view n) override {
    const std::map<std::string_view, uint32_t> r = {{"eax", 10}, {"ebx", 3}, {"ebp", 0x1000}, {"esp", 0xFF0}, {"eip", 0x401000}};
    const auto it = r.find(n);
    return it == r.end() ? 0 : it->second;
  }
  bool read(uint32_t a, std::span<uint8_t> out) override {
    // Counts calls, failed ones included, not bytes.
    ++reads;
    for (size_t i = 0; i < out.size(); ++i) {
      const uint32_t x = a + static_cast<uint32_t>(i);
      // Checked per byte, so a read that straddles the end fails: four bytes at 100Eh stop at
      // 1010h, with out already partly filled.
      if (x < 0x1000 || x >= 0x1010) return false;
      out[i] = mem[x - 0x1000];
    }
    return true;
  }
  std::optional<uint32_t> symbol(const std::string& n) override {
    if (n == "counter") return 0x1008;
    if (n == "ecx") return 0x2000;
    return std::nullopt;
  }
  std::optional<uint32_t> history(int n) override {
    const uint32_t values[] = {7, 40};
    // Positive numbers count from the oldest, zero and below back from the newest: 0 gives 40, -1
    // gives 7, while 3 and -2 fall outside.
    const int at = n > 0 ? n - 1 : 1 + n;
    if (at < 0 || at > 1) return std::nullopt;
    return values[at];
  }
  // Little-endian: the dword at 1000h is 12345678h, and the one at 1008h, where counter points, is
  // 5.
  uint8_t mem[16] = {0x78, 0x56, 0x34, 0x12, 0xFF, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
  int reads = 0;
};

struct Case {
  const char* text;
  std::optional<uint32_t> value;
  // Stays empty in a row that expects a value, so success must also leave no error text.
  const char* error = "";
};

class Expressions : public testing::TestWithParam<Case> {};

TEST_P(Expressions, EvaluateAsC) {
  Fake f;
  const auto v = evaluate(GetParam().text, f);
  EXPECT_EQ(v.value, GetParam().value) << GetParam().text << ": " << v.error;
  EXPECT_EQ(v.error, GetParam().error) << GetParam().text;
}

// Some rows tell groupings apart: 1<<4|1 is 17, but 32 if | bound tighter. [$1 + 0FF9h] adds 7 to
// reach 1000h, the first dword.
const Case kCases[] = {
    // numbers in the three spellings
    {"0x1F", 31}, {"31", 31}, {"0804C020h", 0x0804C020}, {"0FFh", 255}, {"0xFFFFFFFF", 0xFFFFFFFF},
    {"0x100000000", std::nullopt, "number too large for 32 bits: 0x100000000"},
    {"12z", std::nullopt, "not a number: '12z'"},
    // precedence and associativity of C
    {"2+3*4", 14}, {"(2+3)*4", 20}, {"10-4-3", 3}, {"1<<4|1", 17}, {"7&3^1", 2}, {"1+2==3", 1}, {"2<3==1", 1},
    {"-1", 0xFFFFFFFF}, {"~0", 0xFFFFFFFF}, {"!5", 0}, {"!0", 1}, {"17/5", 3}, {"17%5", 2}, {"1<<32", 0},
    {"5>3 && 2>=2", 1}, {"0 || 3!=3", 0}, {"4<=3", 0}, {"3<3", 0}, {"3<=3", 1}, {"3>3", 0}, {"3>=3", 1}, {"0xFFFFFFFF > 1", 1},  // unsigned
    // registers with and without $, and gdb's aliases
    {"$eax", 10}, {"$eax*2+ebx", 23}, {"$pc", 0x401000}, {"ebp-8", 0xFF8},
    {"$foo", std::nullopt, "no register $foo"},
    // print's history
    {"$", 40}, {"$$", 7}, {"$1", 7}, {"$2+$1*2", 54}, {"$ + 1", 41}, {"[$1 + 0FF9h]", 0x12345678},
    {"$3", std::nullopt, "History has not yet reached $3."}, {"$0", std::nullopt, "no value $0"},
    // memory: casts, [..], and reads that fail
    {"*(u32*)ebp", 0x12345678}, {"*(u16*)ebp", 0x5678}, {"*(u8*)(ebp+1)", 0x56}, {"* ( u8 * ) ebp", 0x78},
    {"[ebp]", 0x12345678}, {"[counter] == 5", 1}, {"*counter", 5},
    {"*(u32*)(ebp+14)", std::nullopt, "cannot read memory at 0000100E"},
    {"[0x10]", std::nullopt, "cannot read memory at 00000010"},
    // symbols
    {"counter+4", 0x100C}, {"foo", std::nullopt, "no symbol 'foo'"},
    {"ecx", std::nullopt, "'ecx' is a register and a symbol: write $ecx for the register"},
    // C's short circuit: the side not evaluated reads nothing
    {"0 && [0x10]", 0}, {"1 || [0x10]", 1}, {"0 && 1/0", 0},
    {"1/0", std::nullopt, "division by zero"},
    // syntax
    {"", std::nullopt, "an expression is needed"}, {"(1+2", std::nullopt, "expected ')' at the end"},
    {"1 2", std::nullopt, "unexpected '2'"}, {"[1", std::nullopt, "expected ']' at the end"},
};

INSTANTIATE_TEST_SUITE_P(Commands, Expressions, testing::ValuesIn(kCases));

TEST(Expressions, NestingIsBounded) {
  Fake f;
  EXPECT_EQ(evaluate(std::string(150, '(') + "1" + std::string(150, ')'), f).value, 1u);
  const auto deep = evaluate(std::string(100000, '(') + "1" + std::string(100000, ')'), f);
  EXPECT_EQ(deep.error, "expression nested too deeply");
  // Prefix operators must count towards the limit too, not just parentheses.
  EXPECT_EQ(evaluate(std::string(100000, '-') + "1", f).error, "expression nested too deeply");
}

TEST(Expressions, TheSideNotEvaluatedReadsNoMemory) {
  Fake f;
  // ebx is 3, so the left side is false. The value proves little, as [ebp] == 1 is false as well;
  // the read count decides.
  EXPECT_EQ(evaluate("$ebx == 4 && [ebp] == 1", f).value, 0u);
  EXPECT_EQ(f.reads, 0);
}

}  // namespace
