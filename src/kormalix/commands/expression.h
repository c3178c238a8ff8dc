// The integer expressions of the host's commands: conditions of
// breakpoints, the values of `set`, the addresses of `x` and `info symbol`.
//
// C's integer operators over 32-bit values that wrap (comparisons,
// division and shifts are unsigned, as the debugger shows every value in
// hex), with the debugger's own spellings beside C's:
//   numbers     0x1F, 31, and hex with an h suffix as the debugger writes
//               it (0804C020h, 0FFh: a leading digit, as in assembly)
//   registers   $eax $ebx $ecx $edx $esi $edi $esp $ebp $eip $eflags, gdb's
//               $pc $sp $fp; the same names without the '$' where no symbol
//               of the target has the name (ebp-8)
//   memory      *(u8*)EXPR, *(u16*)EXPR, *(u32*)EXPR, *EXPR and [EXPR] (32 bits)
//   symbols     a name of the target is its address (as in the debugger's
//               and an assembler's expressions, not gdb's variable value):
//               [counter] or *(u32*)counter reads the variable
//   history     print's values, as gdb's: $ the last, $$ the one before,
//               $N the N-th
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kmx::commands {

// What an expression may look at: the target's registers, its memory and
// its symbols.
class ExpressionContext {
 public:
  virtual ~ExpressionContext() = default;
  // One of the names above without '$' (lower case; pc sp fp are given as
  // eip esp ebp).
  virtual uint32_t register_value(std::string_view name) = 0;
  // False when the bytes cannot be read.
  virtual bool read(uint32_t address, std::span<uint8_t> out) = 0;
  // The address of a symbol of the target, if it has one.
  virtual std::optional<uint32_t> symbol(const std::string& name) = 0;
  // print's value history: `n` above 0 the n-th value, 0 the last, -1 the
  // one before the last; nothing when it has no such value.
  virtual std::optional<uint32_t> history(int n) {
    (void)n;
    return std::nullopt;
  }
};

struct Value {
  std::optional<uint32_t> value;
  std::string error;  // when there is no value: "cannot read memory at 00000010", "no symbol 'foo'"
};

Value evaluate(std::string_view text, ExpressionContext& context);

// The register of a name as `set $NAME` and expressions take it: the
// debugger's name, or nothing.
std::optional<std::string> register_name(std::string_view name);

// The width in bytes of a memory cast "(u8*)", "(u16*)", "(u32*)" at the
// start of `text` and the length of the cast, or nothing.
struct Cast {
  uint32_t size = 4;
  size_t length = 0;
};
std::optional<Cast> memory_cast(std::string_view text);

// An address in the debugger's spelling: eight upper-case hex digits.
std::string hex8(uint32_t v);

}  // namespace kmx::commands
