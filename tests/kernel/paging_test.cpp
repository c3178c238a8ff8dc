// The walk of a linear address through the page tables, over fixtures of
// page tables in a small fake physical memory: 32-bit paging with 4 KiB
// pages and 4 MiB ones (only with CR4.PSE, and with PSE-36's high address
// bits), PAE with 4 KiB and 2 MiB pages and NX, and every way a walk
// stops: an entry not present, unreadable, or with reserved bits set.
#include "kormalix/kernel/paging.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_memory.h"

namespace {

using kerneltest::FakeMemory;
using kmx::kernel::PageEntry;
using kmx::kernel::PageLevel;
using kmx::kernel::PageWalk;
using kmx::kernel::PagingRegisters;
using kmx::kernel::walk_page_tables;

constexpr uint32_t kPg = kmx::kernel::kCr0Pg | kmx::kernel::kCr0Pe;
constexpr uint32_t kPse = kmx::kernel::kCr4Pse, kPae = kmx::kernel::kCr4Pae;

// 32-bit paging: the page directory at 10000h, a page table at 11000h.
FakeMemory legacy_tables() {
  FakeMemory m;
  m.clear(0x10000, 0x2000);
  m.put32(0x10000 + 0 * 4, 0x00011007);      // 0-4 MiB: the page table, user, writable
  m.put32(0x10000 + 0x300 * 4, 0x00011025);  // C0000000h: the same table, read-only
  m.put32(0x10000 + 1 * 4, 0x00400083);      // 4 MiB: a large page
  m.put32(0x10000 + 2 * 4, 0x00806083);      // 8 MiB: a large page at 3_00800000h (PSE-36)
  m.put32(0x10000 + 3 * 4, 0x00E00083);      // 12 MiB: bit 21 set, reserved
  m.put32(0x11000 + 0xB8 * 4, 0x000B8063);   // B8000h, supervisor
  m.put32(0x11000 + 0xBA * 4, 0x000BA067);   // BA000h, user
  return m;
}

// PAE: the PDPT at 20000h, page directories at 21000h and 22000h, a page
// table at 23000h.
FakeMemory pae_tables() {
  FakeMemory m;
  m.clear(0x20000, 32);
  m.clear(0x21000, 0x3000);
  m.put64(0x20000 + 0 * 8, 0x21001);
  m.put64(0x20000 + 2 * 8, 0x24003);  // bit 1 is reserved in a PDPTE
  m.put64(0x20000 + 3 * 8, 0x22001);
  m.clear(0x20040, 32);  // a second PDPT, 32-byte aligned
  m.put64(0x20040 + 0 * 8, 0x22001);
  m.put64(0x21000 + 0 * 8, 0x23007);
  m.put64(0x21000 + 1 * 8, 0x00200083);             // a 2 MiB page
  m.put64(0x21000 + 2 * 8, 0x00402083);             // bit 13 set: reserved in a 2 MiB PDE
  m.put64(0x22000 + 0 * 8, 0x1000000E7);            // a 2 MiB page above 4 GiB, user
  m.put64(0x23000 + 0xB8 * 8, 0x80000000000B8067);  // no-execute
  m.put64(0x23000 + 0xB9 * 8, 0x40000000000B9067);  // bit 62: reserved
  return m;
}

// clang-format off
TEST(Paging, Walks) {
  const FakeMemory legacy = legacy_tables(), pae = pae_tables();
  const struct {
    const char* name;
    const FakeMemory& mem;
    PagingRegisters regs;
    uint32_t linear;
    std::optional<uint64_t> physical;
    uint64_t page_size;
    const char* stopped;
    const char* rights;  // w writable, u user, x no-execute
    size_t entries;
  } cases[] = {
      {"paging off",                 legacy, {0x11, 0x10000, 0},     0xC00B8000, 0xC00B8000,    0,         "",                          "wu",  0},
      {"4 KiB page",                 legacy, {kPg, 0x10000, 0},      0x000B8123, 0x000B8123,    4096,      "",                          "w",   2},
      {"user page",                  legacy, {kPg, 0x10000, 0},      0x000BA010, 0x000BA010,    4096,      "",                          "wu",  2},
      {"C00B8000h is B8000h",        legacy, {kPg, 0x10000, 0},      0xC00B8000, 0x000B8000,    4096,      "",                          "",    2},
      {"CR3's low bits ignored",     legacy, {kPg, 0x10018, 0},      0x000B8004, 0x000B8004,    4096,      "",                          "w",   2},
      {"4 MiB page",                 legacy, {kPg, 0x10000, kPse},   0x00412345, 0x00412345,    4u << 20,  "",                          "w",   1},
      {"PSE-36 above 4 GiB",         legacy, {kPg, 0x10000, kPse},   0x00812345, 0x300812345,   4u << 20,  "",                          "w",   1},
      {"PS without CR4.PSE",         legacy, {kPg, 0x10000, 0},      0x00412345, std::nullopt,  0,         "PTE unreadable at 00400048h", "",    1},
      {"4 MiB reserved bit",         legacy, {kPg, 0x10000, kPse},   0x00C00000, std::nullopt,  0,         "PDE reserved bits set",     "",    1},
      {"PDE not present",            legacy, {kPg, 0x10000, 0},      0x01000000, std::nullopt,  0,         "PDE not present",           "",    1},
      {"PTE not present",            legacy, {kPg, 0x10000, 0},      0x000B9000, std::nullopt,  0,         "PTE not present",           "",    2},
      {"directory unreadable",       legacy, {kPg, 0x50000, 0},      0x00001000, std::nullopt,  0,         "PDE unreadable at 00050000h", "",  0},
      {"PAE 4 KiB page, NX",         pae,    {kPg, 0x20000, kPae},   0x000B8ABC, 0x000B8ABC,    4096,      "",                          "wux", 3},
      {"PAE 2 MiB page",             pae,    {kPg, 0x20000, kPae},   0x00234567, 0x00234567,    2u << 20,  "",                          "w",   2},
      {"PAE's PDPT 32-byte aligned", pae,  {kPg, 0x20040, kPae},   0x00012345, 0x100012345,   2u << 20,  "",                          "wu",  2},
      {"PAE above 4 GiB",            pae,    {kPg, 0x20000, kPae},   0xC0012345, 0x100012345,   2u << 20,  "",                          "wu",  2},
      {"PAE NX with EFER.NXE",       pae,    {kPg, 0x20000, kPae, kmx::kernel::kEferNxe}, 0x000B8ABC, 0x000B8ABC, 4096, "",              "wux", 3},
      {"PAE NX without EFER.NXE",    pae,    {kPg, 0x20000, kPae, 0},                     0x000B8ABC, std::nullopt, 0,  "PTE reserved bits set", "", 3},
      {"PDPTE not present",          pae,    {kPg, 0x20000, kPae},   0x40000000, std::nullopt,  0,         "PDPTE not present",         "",    1},
      {"PDPTE reserved bits",        pae,    {kPg, 0x20000, kPae},   0x80000000, std::nullopt,  0,         "PDPTE reserved bits set",   "",    1},
      {"2 MiB PDE reserved bits",    pae,    {kPg, 0x20000, kPae},   0x00400000, std::nullopt,  0,         "PDE reserved bits set",     "",    2},
      {"PAE PDE not present",        pae,    {kPg, 0x20000, kPae},   0x00600000, std::nullopt,  0,         "PDE not present",           "",    2},
      {"PAE PTE reserved bit 62",    pae,    {kPg, 0x20000, kPae},   0x000B9000, std::nullopt,  0,         "PTE reserved bits set",     "",    3},
      {"PAE PTE not present",        pae,    {kPg, 0x20000, kPae},   0x000BA000, std::nullopt,  0,         "PTE not present",           "",    3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PageWalk w = walk_page_tables(c.mem.reader(), c.regs, c.linear);
    EXPECT_EQ(w.physical, c.physical);
    EXPECT_EQ(w.stopped, c.stopped);
    EXPECT_EQ(w.entries.size(), c.entries);
    if (!c.physical) continue;
    EXPECT_EQ(w.page_size, c.page_size);
    const std::string rights = std::string(w.writable ? "w" : "") + (w.user ? "u" : "") + (w.no_execute ? "x" : "");
    EXPECT_EQ(rights, c.rights);
  }
}

TEST(Paging, EveryBitNamed) {
  const struct {
    PageLevel level;
    uint64_t value;
    bool pae;
    const char* bits;
  } cases[] = {
      {PageLevel::Pde,   0x00011027,         false, "P RW US pwt pcd A d ps g"},
      {PageLevel::Pde,   0x004001FF,         false, "P RW US PWT PCD A D PS G"},
      {PageLevel::Pte,   0x000B8163,         false, "P RW us pwt pcd A D pat G"},
      {PageLevel::Pte,   0x000B8080,         false, "p rw us pwt pcd a d PAT g"},
      {PageLevel::Pdpte, 0x00021019,         true,  "P PWT PCD"},
      {PageLevel::Pdpte, 0x00021000,         true,  "p pwt pcd"},
      {PageLevel::Pte,   0x80000000000B8001, true,  "P rw us pwt pcd a d pat g NX"},
      {PageLevel::Pde,   0x0000000000023007, true,  "P RW US pwt pcd a d ps g nx"},
  };
  for (const auto& c : cases) {
    const PageEntry e{c.level, 0, 0, c.value};
    EXPECT_EQ(kmx::kernel::entry_bits(e, c.pae), c.bits) << std::hex << c.value;
  }
}
// clang-format on

TEST(Paging, LinesForAView) {
  const FakeMemory legacy = legacy_tables(), pae = pae_tables();
  const struct {
    const FakeMemory& mem;
    PagingRegisters regs;
    uint32_t linear;
    std::vector<std::string> lines;
  } cases[] = {
      {legacy,
       {kPg, 0x10000, 0},
       0xC00B8000,
       {"linear C00B8000  32-bit paging", "PDE   00010C00[300]  00011025  P rw US pwt pcd A d ps g  -> 00011000",
        "PTE   000112E0[0B8]  000B8063  P RW us pwt pcd A D pat g  -> 000B8000", "-> physical 000B8000 (4 KiB page, RO supervisor)"}},
      {legacy,
       {kPg, 0x10000, kPse},
       0x00812345,
       {"linear 00812345  32-bit paging", "PDE   00010008[002]  00806083  P RW us pwt pcd a d PS g  -> 300800000",
        "-> physical 300812345 (4 MiB page, RW supervisor)"}},
      {legacy,
       {kPg, 0x10000, 0},
       0x000B9000,
       {"linear 000B9000  32-bit paging", "PDE   00010000[000]  00011007  P RW US pwt pcd a d ps g  -> 00011000",
        "PTE   000112E4[0B9]  00000000  p rw us pwt pcd a d pat g", "stopped: PTE not present"}},
      {pae,
       {kPg, 0x20000, kPae},
       0x000B8000,
       {"linear 000B8000  PAE paging", "PDPTE 00020000[000]  0000000000021001  P pwt pcd  -> 00021000",
        "PDE   00021000[000]  0000000000023007  P RW US pwt pcd a d ps g nx  -> 00023000",
        "PTE   000235C0[0B8]  80000000000B8067  P RW US pwt pcd A D pat g NX  -> 000B8000", "-> physical 000B8000 (4 KiB page, RW US NX)"}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> lines = kmx::kernel::walk_lines(walk_page_tables(c.mem.reader(), c.regs, c.linear));
    EXPECT_EQ(lines, c.lines);
    for (const std::string& l : lines) EXPECT_LE(l.size(), 80u) << l;
  }
}

// The whole map of the fixtures: runs merged while both addresses go on
// and the rights stay, what cannot be read or has reserved bits told,
// each table read once.
TEST(Paging, Map) {
  FakeMemory legacy = legacy_tables();
  legacy.put32(0x10000 + 0x301 * 4, 0x00050007);  // C0400000h: a page table that cannot be read
  const struct {
    const char* name;
    const FakeMemory& mem;
    PagingRegisters regs;
    std::vector<std::string> lines;
  } cases[] = {
      {"paging off", legacy, {0x11, 0x10000, 0}, {"00000000-FFFFFFFF -> 00000000-FFFFFFFF  RW US"}},
      {"32-bit paging with PSE",
       legacy,
       {kPg, 0x10000, kPse},
       {"000B8000-000B8FFF -> 000B8000-000B8FFF  RW supervisor", "000BA000-000BAFFF -> 000BA000-000BAFFF  RW US",
        "00400000-007FFFFF -> 00400000-007FFFFF  RW supervisor", "00800000-00BFFFFF -> 300800000-300BFFFFF  RW supervisor",
        "C00B8000-C00B8FFF -> 000B8000-000B8FFF  RO supervisor", "C00BA000-C00BAFFF -> 000BA000-000BAFFF  RO US",
        "00C00000: PDE reserved bits set", "C0400000: PTE unreadable at 00050000h"}},
      {"PAE",
       pae_tables(),
       {kPg, 0x20000, kPae, kmx::kernel::kEferNxe},
       {"000B8000-000B8FFF -> 000B8000-000B8FFF  RW US NX", "00200000-003FFFFF -> 00200000-003FFFFF  RW supervisor",
        "C0000000-C01FFFFF -> 100000000-1001FFFFF  RW US", "000B9000: PTE reserved bits set", "00400000: PDE reserved bits set",
        "80000000: PDPTE reserved bits set"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kmx::kernel::page_map_lines(kmx::kernel::page_map(c.mem.reader(), c.regs)), c.lines);
  }
  // One mapping of many pages, a page table read once.
  FakeMemory identity;
  identity.clear(0x10000, 0x2000);
  identity.put32(0x10000, 0x00011003);
  for (uint32_t i = 0; i < 1024; ++i) identity.put32(0x11000 + i * 4, i << 12 | 3);
  int reads = 0;
  const kmx::kernel::MemoryReader counting = [&](uint64_t address, std::span<uint8_t> out) {
    ++reads;
    return identity.reader()(address, out);
  };
  const kmx::kernel::PageMap m = kmx::kernel::page_map(counting, {kPg, 0x10000, 0});
  EXPECT_EQ(m.ranges, (std::vector<kmx::kernel::PageRange>{{0, 0, 4u << 20, true, false, false}}));
  EXPECT_EQ(reads, 2);  // the directory and the table
}

}  // namespace
