// The descriptor tables as the processor reads them: each kind of entry
// from its 8 bytes (the base and limit pieced together, the granularity
// applied, the type in words), and whole tables read through a memory
// reader: the GDT, the LDT that LDTR names, the IDT within its limit, the
// TSS that TR names (or the processor's cached TR), with what cannot be
// read told rather than guessed; and the lines a view shows.
#include "kormalix/kernel/descriptors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_memory.h"

namespace {

using kerneltest::FakeMemory;
using kmx::kernel::decode_descriptor;
using kmx::kernel::Descriptor;
using kmx::kernel::DescriptorKind;
using kmx::kernel::read_system_tables;
using kmx::kernel::SystemTables;
using kmx::kernel::TableRegisters;

// clang-format off
TEST(Descriptors, SegmentsFromTheirBytes) {
  const struct {
    uint64_t raw;
    const char* words;
    uint32_t base, limit;
    int dpl;
    bool present;
    const char* line;  // descriptor_line at selector 0008h
  } cases[] = {
      {0x00CF9A000000FFFF, "code 32 RX",            0x00000000, 0xFFFFFFFF, 0, true,  "0008  00000000  FFFFFFFF  code 32 RX              DPL0 P G D"},
      {0x00CF93000000FFFF, "data RW",               0x00000000, 0xFFFFFFFF, 0, true,  "0008  00000000  FFFFFFFF  data RW                 DPL0 P G B A"},
      {0x00CFFA000000FFFF, "code 32 RX",            0x00000000, 0xFFFFFFFF, 3, true,  "0008  00000000  FFFFFFFF  code 32 RX              DPL3 P G D"},
      // Byte granularity, the base in its three pieces.
      {0x12409A345678FFFF, "code 32 RX",            0x12345678, 0x0000FFFF, 0, true,  "0008  12345678  0000FFFF  code 32 RX              DPL0 P D"},
      {0x000F98000000FFFF, "code 16 X",             0x00000000, 0x000FFFFF, 0, true,  "0008  00000000  000FFFFF  code 16 X               DPL0 P"},
      {0x00CF9E000000FFFF, "code 32 RX conforming", 0x00000000, 0xFFFFFFFF, 0, true,  "0008  00000000  FFFFFFFF  code 32 RX conforming   DPL0 P G D"},
      {0x00AF9A000000FFFF, "code 64 RX",            0x00000000, 0xFFFFFFFF, 0, true,  "0008  00000000  FFFFFFFF  code 64 RX              DPL0 P G L"},
      {0x0040900000000FFF, "data R",                0x00000000, 0x00000FFF, 0, true,  "0008  00000000  00000FFF  data R                  DPL0 P B"},
      {0x00C0160000000001, "data RW expand-down",   0x00000000, 0x00001FFF, 0, false, "0008  00000000  00001FFF  data RW expand-down     DPL0 not present G B"},
      {0x00D0F20000000000, "data RW",               0x00000000, 0x00000FFF, 3, true,  "0008  00000000  00000FFF  data RW                 DPL3 P G B AVL"},
      // System segments.
      {0x0000821000000FFF, "LDT",                   0x00100000, 0x00000FFF, 0, true,  "0008  00100000  00000FFF  LDT                     DPL0 P"},
      {0x0000890050000067, "TSS32 available",       0x00005000, 0x00000067, 0, true,  "0008  00005000  00000067  TSS32 available         DPL0 P"},
      {0x00008B0050000067, "TSS32 busy",            0x00005000, 0x00000067, 0, true,  "0008  00005000  00000067  TSS32 busy              DPL0 P"},
      {0x000083005000002B, "TSS16 busy",            0x00005000, 0x0000002B, 0, true,  "0008  00005000  0000002B  TSS16 busy              DPL0 P"},
      {0x0000810050000067, "TSS16 available",       0x00005000, 0x00000067, 0, true,  "0008  00005000  00000067  TSS16 available         DPL0 P"},
      {0x00008A0000000000, "reserved type 0Ah",     0x00000000, 0x00000000, 0, true,  "0008  00000000  00000000  reserved type 0Ah       DPL0 P"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    const Descriptor d = decode_descriptor(c.raw, 8);
    EXPECT_EQ(kmx::kernel::descriptor_words(d), c.words);
    EXPECT_EQ(d.base, c.base);
    EXPECT_EQ(d.limit, c.limit);
    EXPECT_EQ(d.dpl, c.dpl);
    EXPECT_EQ(d.present, c.present);
    EXPECT_EQ(kmx::kernel::descriptor_line(d), c.line);
  }
}

TEST(Descriptors, GatesFromTheirBytes) {
  const struct {
    uint64_t raw;
    DescriptorKind kind;
    const char* line;  // gate_line for vector 0Eh, or descriptor_line at 0020h for a call gate
  } cases[] = {
      {0x00108E0000080040, DescriptorKind::InterruptGate32, "0E #PF  0008:00100040  interrupt gate 32   DPL0 P"},
      {0x00108F0000080040, DescriptorKind::TrapGate32,      "0E #PF  0008:00100040  trap gate 32        DPL0 P"},
      {0x0000EE0000080040, DescriptorKind::InterruptGate32, "0E #PF  0008:00000040  interrupt gate 32   DPL3 P"},
      {0x0000860000081234, DescriptorKind::InterruptGate16, "0E #PF  0008:00001234  interrupt gate 16   DPL0 P"},
      {0x0000870000081234, DescriptorKind::TrapGate16,      "0E #PF  0008:00001234  trap gate 16        DPL0 P"},
      {0x00000E0000080040, DescriptorKind::InterruptGate32, "0E #PF  0008:00000040  interrupt gate 32   DPL0 not present"},
      // A task gate has no offset: the TSS selector alone.
      {0xFFFF85000028FFFF, DescriptorKind::TaskGate,        "0E #PF  0028           task gate           DPL0 P"},
      // Not a gate in an IDT.
      {0x00CF9A000000FFFF, DescriptorKind::Code,            "0E #PF                 code 32 RX          not a gate"},
      // A call gate in the GDT, with its parameter count.
      {0x0010EC0200081000, DescriptorKind::CallGate32,      "0020  0008:00101000       call gate 32, 2 params  DPL3 P"},
      {0x0000840100081000, DescriptorKind::CallGate16,      "0020  0008:00001000       call gate 16, 1 param   DPL0 P"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Descriptor d = decode_descriptor(c.raw, 0x20);
    EXPECT_EQ(d.kind, c.kind);
    const bool call = c.kind == DescriptorKind::CallGate16 || c.kind == DescriptorKind::CallGate32;
    EXPECT_EQ(call ? kmx::kernel::descriptor_line(d) : kmx::kernel::gate_line(0x0E, d), c.line);
  }
}
// clang-format on

// A small protected-mode kernel's tables: a GDT of null, code, data, an
// LDT and a busy TSS; an LDT of one data segment; an IDT of 0x30 gates of
// which two are set; the TSS itself.
struct Kernel {
  static constexpr uint32_t kGdt = 0x1000, kIdt = 0x2000, kLdt = 0x3000, kTss = 0x4000;
  FakeMemory mem;
  TableRegisters regs{.gdt_base = kGdt, .gdt_limit = 5 * 8 - 1, .idt_base = kIdt, .idt_limit = 0x30 * 8 - 1, .ldtr = 0x18, .tr = 0x20};
  Kernel() {
    mem.put64(kGdt + 0x00, 0);
    mem.put64(kGdt + 0x08, 0x00CF9A000000FFFF);
    mem.put64(kGdt + 0x10, 0x00CF92000000FFFF);
    mem.put64(kGdt + 0x18, 0x0000820030000007);  // LDT at 3000h, one entry
    mem.put64(kGdt + 0x20, 0x00008B0040000067);  // TSS at 4000h
    mem.put64(kLdt, 0x00CFF2000000FFFF);
    mem.clear(kIdt, 0x30 * 8);
    mem.put64(kIdt + 0x03 * 8, 0x0010EE0000080100);
    mem.put64(kIdt + 0x0E * 8, 0x00108E0000080200);
    mem.clear(kTss, 104);
    mem.put32(kTss + 4, 0x00107000);    // ESP0
    mem.put32(kTss + 8, 0x10);          // SS0
    mem.put32(kTss + 28, 0x00101000);   // CR3
    mem.put32(kTss + 100, 0x00680001);  // T, I/O map at 68h
    mem.put32(kTss + 64, 0xBEEF);       // ESI
    mem.put32(kTss + 76, 0x08);         // CS
  }
  SystemTables read() const { return read_system_tables(mem.reader(), regs); }
};

TEST(SystemTables, ReadsEveryTableThatTheRegistersName) {
  const Kernel k;
  const SystemTables t = k.read();
  EXPECT_TRUE(t.problems.empty());
  ASSERT_EQ(t.gdt.size(), 5u);
  EXPECT_EQ(t.gdt[4].selector, 0x20);
  EXPECT_EQ(t.gdt[4].kind, DescriptorKind::Tss32);
  EXPECT_TRUE(t.gdt[4].busy);
  ASSERT_EQ(t.ldt.size(), 1u);
  EXPECT_EQ(t.ldt[0].selector, 0x04);  // the table bit
  EXPECT_EQ(t.ldt[0].dpl, 3);
  ASSERT_EQ(t.idt.size(), 0x30u);
  EXPECT_EQ(t.idt[0x0E].offset, 0x00100200u);
  EXPECT_EQ(t.idt[0x03].dpl, 3);
  ASSERT_TRUE(t.tss);
  EXPECT_TRUE(t.tss->readable);
  EXPECT_EQ(t.tss->esp[0], 0x00107000u);
  EXPECT_EQ(t.tss->ss[0], 0x10);
  EXPECT_EQ(t.tss->cr3, 0x00101000u);
  EXPECT_TRUE(t.tss->trap);
  EXPECT_EQ(t.tss->io_map, 0x68);
  // Selectors find their entries by table bit and index, whatever the RPL.
  EXPECT_EQ(t.lookup(0x0B)->kind, DescriptorKind::Code);
  EXPECT_EQ(t.lookup(0x07)->dpl, 3);
  EXPECT_FALSE(t.lookup(0x00));
  EXPECT_FALSE(t.lookup(0x28));  // beyond the limit
  EXPECT_FALSE(t.lookup(0x0C));  // beyond the LDT
}

TEST(SystemTables, TellsWhatItCannotReadOrFind) {
  const struct {
    const char* name;
    void (*change)(Kernel&);
    std::vector<std::string> problems;
  } cases[] = {
      {"a GDT entry unreadable: the entries before it are kept",
       [](Kernel& k) { k.mem.forget(Kernel::kGdt + 0x1C); },
       {"GDT unreadable at 00001018", "LDTR 0018h is no LDT descriptor", "TR 0020h is no TSS descriptor"}},
      {"the IDT unreadable", [](Kernel& k) { k.regs.idt_base = 0x9000; }, {"IDT unreadable at 00009000"}},
      {"LDTR names a data segment", [](Kernel& k) { k.regs.ldtr = 0x10; }, {"LDTR 0010h is no LDT descriptor"}},
      {"TR names code", [](Kernel& k) { k.regs.tr = 0x08; }, {"TR 0008h is no TSS descriptor"}},
      {"the TSS unreadable", [](Kernel& k) { k.mem.forget(Kernel::kTss + 50); }, {"TSS unreadable at 00004000"}},
      // What the processor holds for TR is used, whatever the GDT says now.
      {"TR cached",
       [](Kernel& k) {
         k.regs.tr = 0x08;
         k.regs.tr_cache = TableRegisters::Cached{Kernel::kTss, 0x67};
       },
       {}},
      {"LDTR cached",
       [](Kernel& k) {
         k.regs.ldtr = 0x10;
         k.regs.ldt_cache = TableRegisters::Cached{Kernel::kLdt, 7};
       },
       {}},
      {"null LDTR and TR: none to read",
       [](Kernel& k) {
         k.regs.ldtr = 0;
         k.regs.tr = 3;
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kernel k;
    c.change(k);
    EXPECT_EQ(k.read().problems, c.problems);
  }
  Kernel k;
  k.mem.forget(Kernel::kGdt + 0x1C);
  EXPECT_EQ(k.read().gdt.size(), 3u);
}

TEST(SystemTables, LinesForAView) {
  Kernel k;
  const std::vector<std::string> lines = kmx::kernel::system_table_lines(k.read());
  const std::vector<std::string> want = {
      "GDTR 00001000:0027  IDTR 00002000:017F  LDTR 0018  TR 0020",
      "GDT  base 00001000  limit 0027  5 entries",
      "0000  null",
      "0008  00000000  FFFFFFFF  code 32 RX              DPL0 P G D",
      "0010  00000000  FFFFFFFF  data RW                 DPL0 P G B",
      "0018  00003000  00000007  LDT                     DPL0 P",
      "0020  00004000  00000067  TSS32 busy              DPL0 P",
      "LDT  0018  base 00003000  limit 0007  1 entry",
      "0004  00000000  FFFFFFFF  data RW                 DPL3 P G B",
      "IDT  base 00002000  limit 017F  48 gates",
      "03 #BP  0008:00100100  interrupt gate 32   DPL3 P",
      "0E #PF  0008:00100200  interrupt gate 32   DPL0 P",
      "TSS  0020  base 00004000  limit 0067  32-bit",
      "SS0:ESP0 0010:00107000  SS1:ESP1 0000:00000000  SS2:ESP2 0000:00000000",
      "CR3 00101000  EIP 00000000  EFLAGS 00000000  LDT 0000  link 0000",
      "EAX 00000000  ECX 00000000  EDX 00000000  EBX 00000000",
      "ESP 00000000  EBP 00000000  ESI 0000BEEF  EDI 00000000",
      "ES 0000  CS 0008  SS 0000  DS 0000  FS 0000  GS 0000",
      "I/O map base 0068  T",
  };
  EXPECT_EQ(lines, want);
  for (const std::string& l : lines) EXPECT_LE(l.size(), 80u) << l;
}

TEST(SystemTables, SixteenBitTss) {
  Kernel k;
  k.mem.put64(Kernel::kGdt + 0x20, 0x000083004000002B);
  k.mem.put(Kernel::kTss + 2, 0x7000, 2);   // SP0
  k.mem.put(Kernel::kTss + 4, 0x10, 2);     // SS0
  k.mem.put(Kernel::kTss + 14, 0x1234, 2);  // IP
  const SystemTables t = k.read();
  ASSERT_TRUE(t.tss);
  EXPECT_FALSE(t.tss->is_32);
  EXPECT_EQ(t.tss->esp[0], 0x7000u);
  EXPECT_EQ(t.tss->ss[0], 0x10);
  EXPECT_EQ(t.tss->eip, 0x1234u);
  EXPECT_EQ(t.tss->limit, 0x2Bu);
}

}  // namespace
