/*
 * Turns watchpoints into debug register contents, and a fired register back into a watchpoint.
 * plan_debug_registers checks the ranges and cuts them into aligned slots. A slot's index is its
 * register number: dr7_for and debug_register_values place its bits and address by it, and
 * watch_hit looks it up again, so decoding needs the same slots in the same order as loading.
 */
#include "kormalix/backends/native/debug_registers.h"

namespace kmx::native {

std::vector<Piece> aligned_pieces(uint32_t address, uint32_t length) {
  std::vector<Piece> out;
  // 64 bits wide, so that a range ending at the top of memory does not wrap to 0.
  uint64_t at = address;
  const uint64_t end = uint64_t{address} + length;
  while (at < end) {
    // 7 bytes at 1002h give 1002h:2, 1004h:4 and 1008h:1.
    uint32_t n = 4;
    while (n > 1 && (at % n != 0 || at + n > end)) n /= 2;
    out.push_back({static_cast<uint32_t>(at), n});
    at += n;
  }
  return out;
}

DebugPlan plan_debug_registers(std::span<const Watchpoint> watches) {
  DebugPlan plan;
  for (size_t i = 0; i < watches.size(); ++i) {
    const Watchpoint& w = watches[i];
    if (w.length == 0) {
      plan.refused = "a watchpoint of 0 bytes watches nothing";
      break;
    }
    if (uint64_t{w.address} + w.length > (uint64_t{1} << 32)) {
      plan.refused = "a watchpoint cannot go past the end of memory";
      break;
    }
    for (const Piece& p : aligned_pieces(w.address, w.length)) plan.slots.push_back({p.address, p.length, w.kind, i});
  }
  if (plan.refused.empty() && plan.slots.size() > kDebugRegisters)
    plan.refused = "the watchpoints need " + std::to_string(plan.slots.size()) + " debug registers; the processor has " +
                   std::to_string(kDebugRegisters);
  if (!plan.refused.empty()) plan.slots.clear();
  return plan;
}

uint32_t dr7_for(std::span<const DebugSlot> slots) {
  uint32_t dr7 = 0;
  for (size_t i = 0; i < slots.size() && i < kDebugRegisters; ++i) {
    const DebugSlot& s = slots[i];
    const uint32_t rw = s.kind == Watchpoint::Kind::Write ? 0b01 : 0b11;
    const uint32_t len = s.length == 4 ? 0b11 : s.length == 2 ? 0b01 : 0b00;
    dr7 |= 1u << (2 * i);
    // A 4-byte write watch in slot 1 gives 1101b << 20 and enable bit 2: 00D00004h.
    dr7 |= (rw | len << 2) << (16 + 4 * i);
  }
  return dr7;
}

std::optional<size_t> watch_hit(uint32_t dr6, std::span<const DebugSlot> slots) {
  for (size_t i = 0; i < slots.size() && i < kDebugRegisters; ++i)
    if ((dr6 & (1u << i)) != 0) return slots[i].watch;
  return std::nullopt;
}

DebugRegisterValues debug_register_values(std::span<const DebugSlot> slots) {
  DebugRegisterValues v;
  for (size_t i = 0; i < slots.size() && i < kDebugRegisters; ++i) v.address[i] = slots[i].address;
  v.dr7 = dr7_for(slots);
  return v;
}

}  // namespace kmx::native
