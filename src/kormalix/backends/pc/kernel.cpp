// Kernel debugging on the emulated PC: the debug port, the magic
// breakpoint's decoding, a page fault's error code, the system tables, the
// page walk, physical reads of the data window, and the text views of a
// target that draws no picture.
#include "kormalix/backends/pc/kernel.h"

#include "kormalix/kernel/lines.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cstring>

#include "kormalix/backends/pc/machine.h"
#include "kormalix/instruction_facts.h"
#include "kormalix/kernel/descriptors.h"
#include "kormalix/kernel/exceptions.h"
#include "kormalix/kernel/lint.h"
#include "kormalix/kernel/magic_break.h"
#include "kormalix/machine_memory.h"

namespace kmx {

namespace pc {

void DebugPort::put(uint8_t byte) {
  if (bytes_.size() >= 2 * kKept) bytes_.erase(0, bytes_.size() - kKept);
  bytes_.push_back(static_cast<char>(byte));
}

std::string DebugPort::text() const { return bytes_.size() > kKept ? bytes_.substr(bytes_.size() - kKept) : bytes_; }

std::vector<uint32_t> magic_breaks_in(std::span<const uint8_t> code, uint32_t address) {
  std::vector<uint32_t> found;
  // Nearly every block has no 87 DB at all: those are not decoded.
  const uint8_t pair[] = {0x87, 0xDB};
  if (std::search(code.begin(), code.end(), std::begin(pair), std::end(pair)) == code.end()) return found;
  for (size_t at = 0; at < code.size();) {
    const std::span<const uint8_t> rest = code.subspan(at);
    if (kernel::magic_break_length(rest) != 0) found.push_back(static_cast<uint32_t>(address + at));
    const size_t n = instruction_length(rest);
    if (n == 0) break;  // cut off, or no instruction: the engine ends the block there
    at += n;
  }
  return found;
}

uint32_t page_fault_error(bool present, bool write, bool user, bool fetch) {
  return (present ? 1u : 0u) | (write && !fetch ? 2u : 0u) | (user ? 4u : 0u) | (fetch ? 16u : 0u);
}

namespace {
constexpr uint8_t kDoubleFault = 8;
constexpr uint8_t kSegmentNotPresent = static_cast<uint8_t>(kVectorSegmentNotPresent);
constexpr uint8_t kGeneralProtection = static_cast<uint8_t>(kVectorGeneralProtection);
constexpr uint8_t kPageFault = static_cast<uint8_t>(kVectorPageFault);
}  // namespace

Delivery gate_for(const kernel::SystemTables& t, uint8_t vector, uint8_t cpl, bool software) {
  using K = kernel::DescriptorKind;
  Delivery d;
  const auto raise = [&](uint8_t v, uint32_t error) {
    d.fault = v;
    d.error = error;
    return d;
  };
  const uint32_t gate_error = uint32_t{vector} * 8 + 2 + (software ? 0 : 1);  // IDT, EXT
  if (uint32_t{vector} * 8 + 7 > t.regs.idt_limit || vector >= t.idt.size()) return raise(kGeneralProtection, gate_error);
  const kernel::Descriptor& g = t.idt[vector];
  if (g.kind == K::TaskGate) {
    d.refused = "a task gate";
    return d;
  }
  if (g.kind != K::InterruptGate32 && g.kind != K::TrapGate32 && g.kind != K::InterruptGate16 && g.kind != K::TrapGate16)
    return raise(kGeneralProtection, gate_error);
  if (software && g.dpl < cpl) return raise(kGeneralProtection, gate_error);
  if (!g.present) return raise(kSegmentNotPresent, gate_error);
  if (g.kind == K::InterruptGate16 || g.kind == K::TrapGate16) {
    d.refused = "a 16-bit gate";
    return d;
  }
  const uint32_t selector_error = (g.target_selector & 0xFFFCu) | 1;  // EXT
  if ((g.target_selector & 0xFFFC) == 0) return raise(kGeneralProtection, 1);
  const std::optional<kernel::Descriptor> code = t.lookup(g.target_selector);
  if (!code || code->kind != K::Code) return raise(kGeneralProtection, selector_error);
  if (code->dpl > cpl) return raise(kGeneralProtection, selector_error);
  if (!code->present) return raise(kSegmentNotPresent, selector_error);
  if (!code->conforming && code->dpl < cpl) {
    d.refused = "a handler in ring " + std::to_string(code->dpl) + " for ring " + std::to_string(cpl);
    return d;
  }
  d.ok = true;
  d.cs = static_cast<uint16_t>((g.target_selector & 0xFFFC) | cpl);
  d.eip = g.offset;
  d.interrupt_gate = g.kind == K::InterruptGate32;
  return d;
}

std::optional<uint8_t> raised_next(uint8_t first, uint8_t second) {
  const auto contributory = [](uint8_t v) { return v == 0 || (v >= 10 && v <= 13); };
  if (first == kDoubleFault) return std::nullopt;
  if ((contributory(first) && contributory(second)) || (first == kPageFault && (contributory(second) || second == kPageFault)))
    return kDoubleFault;
  return second;
}

std::vector<std::string> last_lines(const std::string& text, size_t n, size_t width) {
  std::vector<std::string> lines(1);
  for (const char c : text) {
    if (c == '\n') {
      lines.emplace_back();
      continue;
    }
    if (lines.back().size() < width) lines.back() += c >= 0x20 && c < 0x7F ? c : '.';
  }
  if (lines.back().empty()) lines.pop_back();
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}


namespace {

// The lines of the debug port on the kernel page.
constexpr size_t kPortLines = 6;
// The guest's text screen: 80 x 25 cells from physical B8000h.
constexpr uint32_t kGuestText = 0xB8000;
constexpr unsigned kGuestRows = 25;

kernel::TableRegisters table_registers(Cpu& cpu) {
  const auto mmr = [&](int id) {
    uc_x86_mmr r{};
    std::array<uint8_t, sizeof r> b{};
    if (cpu.read_register(id, b)) std::memcpy(&r, b.data(), sizeof r);
    return r;
  };
  const uc_x86_mmr gdtr = mmr(UC_X86_REG_GDTR), idtr = mmr(UC_X86_REG_IDTR), ldtr = mmr(UC_X86_REG_LDTR), tr = mmr(UC_X86_REG_TR);
  kernel::TableRegisters t;
  t.gdt_base = static_cast<uint32_t>(gdtr.base);
  t.gdt_limit = static_cast<uint16_t>(gdtr.limit);
  t.idt_base = static_cast<uint32_t>(idtr.base);
  t.idt_limit = static_cast<uint16_t>(idtr.limit);
  t.ldtr = ldtr.selector;
  t.tr = tr.selector;
  // The engine holds the base and limit it loaded with the selector.
  if (ldtr.selector != 0) t.ldt_cache = kernel::TableRegisters::Cached{static_cast<uint32_t>(ldtr.base), ldtr.limit};
  if (tr.selector != 0) t.tr_cache = kernel::TableRegisters::Cached{static_cast<uint32_t>(tr.base), tr.limit};
  return t;
}

}  // namespace

}  // namespace pc

using namespace pc;

// What a stop of the processor's tells beyond its vector: CR2 and the
// error code of a page fault, worked out as the processor would have
// pushed it (the engine keeps its own to itself).
std::optional<kernel::ExceptionEvent> PcBackend::exception_event(uint32_t reason) {
  if (reason >= kVectorExceptionsEnd) return std::nullopt;
  Cpu& cpu = m_->cpu();
  const Registers r = cpu.registers();
  kernel::ExceptionEvent e;
  e.vector = static_cast<uint8_t>(reason);
  e.eip = r.eip;
  e.cpl = static_cast<uint8_t>(cpu.get(UC_X86_REG_CS) & 3);
  e.software = reason == kVectorBreakpoint || reason == 4;  // INT3, INTO: EIP after the instruction
  if (reason == kVectorPageFault) {
    const uint32_t cr2 = cpu.cr2();
    e.cr2 = cr2;
    const kernel::MemoryReader physical = [&cpu](uint64_t a, std::span<uint8_t> o) { return cpu.read_engine_physical(a, o); };
    const kernel::PageWalk w = kernel::walk_page_tables(physical, cpu.paging_registers(), cr2);
    // A fetch: the address lies within the instruction at EIP.
    const bool fetch = cr2 - r.eip < 16;
    bool write = false;
    if (!fetch) {
      std::array<uint8_t, 16> code{};
      cpu.read_memory(r.eip, code);
      const MemoryWrites m = memory_writes(code, r);
      write = m.stack && cr2 - (r.esp - 64) < 64;
      for (const MemoryWrites::Range& g : m.ranges) write |= cr2 - g.address < g.size;
    }
    e.error_code = page_fault_error(w.physical.has_value(), write, e.cpl == 3, fetch);
  }
  return e;
}

// The engine hands every exception to the host instead of delivering it.
// A target with the host's IDT (a program of the machine's services) stops
// at each, as ever. A kernel that loaded an IDT of its own has the ones it
// does not catch delivered to its handlers, as a PC would: the gate and its
// code segment checked, EFLAGS, CS, EIP and the error code pushed, CR2 set
// for a page fault. What the delivery itself raises goes through the IDT
// in turn (#DF for two faults), and a fault while delivering #DF is the
// triple fault, told as the chain that led to it (the machine stops there
// instead of resetting, with every register and the screen as they were).
// The engine does not tell the error code of #TS, #NP, #SS and #GP: 0 is
// pushed for those it raised itself.
std::string PcBackend::catch_exceptions(std::vector<int> vectors) {
  std::bitset<32> caught;
  for (const int v : vectors) {
    if (v < 0 || v >= 0x20) return "no processor exception " + std::to_string(v) + ": exceptions are vectors 0 to 31";
    caught.set(static_cast<size_t>(v));
  }
  caught_ = vectors.empty() ? std::bitset<32>().set() : caught;
  return {};
}

std::optional<uint32_t> PcBackend::deliver(uint32_t reason) {
  Cpu& cpu = m_->cpu();
  const uint32_t eip = cpu.get(UC_X86_REG_EIP);
  const bool hosts = (reason == kVectorBreakpoint && cpu.stops_at(eip)) || (reason == kVectorDebug && m_->watch_hit());
  if (reason >= kVectorExceptionsEnd || hosts || caught_.test(reason)) return reason;
  const kernel::TableRegisters regs = table_registers(cpu);
  if (regs.idt_base == kIdtBase) return reason;  // the host's own IDT
  std::optional<kernel::ExceptionEvent> first = exception_event(reason);
  if (!first) return reason;
  // An INT n above the exceptions comes as #NP at the INT (the host's IDT
  // has no gate for it): it goes through the guest's gate n, and returns
  // after the INT.
  uint32_t return_eip = eip;
  std::array<uint8_t, 2> op{};
  cpu.read_memory(eip, op);
  if (reason == kVectorSegmentNotPresent && op[0] == kOpInt && op[1] >= 0x20) {
    first = kernel::ExceptionEvent{op[1], std::nullopt, eip, std::nullopt, true, first->cpl};
    return_eip = eip + 2;
  }
  const kernel::MemoryReader linear = [&cpu](uint64_t a, std::span<uint8_t> o) {
    if (a + o.size() > 0x1'0000'0000ull) return false;
    cpu.read_memory(static_cast<uint32_t>(a), o);
    return true;
  };
  const kernel::SystemTables tables = kernel::read_system_tables(linear, regs);
  std::vector<kernel::ExceptionEvent> chain{*first};
  for (;;) {
    const kernel::ExceptionEvent& e = chain.back();
    const Delivery d = gate_for(tables, e.vector, e.cpl, e.software && e.vector >= 0x20);
    kernel::ExceptionEvent next;
    next.eip = eip;
    next.cpl = e.cpl;
    if (!d.refused.empty()) {
      refused_ = d.refused;
      return reason;
    }
    if (d.ok) {
      const uint32_t flags = cpu.get(UC_X86_REG_EFLAGS);
      std::vector<uint32_t> frame;
      if (e.vector < 0x20 && kernel::has_error_code(e.vector)) frame.push_back(e.error_code.value_or(0));
      frame.insert(frame.end(), {chain.size() == 1 ? return_eip : eip, cpu.get(UC_X86_REG_CS) & 0xFFFF, flags});
      const uint32_t esp = cpu.get(UC_X86_REG_ESP) - static_cast<uint32_t>(frame.size() * 4);
      if (cpu.write_target(esp, frame.data(), frame.size() * 4)) {
        if (e.vector == kPageFault && e.cr2) cpu.set_cr2(*e.cr2);
        cpu.set(UC_X86_REG_ESP, esp);
        cpu.set(UC_X86_REG_CS, d.cs);
        cpu.set(UC_X86_REG_EIP, d.eip);
        constexpr uint32_t kCleared = kFlagTrap | 0x4000 | 0x10000 | 0x20000;  // TF NT RF VM
        cpu.set(UC_X86_REG_EFLAGS, flags & ~(kCleared | (d.interrupt_gate ? kFlagInterrupt : 0)));
        return std::nullopt;
      }
      next.vector = kPageFault;  // the stack cannot take the frame
      next.cr2 = esp;
      next.error_code = page_fault_error(false, true, e.cpl == 3, false);
    } else {
      next.vector = d.fault;
      next.error_code = d.error;
    }
    const std::optional<uint8_t> v = raised_next(e.vector, next.vector);
    if (!v) {
      chain_ = std::move(chain);
      triple_fault_ = true;
      return kDoubleFault;
    }
    if (*v == kDoubleFault) {
      next.vector = kDoubleFault;
      next.error_code = 0;
      next.cr2.reset();
    }
    chain.push_back(next);
  }
}

// The request, and again while the exceptions it stops at go to the
// guest's handlers; a step stops in the handler. The user is looked at
// every slice of a run, however fast the target faults.
uint32_t PcBackend::with_delivery(const std::function<uint32_t()>& request, bool step, std::optional<uint32_t> until, RunControl& rc) {
  chain_.clear();
  triple_fault_ = false;
  refused_.clear();
  auto looked = std::chrono::steady_clock::now();
  for (;;) {
    const std::optional<uint32_t> r = deliver(request());
    if (r) return *r;
    if (step) return kStopOrdinary;
    // The handler's first instruction: a breakpoint there, or the go-to's
    // address, is met now (a run that starts at one goes past it).
    const uint32_t eip = m_->cpu().get(UC_X86_REG_EIP);
    if (until && eip == *until) return kStopOrdinary;
    if (m_->cpu().stops_at(eip)) return kVectorBreakpoint;
    const auto now = std::chrono::steady_clock::now();
    const bool look = now - looked >= std::chrono::nanoseconds(Cpu::kSliceNanoseconds);
    if (look) looked = now;
    if (m_->delivery_break(rc, look)) return kStopBreak;
  }
}

std::vector<std::string> PcBackend::system_tables() {
  Cpu& cpu = m_->cpu();
  const kernel::MemoryReader linear = [&cpu](uint64_t a, std::span<uint8_t> o) {
    if (a + o.size() > 0x1'0000'0000ull) return false;
    cpu.read_memory(static_cast<uint32_t>(a), o);
    return true;
  };
  const kernel::SystemTables t = kernel::read_system_tables(linear, table_registers(cpu));
  kernel::LintState state{cpu.paging_registers(), static_cast<uint16_t>(cpu.get(UC_X86_REG_CS)),
                          static_cast<uint16_t>(cpu.get(UC_X86_REG_SS)), {}};
  state.fired = chain_;
  std::vector<std::string> out;
  if (!chain_.empty()) {
    out = kernel::explain_faults(chain_, triple_fault_, t, state);
  } else {
    for (const kernel::Finding& f : kernel::lint(t, state)) out.push_back(f.message);
  }
  const std::vector<std::string> walk = page_walk(data_address_);
  out.insert(out.end(), walk.begin(), walk.end());
  const std::vector<std::string> lines = kernel::system_table_lines(t);
  out.insert(out.end(), lines.begin(), lines.end());
  return out;
}

std::vector<std::string> PcBackend::page_walk(uint32_t linear) {
  Cpu& cpu = m_->cpu();
  const kernel::MemoryReader physical = [&cpu](uint64_t a, std::span<uint8_t> o) { return cpu.read_engine_physical(a, o); };
  return kernel::walk_lines(kernel::walk_page_tables(physical, cpu.paging_registers(), linear));
}

std::string PcBackend::set_physical_memory(bool physical) {
  physical_ = physical;
  return {};
}

std::string PcBackend::debug_port_text() { return m_->debug_port().text(); }

// The data window reads physical memory when asked to (what no memory
// backs reads as FFh); its address is the page walk's.
void PcBackend::read_windows(std::span<const MemoryWindow> windows) {
  for (const MemoryWindow& w : windows) {
    if (w.which == MemoryWindow::Which::Data) data_address_ = w.address;
    if (w.which == MemoryWindow::Which::Data && physical_) {
      if (!m_->cpu().read_engine_physical(w.address, w.out)) std::fill(w.out.begin(), w.out.end(), uint8_t{0xFF});
    } else {
      read_memory(w.address, w.out);
    }
  }
}

// A target without a picture (a kernel writes text to B8000h) gets text
// views: 0 its text screen, 1 the machine's page (as QEMU's view 1 of a
// guest in a text mode: the stop, the debug port's last lines, the
// exception explained or the linter's findings, the page walk of the data
// address, then the tables), 2 the debug port's text. False for a target
// that set a video mode: its pictures are the views.
bool PcBackend::show_text_view(int view, MachineMemory& m) {
  if (m_->system().mode != kShownTextMode) return false;
  const unsigned rows = text_rows(m.video());
  std::vector<std::string> lines;
  if (view == 1) {
    if (!facts_.words.empty()) lines.push_back("Stop: " + facts_.words);
    const std::vector<std::string> port = last_lines(debug_port_text(), kPortLines, kTextCols - 2);
    if (!port.empty()) lines.emplace_back("Debug port (E9h):");
    for (const std::string& l : port) lines.push_back("  " + l);
    const std::vector<std::string> t = system_tables();
    lines.insert(lines.end(), t.begin(), t.end());
    lines = kernel::wrap_lines(lines, kTextCols);
  } else if (view == 2) {
    lines = last_lines(debug_port_text(), rows, kTextCols);
  } else {
    std::vector<uint8_t> cells(kTextCols * kGuestRows * 2);
    if (!m_->cpu().read_engine_physical(kGuestText, cells)) std::fill(cells.begin(), cells.end(), uint8_t{0});
    for (unsigned y = 0; y < rows; ++y)
      for (unsigned x = 0; x < kTextCols; ++x) {
        const bool in = y < kGuestRows;
        const uint8_t c = in ? cells[(y * kTextCols + x) * 2] : ' ', a = in ? cells[(y * kTextCols + x) * 2 + 1] : 0x07;
        m.set_text(x, y, c == 0 && a == 0 ? ' ' : c, a == 0 ? 0x07 : a);
      }
    return true;
  }
  for (unsigned y = 0; y < rows; ++y) {
    const std::string& line = y < lines.size() ? lines[y] : std::string();
    for (unsigned x = 0; x < kTextCols; ++x) m.set_text(x, y, x < line.size() ? static_cast<uint8_t>(line[x]) : ' ', 0x07);
  }
  return true;
}

}  // namespace kmx
