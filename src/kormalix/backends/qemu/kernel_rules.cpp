#include "kormalix/backends/qemu/kernel_rules.h"

#include <elf.h>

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

std::vector<uint32_t> magic_break_candidates(std::span<const uint8_t> file) {
  std::vector<uint32_t> out;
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
    for (size_t k = 0; k < code.size(); ++k)
      if (kernel::magic_break_length(code.subspan(k)) != 0) out.push_back(ph.p_vaddr + static_cast<uint32_t>(k));
  }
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

}  // namespace kmx::qemu
