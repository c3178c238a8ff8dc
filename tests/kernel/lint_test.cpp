// The linter over the tables of a small kernel that gets everything
// right: no finding there, and each mistake that OS developers make, put
// into it one at a time, gives exactly its one line.
#include "kormalix/kernel/lint.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using kmx::kernel::decode_descriptor;
using kmx::kernel::ExceptionEvent;
using kmx::kernel::Finding;
using kmx::kernel::Rule;

// A kernel of ring 0 and ring 3 with a TSS, paging on, running in ring 0.
struct Kernel {
  // Filled in by hand rather than read from memory, so a case can change one decoded field, such
  // as present, without building new bytes.
  kmx::kernel::SystemTables t;
  // What the linter needs besides the tables: the control registers, CS and SS, and the vectors
  // that fired, none at first.
  kmx::kernel::LintState s;
  Kernel() {
    // The limits are the offset of the last byte: 2Fh for six GDT entries and FFh for 20h gates.
    // They are separate from the vectors of entries, so a case that adds entries must raise the
    // limit as well. TR's 28h is the sixth entry, the TSS.
    t.regs = {.gdt_base = 0x1000, .gdt_limit = 6 * 8 - 1, .idt_base = 0x2000, .idt_limit = 0x20 * 8 - 1, .tr = 0x28};
    // The order gives the selectors: 08h ring 0 code, 10h ring 0 data, 18h ring 3 code, 20h ring 3
    // data, 28h the busy TSS. With RPL 3 the ring 3 pair becomes 1Bh and 23h, as the cases use
    // them.
    for (uint64_t raw : {uint64_t{0}, uint64_t{0x00CF9A000000FFFF}, uint64_t{0x00CF92000000FFFF}, uint64_t{0x00CFFA000000FFFF},
                         uint64_t{0x00CFF2000000FFFF}, uint64_t{0x00008B0040000067}})
      gdt(raw);
    // Gates 3 and 4 get DPL 3 because int3 and into may come from ring 3; with DPL 0 the linter
    // would report them even in the correct kernel.
    for (uint8_t v = 0; v < 0x20; ++v) gate(v, v == 3 || v == 4 ? 3 : 0);
    // The base and limit repeat those in GDT entry 28h. A case that changes the size of this TSS
    // has to change both places.
    kmx::kernel::TaskState tss;
    tss.selector = 0x28;
    tss.base = 0x4000;
    tss.limit = 0x67;
    tss.readable = true;
    tss.esp[0] = 0x107000;
    tss.ss[0] = 0x10;
    t.tss = tss;
    // Paging has to be on for CR3 to be checked, and without PAE in CR4 the rule is page
    // alignment.
    s.control = {.cr0 = kmx::kernel::kCr0Pe | kmx::kernel::kCr0Pg, .cr3 = 0x00101000, .cr4 = 0};
    s.cs = 0x08;
    s.ss = 0x10;
  }
  // The selector comes from the size before the push, so the first entry added by a case gets 6 *
  // 8 = 30h.
  void gdt(uint64_t raw) { t.gdt.push_back(decode_descriptor(raw, static_cast<uint16_t>(t.gdt.size() * 8))); }
  // An interrupt gate 32 to 0008:00100000h + 10h * v.
  void gate(uint8_t v, int dpl, uint16_t selector = 0x08, uint8_t type = 0xE) {
    const uint64_t offset = 0x00100000u + 0x10u * v;
    // The offset is split around the selector and the access byte, where 80h is the present bit.
    // Vector 0Eh with the defaults has offset 001000E0h and access byte 8Eh, which gives
    // 00108E00000800E0h; DPL 3 would make the access byte EEh.
    const uint64_t raw =
        (offset & 0xFFFF) | uint64_t{selector} << 16 | uint64_t{0x80u | unsigned(dpl) << 5 | type} << 40 | (offset >> 16) << 48;
    // An existing gate is replaced; otherwise the new one goes to the end, whatever v is. New
    // vectors must therefore be added in ascending order without gaps.
    if (v < t.idt.size())
      t.idt[v] = decode_descriptor(raw, static_cast<uint16_t>(v * 8));
    else
      t.idt.push_back(decode_descriptor(raw, static_cast<uint16_t>(v * 8)));
  }
};

using Change = std::function<void(Kernel&)>;

