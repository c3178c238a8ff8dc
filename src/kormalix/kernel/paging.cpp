/*
 * Translates 32-bit linear addresses as the processor's paging unit does, from page tables fetched
 * through a caller's reader, and words the results. A walk gathers the entries it reads in a
 * PageWalk and ends either with a physical address or with the reason it stopped; the printing
 * code and page_map tell the two apart by whether physical is set. page_map repeats such walks
 * over the whole 4 GiB space, using the number of entries kept to leap over holes and a page cache
 * to avoid repeated reads.
 */
#include "kormalix/kernel/paging.h"

#include <array>
#include <map>

namespace kmx::kernel {

namespace {

constexpr uint64_t kPresent = 1, kWrite = 2, kUser = 4, kLarge = 1u << 7;
constexpr uint64_t kNx = 1ull << 63;
constexpr uint64_t kPaeAddress = 0x000FFFFFFFFFF000ull;              // bits 51:12
constexpr uint64_t kPaeHighReserved = 0x7FF0000000000000ull;         // bits 62:52
constexpr uint64_t kPdpteReserved = 0x1E6 | kPaeHighReserved | kNx;  // bits 1, 2, 5-8 and 63:52

const char* level_name(PageLevel l) {
  switch (l) {
    case PageLevel::Pdpte: return "PDPTE";
    case PageLevel::Pde: return "PDE";
    case PageLevel::Pte: return "PTE";
  }
  return "";
}

// Reads the entry of `level` at index `index` of the table at `table`:
// false with w.stopped told when it cannot be read or is not present.
bool read_entry(const MemoryReader& physical, PageWalk& w, PageLevel level, uint64_t table, unsigned index) {
  // PAE entries are 8 bytes and legacy ones 4, so index 3 lies at offset 18h or 0Ch of its table.
  const int size = w.pae ? 8 : 4;
  PageEntry e{level, table + static_cast<uint64_t>(index) * static_cast<uint64_t>(size), index, 0};
  if (!read_le(physical, e.address, size, e.value)) {
    w.stopped = std::string(level_name(level)) + " unreadable at " + hex(e.address, 8) + "h";
    return false;
  }
  // The entry is kept before its present bit is tested, so walk_lines can show the one that ended
  // the walk and skip can tell its level from the count. An unreadable entry is not kept.
  w.entries.push_back(e);
  if ((e.value & kPresent) == 0) {
    w.stopped = std::string(level_name(level)) + " not present";
    return false;
  }
  return true;
}

// Judges the entry read last, so it must follow a successful read_entry. True means that the walk
// is over and its reason is recorded.
bool reserved(PageWalk& w, uint64_t mask) {
  if ((w.entries.back().value & mask) == 0) return false;
  w.stopped = std::string(level_name(w.entries.back().level)) + " reserved bits set";
  return true;
}

// The rights that every PDE and PTE of the walk grant.
void rights(PageWalk& w) {
  // Write and user access need the bit at every level, so one clear bit takes them away; one NX
  // bit anywhere is enough to forbid execution. PDPTEs are left out because their bits 1 and 2 are
  // reserved and grant nothing.
  w.writable = w.user = true;
  for (const PageEntry& e : w.entries) {
    if (e.level == PageLevel::Pdpte) continue;
    w.writable = w.writable && (e.value & kWrite) != 0;
    w.user = w.user && (e.value & kUser) != 0;
    w.no_execute = w.no_execute || (w.pae && (e.value & kNx) != 0);
  }
}

// Setting physical is what marks the walk as successful. The size must be a power of two for the
// mask to yield the offset: linear C0101234h in a 4 KiB page keeps 234h.
void map(PageWalk& w, uint64_t page, uint64_t size) {
  w.page_size = size;
  w.physical = page + (w.linear & (size - 1));
  rights(w);
}

void walk_legacy(const MemoryReader& physical, const PagingRegisters& regs, PageWalk& w) {
  // The address splits into 10, 10 and 12 bits: C0101234h takes PDE 300h, then PTE 101h, then
  // offset 234h.
  if (!read_entry(physical, w, PageLevel::Pde, regs.cr3 & 0xFFFFF000u, w.linear >> 22)) return;
  const uint64_t pde = w.entries.back().value;
  // Without CR4.PSE the PS bit is ignored and the entry points to a page table like any other.
  if ((pde & kLarge) != 0 && (regs.cr4 & kCr4Pse) != 0) {
    if (reserved(w, 1u << 21)) return;
    // PSE-36: bits 20:13 are the page's physical address bits 39:32.
    return map(w, (pde & 0xFFC00000u) | (pde >> 13 & 0xFF) << 32, 4u << 20);
  }
  if (!read_entry(physical, w, PageLevel::Pte, pde & 0xFFFFF000u, w.linear >> 12 & 0x3FF)) return;
  map(w, w.entries.back().value & 0xFFFFF000u, 4096);
}

void walk_pae(const MemoryReader& physical, const PagingRegisters& regs, PageWalk& w) {
  // NX counts as reserved only when EFER is known and has NXE clear; with EFER unknown the bit is
  // accepted rather than reported as a fault.
  const uint64_t high = kPaeHighReserved | (regs.efer && (*regs.efer & kEferNxe) == 0 ? kNx : 0);
  // The split is 2, 9, 9 and 12 bits: C0101234h takes PDPTE 3, PDE 0, PTE 101h and offset 234h.
  // The PDPT is only 32-byte aligned, hence the wider CR3 mask than for a page directory.
  if (!read_entry(physical, w, PageLevel::Pdpte, regs.cr3 & 0xFFFFFFE0u, w.linear >> 30)) return;
  if (reserved(w, kPdpteReserved)) return;
  if (!read_entry(physical, w, PageLevel::Pde, w.entries.back().value & kPaeAddress, w.linear >> 21 & 0x1FF)) return;
  const uint64_t pde = w.entries.back().value;
  if ((pde & kLarge) != 0) {
    // A 2 MiB page has address bits from 21 up; bit 12 is its PAT bit and so is not in the mask.
    if (reserved(w, high | 0x1FE000)) return;  // and bits 20:13
    return map(w, pde & 0x000FFFFFFFE00000ull, 2u << 20);
  }
  // Tested before the next read, as a malformed entry must not be followed to a table.
  if (reserved(w, high)) return;
  if (!read_entry(physical, w, PageLevel::Pte, pde & kPaeAddress, w.linear >> 12 & 0x1FF)) return;
  if (reserved(w, high)) return;
  map(w, w.entries.back().value & kPaeAddress, 4096);
}

// Where an entry points: the next table or the page.
uint64_t entry_target(const PageEntry& e, bool pae, bool large) {
  // These masks repeat those of the two walkers and must change with them, or the printed arrows
  // would differ from the addresses actually followed.
  if (!pae) return large ? (e.value & 0xFFC00000u) | (e.value >> 13 & 0xFF) << 32 : e.value & 0xFFFFF000u;
  return large ? e.value & 0x000FFFFFFFE00000ull : e.value & kPaeAddress;
}

std::string size_words(uint64_t size) {
  return size >= (1u << 20) ? std::to_string(size >> 20) + " MiB" : std::to_string(size >> 10) + " KiB";
}

}  // namespace

PageWalk walk_page_tables(const MemoryReader& physical, const PagingRegisters& regs, uint32_t linear) {
  PageWalk w;
  w.linear = linear;
  w.paging = (regs.cr0 & kCr0Pg) != 0;
  w.pae = (regs.cr4 & kCr4Pae) != 0;
  // Without paging, linear and physical addresses are equal and no entry restricts access. The
  // entries stay empty, and walk_lines leaves out the page size and rights.
  if (!w.paging) {
    w.physical = linear;
    w.writable = w.user = true;
    return w;
  }
  (w.pae ? walk_pae : walk_legacy)(physical, regs, w);
  return w;
}

// Bits are named in upper case when set and lower case when clear, so a legacy PDE ending in 067h
// reads "P RW US pwt pcd A D ps g".
std::string entry_bits(const PageEntry& e, bool pae) {
  struct Bit {
    int n;
    const char* set;
    const char* clear;
  };
  static constexpr std::array<Bit, 9> kBits = {{{0, "P", "p"},
                                                {1, "RW", "rw"},
                                                {2, "US", "us"},
                                                {3, "PWT", "pwt"},
                                                {4, "PCD", "pcd"},
                                                {5, "A", "a"},
                                                {6, "D", "d"},
                                                {7, "PS", "ps"},
                                                {8, "G", "g"}}};
  std::string s;
  for (const Bit& b : kBits) {
    // Of these bits a PDPTE defines only P, PWT and PCD.
    if (e.level == PageLevel::Pdpte && b.n != 0 && b.n != 3 && b.n != 4) continue;
    const bool on = (e.value >> b.n & 1) != 0;
    // Bit 7 selects a large page in a PDE but is the PAT bit in a PTE.
    const char* name = e.level == PageLevel::Pte && b.n == 7 ? (on ? "PAT" : "pat") : on ? b.set : b.clear;
    s += (s.empty() ? "" : " ") + std::string(name);
  }
  if (pae && e.level != PageLevel::Pdpte) s += (e.value & kNx) != 0 ? " NX" : " nx";
  return s;
}

std::vector<std::string> walk_lines(const PageWalk& w) {
  std::vector<std::string> out;
  out.push_back("linear " + hex(w.linear, 8) + "  " + (!w.paging ? "paging off" : w.pae ? "PAE paging" : "32-bit paging"));
  for (size_t i = 0; i < w.entries.size(); ++i) {
    const PageEntry& e = w.entries[i];
    std::string l = std::string(level_name(e.level));
    // The longest level name has five letters, so the subtraction cannot go below zero.
    l.append(6 - l.size(), ' ');
    l += hex(e.address, 8) + "[" + hex(e.index, 3) + "]  " + hex(e.value, w.pae ? 16 : 8) + "  " + entry_bits(e, w.pae);
    const bool last = i + 1 == w.entries.size();
    // The last entry of a stopped walk gets no arrow, because nothing was reached through it.
    if (last && !w.physical) {
      out.push_back(l);
      continue;
    }
    // A completed walk ends at a PDE only for a large page, so the position is enough and CR4.PSE
    // need not be known here.
    const bool large = e.level == PageLevel::Pde && last;
    out.push_back(l + "  -> " + hex(entry_target(e, w.pae, large), 8));
  }
  if (!w.physical) {
    out.push_back("stopped: " + w.stopped);
    return out;
  }
  std::string r = "-> physical " + hex(*w.physical, 8);
  if (w.paging)
    r += " (" + size_words(w.page_size) + " page, " + (w.writable ? "RW" : "RO") + (w.user ? " US" : " supervisor") +
         (w.no_execute ? " NX" : "") + ")";
  out.push_back(r);
  return out;
}

namespace {

// A reader that fetches each 4 KiB page of physical memory once: a walk of
// the whole address space reads every table entry, each table then once
// (a page that cannot be read whole, entry by entry).
class PageCache {
 public:
  // Only a reference is kept, so the reader must outlive the cache.
  explicit PageCache(const MemoryReader& physical) : physical_(physical) {}
  bool read(uint64_t address, std::span<uint8_t> out) {
    const uint64_t page = address & ~uint64_t{0xFFF};
    if ((address & 0xFFF) + out.size() > 4096) return physical_(address, out);
    auto it = pages_.find(page);
    if (it == pages_.end()) {
      std::vector<uint8_t> bytes(4096);
      // A failed page is stored as an empty vector, which remembers the failure and spares another
      // attempt at the whole page.
      it = pages_.emplace(page, physical_(page, bytes) ? std::move(bytes) : std::vector<uint8_t>()).first;
    }
    if (it->second.empty()) return physical_(address, out);  // not the whole page: entry by entry
    std::copy_n(it->second.begin() + static_cast<std::ptrdiff_t>(address & 0xFFF), out.size(), out.begin());
    return true;
  }

