// QEMU's monitor read for the kernel tools: its register dump (the tables'
// registers and the cached LDTR and TR, the control registers, whether it
// halts) and its byte dumps, whole or refused.
#include "kormalix/kernel/qemu_monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// QEMU 7.2's `info registers` of the kernel that sets up its tables (the
// FPU and SSE lines left out).
constexpr const char* kRegisters =
    "CPU#0\n"
    "EAX=80000011 EBX=00009500 ECX=00000000 EDX=001030f8\n"
    "ESI=0010015e EDI=00102000 EBP=00000000 ESP=00105800\n"
    "EIP=00100147 EFL=00000046 [---Z-P-] CPL=0 II=0 A20=1 SMM=0 HLT=1\n"
    "ES =0010 00000000 ffffffff 00cf9300 DPL=0 DS   [-WA]\n"
    "CS =0008 00000000 ffffffff 00cf9a00 DPL=0 CS32 [-R-]\n"
    "SS =0010 00000000 ffffffff 00cf9300 DPL=0 DS   [-WA]\n"
    "DS =0010 00000000 ffffffff 00cf9300 DPL=0 DS   [-WA]\n"
    "FS =0010 00000000 ffffffff 00cf9300 DPL=0 DS   [-WA]\n"
    "GS =0010 00000000 ffffffff 00cf9300 DPL=0 DS   [-WA]\n"
    "LDT=0000 00000000 0000ffff 00008200 DPL=0 LDT\n"
    "TR =0018 00105800 00000040 00008900 DPL=0 TSS32-avl\n"
    "GDT=     00100170 0000001f\n"
    "IDT=     00103000 000007ff\n"
    "CR0=80000011 CR2=00000000 CR3=00101000 CR4=00000010\n"
    "DR0=00000000 DR1=00000000 DR2=00000000 DR3=00000000 \n"
    "EFER=0000000000000800\n";

// Parses one full dump and checks the fields picked from it, then alters copies of the same text
// to show what the result depends on.
TEST(QemuMonitor, Registers) {
  const auto r = kmx::kernel::parse_info_registers(kRegisters);
  // The checks below dereference the result, so an empty one has to end the test here.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->eip, 0x00100147u);
  EXPECT_EQ(r->eflags, 0x46u);
  EXPECT_TRUE(r->halted);
  EXPECT_EQ(r->cs, 0x08);
  EXPECT_EQ(r->ss, 0x10);
  EXPECT_EQ(r->control.cr0, 0x80000011u);
  EXPECT_EQ(r->control.cr3, 0x00101000u);
  EXPECT_EQ(r->control.cr4, 0x10u);
  EXPECT_EQ(r->control.efer, 0x800u);
  EXPECT_EQ(r->tables.gdt_base, 0x00100170u);
  // A limit is the table's size less one: 1Fh means 32 bytes, four 8-byte descriptors, so selector
  // 18h in TR names the last one. Likewise 7FFh covers 256 gates of 8 bytes.
  EXPECT_EQ(r->tables.gdt_limit, 0x1F);
  EXPECT_EQ(r->tables.idt_base, 0x00103000u);
  EXPECT_EQ(r->tables.idt_limit, 0x7FF);
  EXPECT_EQ(r->tables.ldtr, 0);
  EXPECT_EQ(r->tables.tr, 0x18);
  // The cached part is optional on its own, so it is asserted before its base and limit are read.
  ASSERT_TRUE(r->tables.tr_cache);
  EXPECT_EQ(r->tables.tr_cache->base, 0x00105800u);
  EXPECT_EQ(r->tables.tr_cache->limit, 0x40u);

  std::string running = kRegisters;
  running.replace(running.find("HLT=1"), 5, "HLT=0");
  EXPECT_FALSE(kmx::kernel::parse_info_registers(running)->halted);
  // Each line it needs, missing, makes it no register dump.
  for (const char* key : {"EIP=", "CS =", "SS =", "CR3=", "GDT=", "IDT=", "LDT=", "TR ="}) {
    // A fresh copy for each key, so that just one label is missing at a time.
    std::string cut = kRegisters;
    // Every key is four characters long, so this cuts the label and leaves its value:
    // "CR3=00101000" becomes "00101000".
    cut.erase(cut.find(key), 4);
    EXPECT_FALSE(kmx::kernel::parse_info_registers(cut)) << key;
  }
  EXPECT_FALSE(kmx::kernel::parse_info_registers("unknown command: 'info registers'"));
}

TEST(QemuMonitor, ByteDumps) {
  const struct {
    const char* name;
    std::string text;
    // Bytes asked for; it sizes the buffer, and the dump must hold exactly that many: 2 for 4 and
    // 3 for 2 are both refused, while 8 + 2 over two lines make 10.
    size_t size;
    bool whole;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"one line", "00100000: 0x02 0xb0 0xad 0x1b\n", 4, true, {0x02, 0xB0, 0xAD, 0x1B}},
      {"lines of QMP's CR LF",
       "00000000000b8000: 0x53 0x07 0x65 0x07 0x61 0x07 0x42 0x07\r\n00000000000b8008: 0x49 0x07\r\n",
       10,
       true,
       {0x53, 0x07, 0x65, 0x07, 0x61, 0x07, 0x42, 0x07, 0x49, 0x07}},
      {"unreadable", "f0000000: Cannot access memory\n", 4, false, {}},
      {"too few", "00100000: 0x02 0xb0\n", 4, false, {}},
      {"too many", "00100000: 0x02 0xb0 0xad\n", 2, false, {}},
      {"no dump", "unknown command: 'xp'\n", 1, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out(c.size);
    // A wrong verdict ends the whole test, so later cases do not run.
    ASSERT_EQ(kmx::kernel::parse_byte_dump(c.text, out), c.whole);
    // After a refusal the buffer's contents are left unchecked.
    if (c.whole) {
      EXPECT_EQ(out, c.bytes);
    }
  }
}

}  // namespace
