// Kernel debugging on the emulated PC: the debug port, the magic
// breakpoint's decoding, a page fault's error code, the system tables, the
// page walk, physical reads of the data window, and the text views of a
// target that draws no picture.
#include "kormalix/backends/pc/kernel.h"

#include <algorithm>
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
  if (reason >= kVectorExceptionsEnd || reason == kVectorBreakpoint) return std::nullopt;
  Cpu& cpu = m_->cpu();
  const Registers r = cpu.registers();
  kernel::ExceptionEvent e;
  e.vector = static_cast<uint8_t>(reason);
  e.eip = r.eip;
  e.cpl = static_cast<uint8_t>(cpu.get(UC_X86_REG_CS) & 3);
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

// Every exception stops the target on this machine: the engine hands each
// one to the host instead of delivering it through the guest's IDT, so a
// vector left out cannot go on to the guest's handler. The vectors are
// checked all the same.
std::string PcBackend::catch_exceptions(std::vector<int> vectors) {
  for (const int v : vectors)
    if (v < 0 || v >= 0x20) return "no processor exception " + std::to_string(v) + ": exceptions are vectors 0 to 31";
  return {};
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
  if (last_event_) state.fired.push_back(*last_event_);
  std::vector<std::string> out;
  if (last_event_) {
    out = kernel::explain_faults(std::span(&*last_event_, 1), false, t, state);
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