TEST(Lint, EachMistakeItsOneLine) {
  const struct {
    const char* name;
    Change change;
    // The whole expected result, in the linter's order; an empty list means that the change must
    // not be reported.
    std::vector<Finding> findings;
  } cases[] = {
      {"all right", [](Kernel&) {}, {}},
      // Vectors that fired.
      {"#PF into a gate not present",
       [](Kernel& k) {
         k.t.idt[14].present = false;
         k.s.fired = {{.vector = 14, .eip = 0x100}};
       },
       {{Rule::GateNotPresent, "vector 0Eh (#PF) fired into a gate that is not present: #NP"}}},
      {"a vector beyond the IDT's limit, told once",
       [](Kernel& k) {
         // Gate 21h would start at 21h * 8 = 108h, beyond the limit FFh. The vector fires twice to
         // show that equal findings are merged.
         k.s.fired = {{.vector = 0x21}, {.vector = 0x21}};
       },
       {{Rule::VectorBeyondIdt, "vector 21h fired beyond the IDT's limit 00FFh: #GP"}}},
      {"int3 from ring 3 through a DPL 0 gate",
       [](Kernel& k) {
         // The GDT also has ring 3 code, yet only the int3 that really happened is reported, not
         // the general warning about a DPL 0 gate 03h as well.
         k.gate(3, 0);
         k.s.fired = {{.vector = 3, .software = true, .cpl = 3}};
       },
       {{Rule::GateDpl, "IDT gate 03h: int3 from ring 3 meets DPL 0: #GP"}}},
      {"int3 from ring 3 through its DPL 3 gate", [](Kernel& k) { k.s.fired = {{.vector = 3, .software = true, .cpl = 3}}; }, {}},
      {"int 80h from ring 3 through a DPL 0 gate",
       [](Kernel& k) {
         // The limit becomes 407h, the last byte of gate 80h, and the loop fills the gates from
         // 20h upwards so that each lands at its own index.
         k.t.regs.idt_limit = 0x81 * 8 - 1;
         for (uint8_t v = 0x20; v <= 0x80; ++v) k.gate(v, 0);
         k.s.fired = {{.vector = 0x80, .software = true, .cpl = 3}};
       },
       {{Rule::GateDpl, "IDT gate 80h: int 80h from ring 3 meets DPL 0: #GP"}}},
      {"a device's interrupt in ring 3 ignores the gate's DPL", [](Kernel& k) { k.s.fired = {{.vector = 0x10, .cpl = 3}}; }, {}},
      {"int3 and into gates of DPL 0 with ring 3 code about",
       [](Kernel& k) {
         // Nothing fired here, so the findings come from the tables alone. The other gates have
         // DPL 0 too, but only 03h and 04h are reported.
         k.gate(3, 0);
         k.gate(4, 0);
       },
       {{Rule::GateDpl, "IDT gate 03h: DPL 0 with ring 3 code in the GDT: int3 in ring 3 raises #GP"},
        {Rule::GateDpl, "IDT gate 04h: DPL 0 with ring 3 code in the GDT: into in ring 3 raises #GP"}}},
      {"the same without ring 3 code",
       [](Kernel& k) {
         k.gate(3, 0);
         // Entry 3 is the only ring 3 code segment. Marking it not present is enough for the
         // warning to go, though ring 3 data remains.
         k.t.gdt[3].present = false;
       },
       {}},
      // Gates and their code segments.
      {"a gate to a data segment",
       [](Kernel& k) { k.gate(14, 0, 0x10); },
       {{Rule::GateSelector, "IDT gate 0Eh: selector 0010h is data RW, not code"}}},
      {"every gate beyond the GDT: one line",
       [](Kernel& k) {
         // 30h is the first selector past the GDT's limit 2Fh. The DPLs stay as the constructor
         // set them, so no DPL finding joins in, and the 20h equal findings become one range.
         for (uint8_t v = 0; v < 0x20; ++v) k.gate(v, v == 3 || v == 4 ? 3 : 0, 0x30);
       },
       {{Rule::GateSelector, "IDT gates 00h-1Fh: selector 0030h is beyond the GDT"}}},
      {"a gate to a null selector", [](Kernel& k) { k.gate(13, 0, 0x00); }, {{Rule::GateSelector, "IDT gate 0Dh: selector 0000h is null"}}},
      {"a gate to a code segment not present",
       [](Kernel& k) { k.t.gdt[1].present = false; },
       {{Rule::GateSelector, "IDT gates 00h-1Fh: selector 0008h is not present"}}},
      {"a handler in ring 3 code",
       [](Kernel& k) { k.gate(14, 0, 0x1B); },
       {{Rule::HandlerDpl, "IDT gate 0Eh: its code segment 001Bh has DPL 3: an interrupt in ring 0 raises #GP"}}},
      {"a call gate in the IDT",
       [](Kernel& k) { k.gate(5, 0, 0x08, 0xC); },
       {{Rule::NotAGate, "IDT gate 05h: call gate 32, not an interrupt, trap or task gate: #GP"}}},
      {"a task gate to the TSS", [](Kernel& k) { k.gate(8, 0, 0x28, 0x5); }, {}},
      {"a task gate to data",
       [](Kernel& k) { k.gate(8, 0, 0x10, 0x5); },
       {{Rule::GateSelector, "IDT gate 08h: selector 0010h is data RW, not a TSS"}}},
      {"a call gate to data",
       [](Kernel& k) {
         // Raises the limit to 37h so that the entry added next, at 30h, lies within the GDT.
         k.t.regs.gdt_limit = 7 * 8 - 1;
         k.gdt(0x0000EC0000101000);
       },
       {{Rule::GateSelector, "call gate 0030h: selector 0010h is data RW, not code"}}},
      // The TSS.
      {"TR's TSS too short: told once",
       [](Kernel& k) {
         // The short limit stands both in the TSS that TR names and in its GDT entry, and must
         // still give one finding.
         k.t.tss->limit = 0x40;
         k.t.gdt[5] = decode_descriptor(0x00008B0040000040, 0x28);
       },
       {{Rule::TssLimit, "TSS 0028h: limit 0040h is under 67h: a task switch or a ring change through it raises #TS"}}},
      {"another TSS too short",
       [](Kernel& k) {
         // This TSS is not the one in TR; it is found from its GDT entry alone.
         k.t.regs.gdt_limit = 7 * 8 - 1;
         k.gdt(0x0000890050000020);
       },
       {{Rule::TssLimit, "TSS 0030h: limit 0020h is under 67h: a task switch or a ring change through it raises #TS"}}},
      {"a 16-bit TSS of 2Bh is long enough",
       [](Kernel& k) {
         // A 16-bit TSS needs a limit of only 2Bh, so the kind must be changed along with the
         // limit in both places; against the 32-bit minimum of 67h it would be too short.
         k.t.tss->is_32 = false;
         k.t.tss->limit = 0x2B;
         k.t.gdt[5] = decode_descriptor(0x000083004000002B, 0x28);
       },
       {}},
      {"the TSS's SS0 null",
       [](Kernel& k) { k.t.tss->ss[0] = 0; },
       {{Rule::StackSegment, "TSS SS0: selector 0000h is null: an interrupt in ring 3 raises #TS"}}},
      // CR3.
      {"CR3 not page-aligned",
       [](Kernel& k) { k.s.control.cr3 = 0x00101234; },
       {{Rule::Cr3Alignment, "CR3 00101234 is not page-aligned: the processor reads the page directory at 00101000"}}},
      {"CR3 with PWT and PCD", [](Kernel& k) { k.s.control.cr3 = 0x00101018; }, {}},
      {"PAE's CR3 not 32-byte aligned",
       [](Kernel& k) {
         // With PAE, CR3 points to four entries of 8 bytes, so the low five bits count: 20010h has
         // 10h there and rounds down to 20000h. The next case, 20020h, is not page-aligned but is
         // valid under PAE.
         k.s.control.cr4 = kmx::kernel::kCr4Pae;
         k.s.control.cr3 = 0x00020010;
       },
       {{Rule::Cr3Alignment, "CR3 00020010 is not 32-byte-aligned: the processor reads the PDPT at 00020000"}}},
      {"PAE's CR3 32-byte aligned",
       [](Kernel& k) {
         k.s.control.cr4 = kmx::kernel::kCr4Pae;
         k.s.control.cr3 = 0x00020020;
       },
       {}},
      {"CR3 while paging is off", [](Kernel& k) { k.s.control = {.cr0 = 1, .cr3 = 0x123, .cr4 = 0}; }, {}},
      // SS.
      {"SS code",
       [](Kernel& k) { k.s.ss = 0x08; },
       {{Rule::StackSegment, "SS: selector 0008h is code 32 RX, not a writable data segment"}}},
      {"SS read-only data",
       [](Kernel& k) { k.t.gdt[2] = decode_descriptor(0x00CF90000000FFFF, 0x10); },
       {{Rule::StackSegment, "SS: selector 0010h is data R, not a writable data segment"},
        {Rule::StackSegment, "TSS SS0: selector 0010h is data R, not a writable data segment: an interrupt in ring 3 raises #TS"}}},
      {"SS null", [](Kernel& k) { k.s.ss = 0; }, {{Rule::StackSegment, "SS: selector 0000h is null"}}},
      {"SS of ring 3 in ring 0", [](Kernel& k) { k.s.ss = 0x23; }, {{Rule::StackSegment, "SS: selector 0023h has DPL 3 but CPL is 0"}}},
      {"ring 3 with its own stack",
       [](Kernel& k) {
         // The RPL of CS gives the current ring, here 3, and SS must match it: 23h names the data
         // segment of DPL 3.
         k.s.cs = 0x1B;
         k.s.ss = 0x23;
       },
       {}},
      {"SS in the LDT, which is not there",
       [](Kernel& k) { k.s.ss = 0x0C; },
       {{Rule::StackSegment, "SS: selector 000Ch is beyond the LDT"}}},
      {"real mode: no selectors",
       [](Kernel& k) {
         // Clearing the control registers turns protected mode off as well as paging, so a null SS
         // is no longer a mistake.
         k.s.control = {};
         k.s.ss = 0;
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh kernel for each case, so one change cannot leak into the next.
    Kernel k;
    c.change(k);
    const std::vector<Finding> got = kmx::kernel::lint(k.t, k.s);
    EXPECT_EQ(got.size(), c.findings.size());
    // Only the findings that both lists have are compared, since a wrong count does not stop the
    // test and indexing further would run past the shorter list.
    for (size_t i = 0; i < std::min(got.size(), c.findings.size()); ++i) {
      EXPECT_EQ(got[i].rule, c.findings[i].rule) << got[i].message;
      EXPECT_EQ(got[i].message, c.findings[i].message);
    }
    // Each surplus finding is reported with its text; the size check alone would not say what it
    // was.
    for (size_t i = c.findings.size(); i < got.size(); ++i) ADD_FAILURE() << "more: " << got[i].message;
  }
}

// A triple fault explained: the chain, each gate with its code segment,
// what the linter finds of them.
TEST(Lint, FaultsExplained) {
  // Three mistakes make the chain: gate 0Eh is not present, so the #PF becomes #NP; gate 0Bh is
  // not present either, which leads to #DF; and gate 08h names a selector beyond the GDT, so the
  // #DF cannot be delivered.
  Kernel k;
  k.t.idt[14].present = false;
  k.t.idt[11].present = false;
  k.gate(8, 0, 0x30);
  // The error code 72h is 0Eh * 8 + 2: the IDT entry of the page fault. The chain is passed by
  // itself while the state's list of fired vectors stays empty, yet the findings below still speak
  // of vectors that fired.
  const std::vector<ExceptionEvent> chain = {{.vector = 14, .error_code = 0, .eip = 0x00100010, .cr2 = 0},
                                             {.vector = 11, .error_code = 0x72, .eip = 0x00100010},
                                             {.vector = 8, .error_code = 0, .eip = 0x00100010}};
  // First the chain in words, then for each vector its gate and, indented, the code segment or why
  // there is none, and last the linter's findings.
  const std::vector<std::string> want = {
      "#PF at 00100010h, CR2 00000000, error 0000h (not present, read, supervisor) -> #NP, error 0072h (IDT vector 0Eh) -> #DF -> "
      "triple fault",
      "0E #PF  0008:001000E0  interrupt gate 32   DPL0 not present",
      "  0008  00000000  FFFFFFFF  code 32 RX              DPL0 P G D",
      "0B #NP  0008:001000B0  interrupt gate 32   DPL0 not present",
      "  0008  00000000  FFFFFFFF  code 32 RX              DPL0 P G D",
      "08 #DF  0030:00100080  interrupt gate 32   DPL0 P",
      "  selector 0030h is beyond the GDT",
      "vector 0Eh (#PF) fired into a gate that is not present: #NP",
      "vector 0Bh (#NP) fired into a gate that is not present: #NP",
      "IDT gate 08h: selector 0030h is beyond the GDT",
  };
  EXPECT_EQ(kmx::kernel::explain_faults(chain, true, k.t, k.s), want);
  // Vectors beyond the IDT.
  const Kernel good;
  // The vector stands twice in the chain but gets one table line and one finding. Gate 40h would
  // start at 200h, past the limit FFh, so there is no gate or segment to show.
  const std::vector<ExceptionEvent> beyond = {{.vector = 0x40, .eip = 0x00100010}, {.vector = 0x40, .eip = 0x00100010}};
  EXPECT_EQ(kmx::kernel::explain_faults(beyond, false, good.t, good.s),
            (std::vector<std::string>{"vector 40h at 00100010h -> vector 40h", "40      beyond the IDT's limit 00FFh",
                                      "vector 40h fired beyond the IDT's limit 00FFh: #GP"}));
}

}  // namespace
