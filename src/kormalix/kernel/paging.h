// The processor's walk of a linear address through the page tables of
// CR3: i386 two-level paging with 4 KiB pages and, with CR4.PSE, 4 MiB
// pages (PSE-36's high address bits included); PAE's three levels with
// 4 KiB and 2 MiB pages and the NX bit. Each entry read is kept with its
// bits named, and the walk ends with the physical address or where it
// stopped and why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kormalix/kernel/memory_reader.h"

namespace kmx::kernel {

struct PagingRegisters {
  uint32_t cr0 = 0;
  uint32_t cr3 = 0;
  uint32_t cr4 = 0;
  // EFER, where the machine tells it: without its NXE bit (11), PAE's NX
  // bit is a reserved bit. Unknown: NX is taken as NX.
  std::optional<uint64_t> efer;
};

// The control bits the walk reads.
inline constexpr uint32_t kCr0Pe = 1u << 0, kCr0Wp = 1u << 16, kCr0Pg = 1u << 31;
inline constexpr uint32_t kCr4Pse = 1u << 4, kCr4Pae = 1u << 5;
inline constexpr uint64_t kEferNxe = 1u << 11;

enum class PageLevel : uint8_t { Pdpte, Pde, Pte };

// One entry the walk read.
struct PageEntry {
  PageLevel level = PageLevel::Pde;
  uint64_t address = 0;  // physical, where the entry is
  unsigned index = 0;    // its index in its table
  uint64_t value = 0;    // 4 bytes without PAE, 8 with
  bool operator==(const PageEntry&) const = default;
};

struct PageWalk {
  uint32_t linear = 0;
  bool paging = false;  // CR0.PG: without it the linear address is the physical one
  bool pae = false;
  std::vector<PageEntry> entries;  // in the order read
  std::optional<uint64_t> physical;
  uint64_t page_size = 0;  // 4 KiB, 2 MiB or 4 MiB when mapped
  // Where the walk stopped and why, when it found no page: "PDE not
  // present", "PTE unreadable at 00102FFCh", "PDPTE reserved bits set".
  std::string stopped;
  // The rights of the page: every level writable, every level for ring 3,
  // any level no-execute (PAE).
  bool writable = false;
  bool user = false;
  bool no_execute = false;
};

PageWalk walk_page_tables(const MemoryReader& physical, const PagingRegisters& regs, uint32_t linear);

// An entry's bits, each named, upper case when set and lower case when
// clear, as Bochs shows them: "P RW us pwt pcd A d PS g" for a PDE that
// maps a large page. A PDPTE has P PWT PCD; a PTE names bit 7 PAT; PAE's
// entries add NX.
std::string entry_bits(const PageEntry& e, bool pae);

// Every mapping of the page tables (Bochs' `info tab`): runs of pages
// whose linear and physical addresses both go on and whose rights are the
// same, in the order of their linear addresses. A table that cannot be read
// is told in `problems` once and its range passed over.
struct PageRange {
  uint32_t linear = 0;
  uint64_t physical = 0;
  uint64_t size = 0;
  bool writable = false, user = false, no_execute = false;
  bool operator==(const PageRange&) const = default;
};
struct PageMap {
  std::vector<PageRange> ranges;
  std::vector<std::string> problems;
};
// Each table is read whole, once.
PageMap page_map(const MemoryReader& physical, const PagingRegisters& regs);
// "00000000-003FFFFF -> 00000000-003FFFFF  RW supervisor", a range a line.
std::vector<std::string> page_map_lines(const PageMap& m);

// The walk in lines of at most 80 columns: the address and the registers,
// a line an entry (its level, where it is, its value, its bits and what it
// points to), then the result: "-> physical 000B8000 (4 KiB page, RW US)"
// or "stopped: PDE not present".
std::vector<std::string> walk_lines(const PageWalk& w);

}  // namespace kmx::kernel