 private:
  const MemoryReader& physical_;
  std::map<uint64_t, std::vector<uint8_t>> pages_;
};

// How far past a walk that found no page the next one starts: past the
// entry that is not present (or has reserved bits), or past the table
// that cannot be read, which is the range of the entry before it. Either
// way the range of the last entry the walk kept, the whole space for none.
uint64_t skip(const PageWalk& w) {
  // Each result is a power of two, which the rounding in page_map needs. One kept entry means a
  // PDPTE's 1 GiB with PAE, or a PDE's 4 MiB without.
  switch (w.entries.size()) {
    case 0: return 1ull << 32;
    case 1: return w.pae ? 1ull << 30 : 4ull << 20;
    case 2: return w.pae ? 2ull << 20 : 4096;
    default: return 4096;
  }
}

}  // namespace

PageMap page_map(const MemoryReader& physical, const PagingRegisters& regs) {
  PageMap m;
  if ((regs.cr0 & kCr0Pg) == 0) {
    m.ranges.push_back({0, 0, 1ull << 32, true, true, false});
    return m;
  }
  PageCache cache(physical);
  const MemoryReader cached = [&cache](uint64_t address, std::span<uint8_t> out) { return cache.read(address, out); };
  // The counter has 64 bits so that it can reach 4 GiB and end the loop; 32 bits would wrap to
  // zero.
  for (uint64_t linear = 0; linear < (1ull << 32);) {
    const PageWalk w = walk_page_tables(cached, regs, static_cast<uint32_t>(linear));
    if (!w.physical) {
      // Absent entries are ordinary holes and not problems. They are recognised by the wording
      // that read_entry stores, so the two texts must agree.
      if (w.stopped.find("not present") == std::string::npos) m.problems.push_back(hex(linear, 8) + ": " + w.stopped);
      const uint64_t step = skip(w);
      // Rounds down to the step, so the next walk begins at a boundary: from 00401000h a 4 MiB
      // step leads to 00800000h, not 00801000h.
      linear = (linear + step) & ~(step - 1);
      continue;
    }
    const PageRange r{static_cast<uint32_t>(linear), *w.physical, w.page_size, w.writable, w.user, w.no_execute};
    if (!m.ranges.empty()) {
      PageRange& last = m.ranges.back();
      // Pages join when both addresses continue and the rights match: 0 to 00100000h and 1000h to
      // 00101000h become one range of 2000h. Page size is not compared, so large and small pages
      // can share a range.
      if (last.linear + last.size == linear && last.physical + last.size == r.physical && last.writable == r.writable &&
          last.user == r.user && last.no_execute == r.no_execute) {
        last.size += r.size;
        linear += w.page_size;
        continue;
      }
    }
    m.ranges.push_back(r);
    linear += w.page_size;
  }
  return m;
}

std::vector<std::string> page_map_lines(const PageMap& m) {
  std::vector<std::string> out;
  for (const PageRange& r : m.ranges)
    out.push_back(hex(r.linear, 8) + "-" + hex(r.linear + r.size - 1, 8) + " -> " + hex(r.physical, 8) + "-" +
                  hex(r.physical + r.size - 1, 8) + "  " + (r.writable ? "RW" : "RO") + (r.user ? " US" : " supervisor") +
                  (r.no_execute ? " NX" : ""));
  // Ranges come first and unreadable or malformed spots after them, so a partly broken map still
  // shows what was found.
  out.insert(out.end(), m.problems.begin(), m.problems.end());
  return out;
}

}  // namespace kmx::kernel
