// The processor's side of kernel debugging: the magic breakpoint, found
// where the engine translates code, and memory through a kernel's own page
// tables.
//
// The magic breakpoint costs code that has none nothing: the block hook
// already looks closer at a block it has not counted before (count_block),
// and only then are the block's instructions decoded. A block with an xchg
// bx,bx not known yet stops the engine before it runs; its address joins
// the engine's exits (the breakpoints' mechanism), so that the run goes on
// to stop exactly before it, this time and every later time, without
// looking at the block again.
#include <algorithm>
#include <array>
#include <vector>

#include "kormalix/backends/pc/cpu.h"
#include "kormalix/backends/pc/kernel.h"
#include "kormalix/kernel/magic_break.h"

namespace kmx::pc {

namespace {

// The longest block the engine translates is far shorter; a longer size is
// not decoded.
constexpr uint32_t kLongestBlock = 4096;

}  // namespace

bool Cpu::find_magic(uint64_t address, uint32_t size) {
  if (stepping_ || size == 0 || size > kLongestBlock) return false;
  try {
    std::array<uint8_t, kLongestBlock> bytes;  // not cleared: all `size` of them are read
    const std::span<uint8_t> code(bytes.data(), size);
    read_memory(static_cast<uint32_t>(address), code);
    bool found = false;
    for (const uint32_t a : magic_breaks_in(code, static_cast<uint32_t>(address))) {
      if (at_magic(a)) continue;
      magic_.insert(std::upper_bound(magic_.begin(), magic_.end(), a), a);
      found = true;
    }
    if (!found) return false;
    // At the block's first instruction the stop is now, EIP at the block;
    // further in, the run starts again with the exit there.
    stop(at_magic(static_cast<uint32_t>(address)) ? Cause::Magic : Cause::Event);
    return true;
  } catch (...) {
    return false;  // no memory for the addresses found: the block runs as it is
  }
}

bool Cpu::magic_here(uint32_t eip) {
  if (!at_magic(eip)) return false;
  std::array<uint8_t, 3> code{};
  read_memory(eip, code);
  if (kernel::magic_break_length(code) != 0) return true;
  magic_.erase(std::lower_bound(magic_.begin(), magic_.end(), eip));
  magic_dropped_ = true;
  return false;
}

std::vector<uint32_t> Cpu::exit_addresses() const {
  std::vector<uint32_t> all;
  all.reserve(breaks_.size() + magic_.size());
  std::merge(breaks_.begin(), breaks_.end(), magic_.begin(), magic_.end(), std::back_inserter(all));
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

bool Cpu::target_paging() {
  return (get(UC_X86_REG_CR0) & kernel::kCr0Pg) == 0 || page_floor(get(UC_X86_REG_CR3)) != kPageDirectory;
}

kernel::PagingRegisters Cpu::paging_registers() {
  return {get(UC_X86_REG_CR0), get(UC_X86_REG_CR3), get(UC_X86_REG_CR4), std::nullopt};
}

bool Cpu::read_engine_physical(uint64_t address, std::span<uint8_t> out) {
  return address + out.size() <= 0x1'0000'0000ull && uc_mem_read(uc_.get(), address, out.data(), out.size()) == UC_ERR_OK;
}

// Page by page through the tables of CR3; what no page maps reads as FFh.
void Cpu::read_paged(uint32_t address, std::span<uint8_t> out) {
  const kernel::PagingRegisters regs = paging_registers();
  const kernel::MemoryReader physical = [this](uint64_t a, std::span<uint8_t> o) { return read_engine_physical(a, o); };
  size_t i = 0;
  while (i < out.size()) {
    const uint32_t a = static_cast<uint32_t>(address + i);
    const size_t n = std::min<size_t>(out.size() - i, kPage - (a & (kPage - 1)));
    const kernel::PageWalk w = kernel::walk_page_tables(physical, regs, a);
    if (!w.physical || !read_engine_physical(*w.physical, out.subspan(i, n))) std::fill_n(out.data() + i, n, uint8_t{0xFF});
    i += n;
  }
}

bool Cpu::write_paged(uint32_t address, const void* data, size_t n) {
  const kernel::PagingRegisters regs = paging_registers();
  const kernel::MemoryReader physical = [this](uint64_t a, std::span<uint8_t> o) { return read_engine_physical(a, o); };
  std::vector<uint64_t> at;  // each page's physical address, all checked before a byte is written
  for (size_t i = 0; i < n;) {
    const uint32_t a = static_cast<uint32_t>(address + i);
    const kernel::PageWalk w = kernel::walk_page_tables(physical, regs, a);
    if (!w.physical) return false;
    at.push_back(*w.physical);
    i += std::min<size_t>(n - i, kPage - (a & (kPage - 1)));
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t i = 0;
  for (const uint64_t p : at) {
    const size_t k = std::min<size_t>(n - i, kPage - ((address + i) & (kPage - 1)));
    if (uc_mem_write(uc_.get(), p, bytes + i, k) != UC_ERR_OK) return false;
    i += k;
  }
  return true;
}

}  // namespace kmx::pc
