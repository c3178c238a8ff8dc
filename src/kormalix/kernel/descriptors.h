// The protected-mode system tables as the processor reads them: GDT and
// LDT descriptors, IDT gates and the task-state segment, decoded from
// their bytes into records (for the linter) and into lines of at most 80
// columns (for a view), in the words of the Intel manuals: "code 32 RX",
// "data RW", "TSS32 busy", "interrupt gate 32".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kormalix/kernel/memory_reader.h"

namespace kmx::kernel {

// What a descriptor or a gate is, from its S bit and its type field.
enum class DescriptorKind : uint8_t {
  Code,
  Data,
  Ldt,
  Tss16,  // available or busy: Descriptor::busy
  Tss32,
  CallGate16,
  CallGate32,
  TaskGate,
  InterruptGate16,
  InterruptGate32,
  TrapGate16,
  TrapGate32,
  Reserved,  // a system type that is none of these (0, 8, 0Ah, 0Dh)
};

// One 8-byte entry of the GDT, an LDT or the IDT.
struct Descriptor {
  uint16_t selector = 0;  // index * 8, with the table bit (4) for an LDT; the vector * 8 for the IDT
  uint64_t raw = 0;       // the 8 bytes, little-endian
  DescriptorKind kind = DescriptorKind::Reserved;
  uint8_t type = 0;  // the 4-bit type field
  uint8_t dpl = 0;
  bool present = false;
  // Segments (code, data, LDT, TSS).
  uint32_t base = 0;
  uint32_t limit = 0;  // the last offset, the granularity applied (FFFFFFFFh for 4 GiB)
  bool granularity = false;
  bool db = false;  // D/B: a 32-bit segment
  bool l = false;   // L: a 64-bit code segment
  bool avl = false;
  bool accessed = false;     // code and data
  bool readable = false;     // code: R
  bool writable = false;     // data: W
  bool conforming = false;   // code: C
  bool expand_down = false;  // data: E
  bool busy = false;         // TSS
  // Gates.
  uint16_t target_selector = 0;
  uint32_t offset = 0;
  uint8_t parameters = 0;  // call gates: the dwords copied
  bool is_null() const { return raw == 0; }
  bool is_segment() const { return kind == DescriptorKind::Code || kind == DescriptorKind::Data; }
  bool is_gate() const;
  bool operator==(const Descriptor&) const = default;
};

// Decodes the 8 bytes of an entry (from the GDT, an LDT or the IDT: the
// type field tells them apart).
Descriptor decode_descriptor(uint64_t raw, uint16_t selector = 0);

// The kind in words: "code 32 RX", "code 16 X conforming", "data RW",
// "data R expand-down", "LDT", "TSS32 busy", "TSS16 available",
// "call gate 32", "task gate", "interrupt gate 32", "trap gate 16",
// "reserved type 0Ah".
std::string descriptor_words(const Descriptor& d);

// The registers that locate the tables.
struct TableRegisters {
  uint32_t gdt_base = 0;
  uint16_t gdt_limit = 0;
  uint32_t idt_base = 0;
  uint16_t idt_limit = 0;
  uint16_t ldtr = 0;  // selectors into the GDT
  uint16_t tr = 0;
  // The base and limit the processor holds for LDTR and TR since it
  // loaded them (QEMU's `info registers` shows them): where given, they
  // are used rather than the GDT's descriptor, which may have changed since.
  struct Cached {
    uint32_t base = 0;
    uint32_t limit = 0;
  };
  std::optional<Cached> ldt_cache, tr_cache;
};

// The task-state segment that TR names, its fields as the processor reads
// them (a 16-bit TSS has SP0 in esp0 and so on).
struct TaskState {
  uint16_t selector = 0;
  bool is_32 = true;
  uint32_t base = 0;
  uint32_t limit = 0;
  bool readable = false;  // false: the fields below could not be read
  uint16_t link = 0;
  uint32_t esp[3] = {};  // ESP0-ESP2
  uint16_t ss[3] = {};   // SS0-SS2
  uint32_t cr3 = 0;
  uint32_t eip = 0, eflags = 0;
  uint32_t regs[8] = {};  // EAX ECX EDX EBX ESP EBP ESI EDI
  uint16_t segs[6] = {};  // ES CS SS DS FS GS
  uint16_t ldt = 0;
  bool trap = false;    // T: a debug trap on the task switch
  uint16_t io_map = 0;  // the I/O permission map's offset
  bool operator==(const TaskState&) const = default;
};

// The tables read whole.
struct SystemTables {
  TableRegisters regs;
  std::vector<Descriptor> gdt;  // every entry within the limit, the null one first
  std::vector<Descriptor> ldt;  // the LDT that LDTR names (empty when none)
  uint32_t ldt_base = 0, ldt_limit = 0;
  std::vector<Descriptor> idt;   // every gate within the limit, vector n at index n
  std::optional<TaskState> tss;  // the TSS that TR names, when TR names one
  // What could not be read or found, in words ("GDT unreadable at 00001000",
  // "LDTR 0018h is no LDT descriptor").
  std::vector<std::string> problems;
  // The descriptor a selector names (GDT or LDT by its table bit); nullopt
  // for a null selector or one beyond the table's limit.
  std::optional<Descriptor> lookup(uint16_t selector) const;
};

SystemTables read_system_tables(const MemoryReader& linear, const TableRegisters& regs);

// The tables as a view shows them, lines of at most 80 columns: the
// registers, then the GDT, the LDT, the IDT and the TSS, each headed by its
// title line. Empty entries are left out of the GDT and LDT (but for the
// null descriptor) and of the IDT.
std::vector<std::string> gdt_lines(const SystemTables& t);
std::vector<std::string> idt_lines(const SystemTables& t);
std::vector<std::string> tss_lines(const SystemTables& t);
std::vector<std::string> system_table_lines(const SystemTables& t);

// One entry in a line: "0008  00000000  FFFFFFFF  code 32 RX  DPL0 P G A"
// for a segment, "0E #PF  0008:00100040  interrupt gate 32  DPL0 P" for an
// IDT gate.
std::string descriptor_line(const Descriptor& d);
std::string gate_line(uint8_t vector, const Descriptor& d);

}  // namespace kmx::kernel
