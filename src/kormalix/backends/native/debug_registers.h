// The watchpoints of the native machine as the processor's debug
// registers: DR0-DR3 hold the addresses, DR7 enables each with the access
// and the length it watches, DR6 tells which of them fired.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kormalix/backend.h"

namespace kmx::native {

inline constexpr size_t kDebugRegisters = 4;

// One debug register's watch: 1, 2 or 4 bytes aligned to their length,
// for the watchpoint `watch` (an index in the list given).
struct DebugSlot {
  uint32_t address = 0;
  uint32_t length = 1;
  Watchpoint::Kind kind = Watchpoint::Kind::Write;
  size_t watch = 0;
  bool operator==(const DebugSlot&) const = default;
};

// The aligned pieces of 1, 2 or 4 bytes that cover `length` bytes from
// `address`, the longest that fits first: 3 bytes at 1001h are 1001h:1
// and 1002h:2.
struct Piece {
  uint32_t address;
  uint32_t length;
  bool operator==(const Piece&) const = default;
};
std::vector<Piece> aligned_pieces(uint32_t address, uint32_t length);

// The debug registers for the watchpoints, or why they do not fit, in
// words ("the watchpoints need 5 debug registers; the processor has 4").
struct DebugPlan {
  std::vector<DebugSlot> slots;
  std::string refused;
};
DebugPlan plan_debug_registers(std::span<const Watchpoint> watches);

// DR7 for the slots, DR0 for the first: each enabled locally (L0-L3), RW
// 01 for a write, 11 for a read or write (the processor watches no read
// alone), LEN 00, 01, 11 for 1, 2, 4 bytes.
uint32_t dr7_for(std::span<const DebugSlot> slots);

// The watchpoint whose register fired by DR6's B0-B3, if any.
std::optional<size_t> watch_hit(uint32_t dr6, std::span<const DebugSlot> slots);

// The four addresses and DR7, as the program's threads get them.
struct DebugRegisterValues {
  std::array<uint32_t, kDebugRegisters> address{};
  uint32_t dr7 = 0;
  bool operator==(const DebugRegisterValues&) const = default;
};
DebugRegisterValues debug_register_values(std::span<const DebugSlot> slots);

}  // namespace kmx::native
