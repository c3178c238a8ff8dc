/*
 * Reads the processor's descriptor tables through a caller-supplied memory reader, decodes them
 * into records and turns the records into text. The GDT is read first, because LDTR and TR are
 * selectors into it and the LDT and TSS are located through its descriptors or the cached
 * registers. An unreadable or mismatched table does not stop the work: it leaves a message in
 * `problems` and a shorter or absent part. The functions that make lines only read the finished
 * records, so they can be called in any order.
 */
#include "kormalix/kernel/descriptors.h"

#include "kormalix/kernel/exceptions.h"

#include <algorithm>
#include <array>

namespace kmx::kernel {

namespace {

// The shift binds tighter than the mask, so this is (v >> n) & 1; the field extractions in
// decode_descriptor lean on the same precedence. n must be below 64.
bool bit(uint64_t v, int n) { return (v >> n & 1) != 0; }

// The kinds of the system types (S = 0), by the type field.
constexpr std::array<DescriptorKind, 16> kSystemKinds = {
    DescriptorKind::Reserved,        DescriptorKind::Tss16,      DescriptorKind::Ldt,
    DescriptorKind::Tss16,           DescriptorKind::CallGate16, DescriptorKind::TaskGate,
    DescriptorKind::InterruptGate16, DescriptorKind::TrapGate16, DescriptorKind::Reserved,
    DescriptorKind::Tss32,           DescriptorKind::Reserved,   DescriptorKind::Tss32,
    DescriptorKind::CallGate32,      DescriptorKind::Reserved,   DescriptorKind::InterruptGate32,
    DescriptorKind::TrapGate32,
};

// Reads `count` entries of 8 bytes from `base`: the whole table at once,
// else entry by entry up to the first that cannot be read (told in
// `problems` as "NAME unreadable at ADDRESS").
std::vector<uint64_t> read_entries(const MemoryReader& linear, uint32_t base, size_t count, const std::string& name,
                                   std::vector<std::string>& problems) {
  std::vector<uint8_t> bytes(count * 8);
  std::vector<uint64_t> entries;
  // The single read fails as a whole when one part of the range cannot be read; the loop below
  // then still saves the entries before that part.
  if (!linear(base, bytes)) {
    for (size_t i = 0; i < count; ++i) {
      uint64_t v = 0;
      // Widened to 64 bits so that a table near the top does not wrap: base FFFFFFF8h with i = 1
      // gives 100000000h, not 0.
      const uint64_t at = static_cast<uint64_t>(base) + i * 8;
      if (!read_le(linear, at, 8, v)) {
        problems.push_back(name + " unreadable at " + hex(at, 8));
        // Stops rather than skips: an entry's position is its selector index or vector, and a gap
        // would shift all later ones.
        break;
      }
      entries.push_back(v);
    }
    return entries;
  }
  for (size_t i = 0; i < count; ++i) {
    uint64_t v = 0;
    // Goes from the highest byte down, so that the first byte in memory ends up lowest: 01 02 ...
    // 08 becomes 0807060504030201h.
    for (int b = 7; b >= 0; --b) v = v << 8 | bytes[i * 8 + static_cast<size_t>(b)];
    entries.push_back(v);
  }
  return entries;
}

// The selector is rebuilt from the position: index 3 gives 0018h with table bit 0 and 001Ch with
// table bit 4. At most 8192 entries fit, as 8191 * 8 is the last multiple of 8 in 16 bits.
std::vector<Descriptor> decode_all(const std::vector<uint64_t>& raw, uint16_t table_bit) {
  std::vector<Descriptor> out;
  for (size_t i = 0; i < raw.size(); ++i) out.push_back(decode_descriptor(raw[i], static_cast<uint16_t>(i * 8 | table_bit)));
  return out;
}

std::string flags_words(const Descriptor& d) {
  std::string s = "DPL" + std::to_string(d.dpl) + (d.present ? " P" : " not present");
  // The decoder leaves the fields below at false for a gate, whose bits there belong to the
  // offset.
  if (d.is_gate()) return s;
  if (d.granularity) s += " G";
  if (d.is_segment() && d.db) s += d.kind == DescriptorKind::Code ? " D" : " B";
  if (d.l) s += " L";
  if (d.avl) s += " AVL";
  if (d.accessed) s += " A";
  return s;
}

std::string count_words(size_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// Only ever lengthens: text already wider than the column is kept whole and pushes what follows to
// the right.
std::string pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

// What a gate points at: "0008:00100040", or the TSS selector of a task gate.
std::string gate_target(const Descriptor& d) {
  if (d.kind == DescriptorKind::TaskGate) return hex(d.target_selector, 4);
  return hex(d.target_selector, 4) + ":" + hex(d.offset, 8);
}

// The caller must keep at + size within `b`. The loop tests i before lowering it, so the unsigned
// counter visits size - 1 down to 0 without wrapping.
uint64_t le_field(const std::vector<uint8_t>& b, size_t at, size_t size) {
  uint64_t v = 0;
  for (size_t i = size; i-- > 0;) v = v << 8 | b[at + i];
  return v;
}

// Where a TSS's fields are: the stacks from its second field on, then
// (after CR3 in a 32-bit one) EIP, EFLAGS, the eight registers, the
// segment registers and the LDT selector, each a field; then a 32-bit
// one's T bit and I/O map base.
struct TssLayout {
  // `size` and `eip` are in bytes, `segments` is a count of registers.
  size_t size;
  size_t eip;
  size_t segments;
};
// The LDT selector lies at eip + (10 + segments) * field width: 32 + 16 * 4 = 96 in a 32-bit TSS,
// 14 + 14 * 2 = 42 in a 16-bit one, whose last word it is.
constexpr TssLayout kTss32{104, 32, 6}, kTss16{44, 14, 4};

// t.gdt must be filled already, for the lookup of TR. The caller passes t.problems as `problems`,
// so `t` gains messages here although it is const.
std::optional<TaskState> read_task_state(const MemoryReader& linear, const SystemTables& t, std::vector<std::string>& problems) {
  const uint16_t tr = t.regs.tr;
  // Selectors 0 to 3 are null whatever their RPL; that means no TSS and is not reported as a
  // problem.
  if ((tr & ~3u) == 0) return std::nullopt;
  TaskState s;
  s.selector = tr;
  // TR can only name a GDT entry, so a selector with the table bit set counts as having no
  // descriptor.
  const std::optional<Descriptor> d = (tr & 4) != 0 ? std::nullopt : t.lookup(tr);
  const bool is_tss = d && (d->kind == DescriptorKind::Tss16 || d->kind == DescriptorKind::Tss32);
  if (!is_tss && !t.regs.tr_cache) {
    problems.push_back("TR " + hex(tr, 4) + "h is no TSS descriptor");
    return std::nullopt;
  }
  // With only the cached base and limit to go by, nothing tells the size and 32-bit is assumed.
  // The short circuit also keeps `d` from being read when it is empty.
  s.is_32 = !is_tss || d->kind == DescriptorKind::Tss32;
  // Without a cache, `d` holds a TSS descriptor here, since the test above has returned otherwise.
  s.base = t.regs.tr_cache ? t.regs.tr_cache->base : d->base;
  s.limit = t.regs.tr_cache ? t.regs.tr_cache->limit : d->limit;
  const TssLayout& l = s.is_32 ? kTss32 : kTss16;
  std::vector<uint8_t> b(l.size);
  s.readable = linear(s.base, b);
  // The selector, base and limit are still returned, so the view can show its title line.
  if (!s.readable) {
    problems.push_back("TSS unreadable at " + hex(s.base, 8));
    return s;
  }
  // A 32-bit TSS's fields are dwords (segments in their low word), a 16-bit one's words.
  const size_t w = s.is_32 ? 4 : 2;
  const auto f = [&](size_t at, size_t size) { return le_field(b, at, size); };
  s.link = static_cast<uint16_t>(f(0, 2));
  for (size_t i = 0; i < 3; ++i) {
    // Each stack is a pair of fields, pointer then segment. For i = 1 that is ESP1 at 12 and SS1
    // at 16 in a 32-bit TSS, SP1 at 6 and SS1 at 8 in a 16-bit one.
    s.esp[i] = static_cast<uint32_t>(f(w + i * 2 * w, w));
    s.ss[i] = static_cast<uint16_t>(f(2 * w + i * 2 * w, 2));
  }
  // Read at its fixed offset, as only the 32-bit layout has this field; it stays 0 for a 16-bit
  // TSS.
  if (s.is_32) s.cr3 = static_cast<uint32_t>(f(28, 4));
  s.eip = static_cast<uint32_t>(f(l.eip, w));
  s.eflags = static_cast<uint32_t>(f(l.eip + w, w));
  // The 2 steps over EIP and EFLAGS: EAX is at 32 + 2 * 4 = 40, AX at 14 + 2 * 2 = 18.
  for (size_t i = 0; i < 8; ++i) s.regs[i] = static_cast<uint32_t>(f(l.eip + (2 + i) * w, w));
  for (size_t i = 0; i < l.segments; ++i) s.segs[i] = static_cast<uint16_t>(f(l.eip + (10 + i) * w, 2));
  s.ldt = static_cast<uint16_t>(f(l.eip + (10 + l.segments) * w, 2));
  if (s.is_32) {
    s.trap = (f(100, 1) & 1) != 0;
    s.io_map = static_cast<uint16_t>(f(102, 2));
  }
  return s;
}

}  // namespace

// The answer rests on `kind` alone and settles which group of fields decode_descriptor fills, so
// `kind` has to be set before this is asked.
bool Descriptor::is_gate() const {
  switch (kind) {
    case DescriptorKind::CallGate16:
    case DescriptorKind::CallGate32:
    case DescriptorKind::TaskGate:
    case DescriptorKind::InterruptGate16:
    case DescriptorKind::InterruptGate32:
    case DescriptorKind::TrapGate16:
    case DescriptorKind::TrapGate32: return true;
    default: return false;
  }
}

Descriptor decode_descriptor(uint64_t raw, uint16_t selector) {
  Descriptor d;
  d.selector = selector;
  d.raw = raw;
  d.type = static_cast<uint8_t>(raw >> 40 & 0xF);
  d.dpl = static_cast<uint8_t>(raw >> 45 & 3);
  d.present = bit(raw, 47);
  const bool segment = bit(raw, 44);
  // The type was masked to 4 bits, so it cannot index past the 16 system kinds.
  d.kind = segment ? (bit(raw, 43) ? DescriptorKind::Code : DescriptorKind::Data) : kSystemKinds[d.type];
  if (d.is_gate()) {
    d.target_selector = static_cast<uint16_t>(raw >> 16);
    // The offset is split between the lowest and highest 16 bits. 00108E0000080040h gives selector
    // 0008h and 0040h | 00100000h = 00100040h, an interrupt gate 32 by its type 0Eh.
    d.offset = static_cast<uint32_t>((raw & 0xFFFF) | (raw >> 32 & 0xFFFF0000));
    d.parameters = static_cast<uint8_t>(raw >> 32 & 0x1F);
    // A task gate has no offset, so whatever those bits hold is dropped.
    if (d.kind == DescriptorKind::TaskGate) d.offset = 0;
    return d;
  }
  // Bits 16 to 39 give the low 24 bits of the base, bits 56 to 63 the top 8.
  d.base = static_cast<uint32_t>((raw >> 16 & 0xFFFFFF) | (raw >> 32 & 0xFF000000));
  d.granularity = bit(raw, 55);
  const uint32_t limit = static_cast<uint32_t>((raw & 0xFFFF) | (raw >> 32 & 0xF0000));
  // With G set the 20-bit limit counts 4 KiB units and the last one is included whole: 0 becomes
  // 00000FFFh, FFFFFh becomes FFFFFFFFh. The shifted value just fits 32 bits.
  d.limit = d.granularity ? limit << 12 | 0xFFF : limit;
  d.db = bit(raw, 54);
  d.l = bit(raw, 53);
  d.avl = bit(raw, 52);
  if (segment) {
    // Bits 41 and 42 mean different things for code and data, so each goes to the field of its own
    // kind and the counterpart stays false.
    d.accessed = bit(raw, 40);
    (d.kind == DescriptorKind::Code ? d.readable : d.writable) = bit(raw, 41);
    (d.kind == DescriptorKind::Code ? d.conforming : d.expand_down) = bit(raw, 42);
  } else if (d.kind == DescriptorKind::Tss16 || d.kind == DescriptorKind::Tss32) {
    // In a TSS this bit of the type is the busy flag, which is why types 1 and 3, and 9 and 0Bh,
    // share a kind in kSystemKinds.
    d.busy = bit(raw, 41);
  }
  return d;
}

std::string descriptor_words(const Descriptor& d) {
  switch (d.kind) {
    case DescriptorKind::Code:
      return std::string("code ") + (d.l ? "64" : d.db ? "32" : "16") + (d.readable ? " RX" : " X") + (d.conforming ? " conforming" : "");
    case DescriptorKind::Data: return std::string("data ") + (d.writable ? "RW" : "R") + (d.expand_down ? " expand-down" : "");
    case DescriptorKind::Ldt: return "LDT";
    case DescriptorKind::Tss16: return d.busy ? "TSS16 busy" : "TSS16 available";
    case DescriptorKind::Tss32: return d.busy ? "TSS32 busy" : "TSS32 available";
    case DescriptorKind::CallGate16: return "call gate 16";
    case DescriptorKind::CallGate32: return "call gate 32";
    case DescriptorKind::TaskGate: return "task gate";
    case DescriptorKind::InterruptGate16: return "interrupt gate 16";
    case DescriptorKind::InterruptGate32: return "interrupt gate 32";
    case DescriptorKind::TrapGate16: return "trap gate 16";
    case DescriptorKind::TrapGate32: return "trap gate 32";
    case DescriptorKind::Reserved: break;
  }
  return "reserved type " + hex(d.type, 2) + "h";
}

// The shift drops both the RPL and the table bit: 0023h is index 4 of the GDT. Index 0 is null
// only there; 0004h names the first LDT entry. A table cut short by a failed read also gives
// nullopt beyond its last entry.
std::optional<Descriptor> SystemTables::lookup(uint16_t selector) const {
  const std::vector<Descriptor>& table = (selector & 4) != 0 ? ldt : gdt;
  const size_t index = selector >> 3;
  if ((selector & 4) == 0 && index == 0) return std::nullopt;
  if (index >= table.size()) return std::nullopt;
  return table[index];
}

SystemTables read_system_tables(const MemoryReader& linear, const TableRegisters& regs) {
  SystemTables t;
  t.regs = regs;
  // A limit is the last valid offset, hence the 1: FFFFh gives 10000h / 8 = 8192 entries, and 0
  // gives none. A trailing piece of an entry is left out.
  t.gdt = decode_all(read_entries(linear, regs.gdt_base, (regs.gdt_limit + 1u) / 8, "GDT", t.problems), 0);
  // There are 256 vectors, so a larger limit adds nothing; the cap also lets idt_lines narrow the
  // index to 8 bits.
  t.idt = decode_all(read_entries(linear, regs.idt_base, std::min<size_t>((regs.idt_limit + 1u) / 8, 256), "IDT", t.problems), 0);
  // A null LDTR simply means no LDT and is not reported.
  if ((regs.ldtr & ~3u) != 0) {
    const std::optional<Descriptor> d = (regs.ldtr & 4) != 0 ? std::nullopt : t.lookup(regs.ldtr);
    if (regs.ldt_cache) {
      t.ldt_base = regs.ldt_cache->base;
      t.ldt_limit = regs.ldt_cache->limit;
    } else if (d && d->kind == DescriptorKind::Ldt) {
      t.ldt_base = d->base;
      t.ldt_limit = d->limit;
    } else {
      t.problems.push_back("LDTR " + hex(regs.ldtr, 4) + "h is no LDT descriptor");
    }
    // An LDT limit can be FFFFFFFFh, where a 32-bit sum would wrap to 0 entries; the 64-bit one is
    // capped at 8192, as many as a selector's 13-bit index can name.
    if (regs.ldt_cache || (d && d->kind == DescriptorKind::Ldt))
      t.ldt = decode_all(read_entries(linear, t.ldt_base, std::min<size_t>((t.ldt_limit + 1ull) / 8, 8192), "LDT", t.problems), 4);
  }
  // Comes after the GDT is in place, since TR is looked up there.
  t.tss = read_task_state(linear, t, t.problems);
  return t;
}

std::string descriptor_line(const Descriptor& d) {
  std::string s = hex(d.selector, 4) + "  ";
  // Must come before the other forms: eight zero bytes decode as Reserved and would otherwise be
  // worded as a reserved type.
  if (d.is_null()) return s + "null";
  if (d.is_gate()) {
    std::string words = descriptor_words(d);
    if (d.kind == DescriptorKind::CallGate16 || d.kind == DescriptorKind::CallGate32)
      words += ", " + std::to_string(d.parameters) + (d.parameters == 1 ? " param" : " params");
    // The 20 columns match the base, the limit and the two gaps after them in the line for other
    // descriptors, 8 + 2 + 8 + 2, so the words line up.
    return s + pad(gate_target(d), 20) + pad(words, 24) + flags_words(d);
  }
  return s + hex(d.base, 8) + "  " + hex(d.limit, 8) + "  " + pad(descriptor_words(d), 24) + flags_words(d);
}

std::string gate_line(uint8_t vector, const Descriptor& d) {
  std::string s = hex(vector, 2) + " " + pad(vector_mnemonic(vector), 4) + " ";
  // The blank 15 columns stand for the target, 13 characters such as 0008:00100040 and two spaces.
  if (!d.is_gate()) return s + pad("", 15) + pad(descriptor_words(d), 20) + "not a gate";
  return s + pad(gate_target(d), 15) + pad(descriptor_words(d), 20) + flags_words(d);
}

std::vector<std::string> gdt_lines(const SystemTables& t) {
  std::vector<std::string> out;
  // The count covers the whole table, including the empty entries that the loop below leaves out.
  out.push_back("GDT  base " + hex(t.regs.gdt_base, 8) + "  limit " + hex(t.regs.gdt_limit, 4) + "  " +
                count_words(t.gdt.size(), "entry", "entries"));
  for (const Descriptor& d : t.gdt)
    if (!d.is_null() || d.selector == 0) out.push_back(descriptor_line(d));
  // The title line appears for any non-null LDTR; when no LDT was found it shows base and limit 0
  // and 0 entries.
  if ((t.regs.ldtr & ~3u) != 0) {
    out.push_back("LDT  " + hex(t.regs.ldtr, 4) + "  base " + hex(t.ldt_base, 8) + "  limit " + hex(t.ldt_limit, 4) + "  " +
                  count_words(t.ldt.size(), "entry", "entries"));
    for (const Descriptor& d : t.ldt)
      if (!d.is_null()) out.push_back(descriptor_line(d));
  }
  return out;
}

std::vector<std::string> idt_lines(const SystemTables& t) {
  std::vector<std::string> out;
  out.push_back("IDT  base " + hex(t.regs.idt_base, 8) + "  limit " + hex(t.regs.idt_limit, 4) + "  " +
                count_words(t.idt.size(), "gate", "gates"));
  for (size_t v = 0; v < t.idt.size(); ++v)
    if (!t.idt[v].is_null()) out.push_back(gate_line(static_cast<uint8_t>(v), t.idt[v]));
  return out;
}

std::vector<std::string> tss_lines(const SystemTables& t) {
  if (!t.tss) return {"TSS  none (TR " + hex(t.regs.tr, 4) + ")"};
  const TaskState& s = *t.tss;
  std::vector<std::string> out;
  out.push_back("TSS  " + hex(s.selector, 4) + "  base " + hex(s.base, 8) + "  limit " + hex(s.limit, 4) + "  " +
                (s.is_32 ? "32-bit" : "16-bit"));
  // The remaining fields still hold their defaults, so nothing more is shown.
  if (!s.readable) return out;
  std::string stacks;
  for (size_t i = 0; i < 3; ++i)
    stacks += (i ? "  " : "") + std::string("SS") + std::to_string(i) + ":ESP" + std::to_string(i) + " " + hex(s.ss[i], 4) + ":" +
              hex(s.esp[i], 8);
  out.push_back(stacks);
  out.push_back("CR3 " + hex(s.cr3, 8) + "  EIP " + hex(s.eip, 8) + "  EFLAGS " + hex(s.eflags, 8) + "  LDT " + hex(s.ldt, 4) + "  link " +
                hex(s.link, 4));
  // The order must match the slots of TaskState::regs and segs, as the names are paired with the
  // values by index.
  static constexpr const char* kRegs[8] = {"EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI"};
  static constexpr const char* kSegs[6] = {"ES", "CS", "SS", "DS", "FS", "GS"};
  for (size_t half = 0; half < 2; ++half) {
    std::string regs;
    for (size_t i = half * 4; i < half * 4 + 4; ++i) regs += (regs.empty() ? "" : "  ") + std::string(kRegs[i]) + " " + hex(s.regs[i], 8);
    out.push_back(regs);
  }
  std::string segs;
  // A 16-bit TSS has no FS and GS fields, so the last two slots were not filled.
  for (size_t i = 0; i < (s.is_32 ? 6u : 4u); ++i) segs += (segs.empty() ? "" : "  ") + std::string(kSegs[i]) + " " + hex(s.segs[i], 4);
  out.push_back(segs);
  out.push_back("I/O map base " + hex(s.io_map, 4) + (s.trap ? "  T" : ""));
  return out;
}

std::vector<std::string> system_table_lines(const SystemTables& t) {
  std::vector<std::string> out;
  out.push_back("GDTR " + hex(t.regs.gdt_base, 8) + ":" + hex(t.regs.gdt_limit, 4) + "  IDTR " + hex(t.regs.idt_base, 8) + ":" +
                hex(t.regs.idt_limit, 4) + "  LDTR " + hex(t.regs.ldtr, 4) + "  TR " + hex(t.regs.tr, 4));
  for (const std::string& p : t.problems) out.push_back(p);
  // The three functions share one signature, so they can be listed as pointers; their order here
  // is the order of the parts in the view.
  for (auto* part : {&gdt_lines, &idt_lines, &tss_lines}) {
    std::vector<std::string> lines = part(t);
    out.insert(out.end(), lines.begin(), lines.end());
  }
  return out;
}

}  // namespace kmx::kernel
