/*
 * Moves page table entry bits aside and back, matches accesses against watched ranges, and puts
 * exceptions and stack frames into words and addresses. Nothing here keeps state: entries come and
 * go by value, and ebp_chain reads memory through its caller's function. Cpu::set_watchpoints asks
 * refusal first, since pages_of relies on a range that is neither empty nor past the address
 * space.
 */
#include "kormalix/backends/pc/debug.h"

#include <array>
#include <cstdio>

#include "kormalix/backends/pc/constants.h"
#include "kormalix/backends/pc/layout.h"

namespace kmx::pc {

uint32_t withheld_for(Watchpoint::Kind kind) { return kind == Watchpoint::Kind::Write ? kPteWritable : kPtePresent; }

// Entry 003h withholding its writable bit becomes 401h, and give_back makes it 003h again; a
// read-only entry gains no mark, so it never comes back writable.
uint32_t withhold(uint32_t pte, uint32_t bits) {
  if (bits & pte & kPtePresent) pte = (pte & ~kPtePresent) | kPteWithheldPresent;
  if (bits & pte & kPteWritable) pte = (pte & ~kPteWritable) | kPteWithheldWritable;
  return pte;
}

uint32_t give_back(uint32_t pte) {
  if (pte & kPteWithheldPresent) pte = (pte & ~kPteWithheldPresent) | kPtePresent;
  if (pte & kPteWithheldWritable) pte = (pte & ~kPteWithheldWritable) | kPteWritable;
  return pte;
}

bool pte_present(uint32_t pte) { return (pte & (kPtePresent | kPteWithheldPresent)) != 0; }

bool sees(const Watchpoint& w, bool write, uint64_t address, uint64_t size) {
  const bool kind = w.kind == Watchpoint::Kind::Access || (w.kind == Watchpoint::Kind::Write) == write;
  // Both ends are exclusive and 64 bits wide, so a range up to FFFFFFFF does not wrap. For four
  // bytes watched at 1000h, a dword at FFEh is seen, one at FFCh is not.
  return kind && size > 0 && address < uint64_t{w.address} + w.length && w.address < address + size;
}

std::string refusal(const Watchpoint& w) {
  char at[16];
  std::snprintf(at, sizeof at, "%08X", w.address);
  if (w.length == 0) return std::string("a watchpoint at ") + at + " of no bytes";
  if (uint64_t{w.address} + w.length > 0x1'0000'0000ull)
    return std::string("a watchpoint at ") + at + " of " + std::to_string(w.length) + " bytes goes past FFFFFFFF";
  return {};
}

PageSpan pages_of(const Watchpoint& w) { return {w.address >> 12, static_cast<uint32_t>((uint64_t{w.address} + w.length - 1) >> 12)}; }

std::string exception_words(uint32_t vector, uint16_t cs, uint32_t eip, uint32_t cr2) {
  // The processor's own mnemonics (Intel SDM, vol. 3, table 6-1); 2 and 15
  // are no faults of an instruction, 9 is not raised since the 486.
  static constexpr std::array<const char*, kVectorExceptionsEnd> names = {
      "#DE", "#DB", nullptr, "#BP", "#OF", "#BR", "#UD", "#NM", "#DF", nullptr, "#TS", "#NP", "#SS", "#GP", "#PF", nullptr, "#MF", "#AC"};
  if (vector >= names.size() || names[vector] == nullptr) return {};
  char b[64];
  if (vector == kVectorPageFault)
    std::snprintf(b, sizeof b, "%s at %04X:%08X referencing %08X", names[vector], cs, eip, cr2);
  else
    std::snprintf(b, sizeof b, "%s at %04X:%08X", names[vector], cs, eip);
  return b;
}

std::vector<uint32_t> ebp_chain(const Registers& regs, const std::function<std::optional<uint32_t>(uint32_t)>& read32, int max) {
  std::vector<uint32_t> pcs;
  if (max <= 0) return pcs;
  pcs.push_back(regs.eip);
  uint32_t ebp = regs.ebp;
  // The upper bound keeps the dword at ebp + 4 from wrapping past FFFFFFFF.
  while (static_cast<int>(pcs.size()) < max && ebp != 0 && ebp >= regs.esp && ebp <= 0xFFFFFFF7u) {
    const std::optional<uint32_t> next = read32(ebp);
    const std::optional<uint32_t> ret = read32(ebp + 4);
    if (!next || !ret || *ret == 0) break;
    pcs.push_back(*ret);
    // Strictly rising frames also keep a looped chain from repeating until max.
    if (*next <= ebp) break;  // the chain goes up the stack, or it ends
    ebp = *next;
  }
  return pcs;
}

}  // namespace kmx::pc
