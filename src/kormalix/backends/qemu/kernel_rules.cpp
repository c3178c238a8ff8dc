#include "kormalix/backends/qemu/kernel_rules.h"

#include <elf.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "kormalix/kernel/magic_break.h"
#include "kormalix/kernel/memory_reader.h"

namespace kmx::qemu {

namespace {

uint32_t le32(std::span<const uint8_t> b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

constexpr uint32_t kFlagInterrupt = 1u << 9;

}  // namespace

bool is_lidt(std::span<const uint8_t> code) {
  size_t i = 0;
  const auto prefix = [](uint8_t b) { return b == 0x66 || b == 0x67 || b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65; };
  while (i < code.size() && i < 4 && prefix(code[i])) ++i;
  return i + 2 < code.size() && code[i] == 0x0F && code[i + 1] == 0x01 && (code[i + 2] & 0x38) == 0x18 && (code[i + 2] & 0xC0) != 0xC0;
}

CodeCandidates code_candidates(std::span<const uint8_t> file) {
  CodeCandidates out;
  Elf32_Ehdr eh;
  if (file.size() < sizeof eh || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) return out;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_machine != EM_386 || eh.e_phentsize != sizeof(Elf32_Phdr)) return out;
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    const size_t at = eh.e_phoff + i * sizeof(Elf32_Phdr);
    if (at + sizeof(Elf32_Phdr) > file.size()) break;
    Elf32_Phdr ph;
    std::memcpy(&ph, file.data() + at, sizeof ph);
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0 || ph.p_offset > file.size()) continue;
    const std::span<const uint8_t> code = file.subspan(ph.p_offset, std::min<size_t>(ph.p_filesz, file.size() - ph.p_offset));
    // The link address, where EIP is when the code runs (a higher-half
    // kernel's, not where the loader put it).
    // A prefixed LIDT is a candidate at each of its prefixes too: which
    // byte begins the instruction only the code before it tells.
    for (size_t k = 0; k < code.size(); ++k) {
      const uint32_t addr = ph.p_vaddr + static_cast<uint32_t>(k);
      if (kernel::magic_break_length(code.subspan(k)) != 0) out.magic.push_back(addr);
      if (is_lidt(code.subspan(k))) out.lidt.push_back(addr);
    }
  }
  std::sort(out.magic.begin(), out.magic.end());
  std::sort(out.lidt.begin(), out.lidt.end());
  return out;
}

std::string stuck_words(const kernel::MonitorRegisters& r) {
  if (!r.halted || (r.eflags & kFlagInterrupt) != 0) return {};
  return "HLT with interrupts off, at EIP " + kernel::hex(r.eip, 8) + ": nothing but an NMI can wake the processor";
}

std::optional<Undone> undo_delivery(const kernel::ExceptionEvent& e, uint16_t handler_cs, uint32_t esp, std::span<const uint8_t> frame) {
  const size_t code = !e.software && kernel::has_error_code(e.vector) ? 4 : 0;
  if (frame.size() < code + 12) return std::nullopt;
  const uint32_t eip = le32(frame, code), cs = le32(frame, code + 4) & 0xFFFF, eflags = le32(frame, code + 8);
  if ((cs & 3) != (handler_cs & 3)) return std::nullopt;  // a ring change: SS:ESP pushed too
  // A fault pushes its own EIP; INT n, INT3 and INTO the next one, and
  // QEMU's log names the instruction itself.
  if (!e.software && eip != e.eip) return std::nullopt;
  if (e.software && eip <= e.eip) return std::nullopt;
  return Undone{e.eip, eflags, esp + static_cast<uint32_t>(code + 12)};
}

std::optional<uint8_t> port_byte(std::string_view reply) {
  const size_t eq = reply.find("] = 0x");
  if (!reply.starts_with("portb[") || eq == std::string_view::npos) return std::nullopt;
  unsigned v = 0;
  const char* from = reply.data() + eq + 6;
  const char* end = reply.data() + reply.size();
  const auto [stop, ec] = std::from_chars(from, end, v, 16);
  if (ec != std::errc() || stop == from || v > 0xFF) return std::nullopt;
  return static_cast<uint8_t>(v);
}

void text_from_window(std::span<const uint8_t> window, uint32_t start, std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = window.empty() ? 0 : window[(start + i) % window.size()];
}


}  // namespace kmx::qemu
