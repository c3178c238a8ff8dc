// The panel's Code section: the real instructions around EIP, decoded by
// Zydis (Intel syntax, upper-case hexadecimal without a prefix, as the
// debugger writes numbers), call and jump targets named as gdb names them
// ("call 08049176 <compute>"), the source lines interleaved where the
// program has line information, the current instruction and the
// breakpoints marked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kormalix/backend.h"
#include "kormalix/host_layer.h"

namespace kmx::panel {

struct Instruction {
  uint32_t address = 0;
  uint32_t length = 1;
  std::string text;                // "mov eax, [ebp-8]"; bytes that are no instruction: "db 0F"
  std::optional<uint32_t> target;  // a direct call's or jump's destination
  bool operator==(const Instruction&) const = default;
};

// Instructions decoded before, by address, each with its bytes: a step
// through a loop formats each instruction once. Bounded: it is emptied
// when it grows past its limit.
class InstructionCache {
 public:
  const Instruction* find(uint32_t address, std::span<const uint8_t> bytes) const;
  void keep(const Instruction& i, std::span<const uint8_t> bytes);

 private:
  struct Entry {
    std::array<uint8_t, 15> bytes{};
    Instruction insn;
  };
  static constexpr size_t kLimit = 4096;
  std::unordered_map<uint32_t, Entry> entries_;
};

// The instructions of `bytes` (memory from `address`), one after the
// other, up to the last one that the bytes hold whole. A byte that begins
// no valid instruction is one "db XX" and decoding goes on after it.
// At most `count` of them.
std::vector<Instruction> decode(std::span<const uint8_t> bytes, uint32_t address, size_t count = SIZE_MAX,
                                InstructionCache* cache = nullptr);

// Where to begin decoding `bytes` (memory from `address`, EIP inside them)
// so that an instruction begins at EIP: at the function's start when it is
// among the bytes (the decode is then exact), else at the earliest byte
// from which decoding lands on EIP (x86 code resynchronises within a few
// instructions, so the lines just before EIP agree whatever the start);
// EIP itself when none does.
uint32_t listing_start(std::span<const uint8_t> bytes, uint32_t address, uint32_t eip, std::optional<uint32_t> function_start);

// The instructions of the Code section: from listing_start (or from
// `known_start`, an instruction known to lead to EIP: the last stop's
// listing held both), at most `before` of them before EIP, and `total` in
// all (only those are formatted).
std::vector<Instruction> listing(std::span<const uint8_t> bytes, uint32_t address, uint32_t eip, std::optional<uint32_t> function_start,
                                 size_t before, size_t total, InstructionCache* cache = nullptr,
                                 std::optional<uint32_t> known_start = std::nullopt);

// The start of the function that "name+0xOFF" (Backend::describe) says
// `address` is in: address - OFF; `address` for a bare name; nothing for
// an empty one.
std::optional<uint32_t> function_start(const std::string& described, uint32_t address);

// What the Code section asks of the target's symbols.
struct CodeNames {
  std::function<std::string(uint32_t)> describe;                       // "symbol+0x1c" or empty
  std::function<std::optional<SourcePlace>(uint32_t)> source;          // the line of an address
  std::function<std::optional<std::string>(const SourcePlace&)> text;  // the text of a source line
};

// The instructions shown before EIP's in `rows`: about a quarter of them.
size_t code_before(int rows);

// At most `rows` lines: the instruction at EIP about a quarter down,
// marked "=>" (kHostMark), a breakpoint's address with "*", a line of
// source ("demo.c:12  x = f(3);", kHostDim) before the first instruction
// of each line.
std::vector<HostLine> code_lines(std::span<const Instruction> insns, uint32_t eip, int rows, const CodeNames& names,
                                 const std::set<uint32_t>& breakpoints);

}  // namespace kmx::panel
