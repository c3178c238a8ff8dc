// The rules of the emulated PC's debugging, apart from the engine: which
// page table bits a watched page withholds, which access a watchpoint sees,
// a register by its name, an exception in words, the chain of frames.
//
// How a watchpoint works: the page table entries of the pages it covers
// withhold a bit (the writable bit for a watchpoint on writes, the present
// bit for one on reads), so that code that never touches those pages runs
// at the engine's full speed. An instruction that touches such a page
// faults; the host then executes that one instruction again with the bits
// given back and the engine's memory hooks on, which say
// exactly which bytes it read or wrote. (A memory hook left on, however
// narrow its range, sends every load and store of all code through the
// engine's slow path: bench/pc/loop_bench watch.)
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kormalix/backend.h"

namespace kmx::pc {

// Bits of a page table entry that the processor ignores, which keep the bits
// a watchpoint withholds: the page is present (or writable) all the same.
inline constexpr uint32_t kPteWithheldPresent = 1u << 9;
inline constexpr uint32_t kPteWithheldWritable = 1u << 10;

// The bits (kPtePresent, kPteWritable) that a page withholds for a
// watchpoint of this kind on it.
uint32_t withheld_for(Watchpoint::Kind kind);
// The entry with `bits` of it withheld (only those it has), or given back.
uint32_t withhold(uint32_t pte, uint32_t bits);
uint32_t give_back(uint32_t pte);
// The page is the target's, withheld or not.
bool pte_present(uint32_t pte);

// The watchpoint sees an access of `size` bytes at `address` (a read, or a
// write when `write`): it covers one of the bytes, and watches that kind.
bool sees(const Watchpoint& w, bool write, uint64_t address, uint64_t size);
// Why the watchpoint cannot be set (empty when it can).
std::string refusal(const Watchpoint& w);

// The numbers of the pages that hold a byte of [address, address + length).
struct PageSpan {
  uint32_t first = 0, last = 0;  // page numbers (address >> 12), inclusive
};
PageSpan pages_of(const Watchpoint& w);

// An exception of the processor in words, as its mnemonic and where:
// "#GP at 0008:00101234"; a page fault adds the address it referenced.
// Empty for a vector that is no exception of the processor.
std::string exception_words(uint32_t vector, uint16_t cs, uint32_t eip, uint32_t cr2);

// The return addresses up the chain of saved EBPs from `regs`: each frame's
// EBP points at its caller's, with the return address above it. The first
// is EIP itself; at most `max`.
std::vector<uint32_t> ebp_chain(const Registers& regs, const std::function<std::optional<uint32_t>(uint32_t)>& read32, int max);

}  // namespace kmx::pc
