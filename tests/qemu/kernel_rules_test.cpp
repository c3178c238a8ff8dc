// The qemu machine's kernel rules as tables of cases: the code it watches
// for in a kernel's ELF file, a processor that nothing can wake, an
// exception's delivery undone, and the machine's page's lines.
#include <elf.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kormalix/backends/qemu/kernel_rules.h"

namespace {

using kmx::qemu::CodeCandidates;

// An i386 ELF file with one PT_LOAD segment of `code` at `vaddr` (loaded
// at `paddr`), executable unless `x` is false.
std::vector<uint8_t> elf(const std::vector<uint8_t>& code, uint32_t vaddr, bool x = true, uint32_t paddr = 0x100000) {
  // The braces zero every header field not assigned below, byte order, type and version among
  // them, so a reader that checked those would turn these files down.
  Elf32_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS32;
  eh.e_machine = EM_386;
  eh.e_phoff = sizeof eh;
  eh.e_phentsize = sizeof(Elf32_Phdr);
  eh.e_phnum = 1;
  Elf32_Phdr ph{};
  ph.p_type = PT_LOAD;
  ph.p_flags = PF_R | (x ? PF_X : 0);
  // The code comes right after both headers, at file offset 52 + 32 = 84; the insert at the end
  // has to keep to that layout.
  ph.p_offset = sizeof eh + sizeof ph;
  // The default physical address differs from each virtual address in the table, so a result
  // counted from the wrong one fails.
  ph.p_vaddr = vaddr;
  ph.p_paddr = paddr;
  ph.p_filesz = ph.p_memsz = static_cast<uint32_t>(code.size());
  std::vector<uint8_t> f(sizeof eh + sizeof ph);
  std::memcpy(f.data(), &eh, sizeof eh);
  std::memcpy(f.data() + sizeof eh, &ph, sizeof ph);
  f.insert(f.end(), code.begin(), code.end());
  return f;
}

// A prefixed instruction is wanted at its prefixes and at its opcode too: 66 87 DB at C0100001h
// gives that address and C0100002h. The second list holds the LIDTs, with 66 2E 0F 01 1D giving
// 2003h, 2004h and 2005h. ModRM byte D8h has LIDT's 3 in its reg field, but its mod bits name a
// register, and LIDT takes only memory.
TEST(QemuKernelRules, CodeCandidatesAtTheirLinkAddresses) {
  const struct {
    const char* name;
    std::vector<uint8_t> file;
    CodeCandidates want;
  } cases[] = {
      {"xchg bx,bx and xchg ebx,ebx", elf({0x90, 0x66, 0x87, 0xDB, 0x87, 0xDB}, 0xC0100000), {{0xC0100001, 0xC0100002, 0xC0100004}, {}}},
      {"other exchanges", elf({0x87, 0xDC, 0x86, 0xDB, 0x87, 0xD8}, 0x1000), {}},
      {"a segment that is not executable", elf({0x66, 0x87, 0xDB, 0x0F, 0x01, 0x18}, 0x1000, false), {}},
      {"lidt [eax], and a prefixed one at each prefix", elf({0x0F, 0x01, 0x18, 0x66, 0x2E, 0x0F, 0x01, 0x1D, 0, 0, 0, 0}, 0x2000),
       {{}, {0x2000, 0x2003, 0x2004, 0x2005}}},
      {"lgdt, and 0F 01 /3 on a register (not LIDT)", elf({0x0F, 0x01, 0x10, 0x0F, 0x01, 0xD8}, 0x2000), {}},
      {"cut short", elf({0x66, 0x87}, 0x1000), {}},
      {"not an ELF file", {0x66, 0x87, 0xDB}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(kmx::qemu::code_candidates(c.file), c.want) << c.name;
}

// Interrupts are on when bit 9 (200h) of EFLAGS is set, which is all that sets 202h apart from
// 002h. The last row has them off in a processor that still runs, so the halt is needed as well.
TEST(QemuKernelRules, OnlyAHaltWithInterruptsOffIsStuck) {
  const struct {
    bool halted;
    uint32_t eflags;
    bool stuck;
  } cases[] = {{true, 0x002, true}, {true, 0x202, false}, {false, 0x002, false}};
  for (const auto& c : cases) {
    kmx::kernel::MonitorRegisters r;
    r.halted = c.halted;
    r.eflags = c.eflags;
    r.eip = 0x1000CE;
    const std::string w = kmx::qemu::stuck_words(r);
    // An empty string is the answer for a processor that is not stuck.
    EXPECT_EQ(w, c.stuck ? "HLT with interrupts off, at EIP 001000CE: nothing but an NMI can wake the processor" : "")
        << c.halted << " " << c.eflags;
  }
}

// The frame at the handler's ESP (1000h): error code (when pushed), EIP,
// CS, EFLAGS.
TEST(QemuKernelRules, TheDeliveryIsUndoneWithinARing) {
  using kmx::qemu::Undone;
  // The first dword lies at the lowest address, where ESP points.
  const auto frame = [](std::vector<uint32_t> dwords) {
    std::vector<uint8_t> b(dwords.size() * 4);
    std::memcpy(b.data(), dwords.data(), b.size());
    return b;
  };
  // For a software interrupt, `eip` is the instruction itself while the frame holds the address
  // after it: 1000D3h against 1000D4h for the one-byte int3, 400000h against 400002h for INT 80h.
  const auto event = [](uint8_t vector, uint32_t eip, bool software) {
    kmx::kernel::ExceptionEvent e;
    e.vector = vector;
    e.eip = eip;
    e.software = software;
    return e;
  };
  // The last number of each result is ESP with the frame popped: 1000h + 4 dwords = 1010h with an
  // error code, 1000h + 3 dwords = 100Ch without.
  const struct {
    const char* name;
    kmx::kernel::ExceptionEvent e;
    std::vector<uint8_t> frame;
    std::optional<Undone> want;
  } cases[] = {
      {"#PF: past the error code", event(14, 0x1000FE, false), frame({2, 0x1000FE, 0x08, 0x246}), Undone{0x1000FE, 0x246, 0x1010}},
      {"#UD: no error code", event(6, 0x100200, false), frame({0x100200, 0x08, 0x202}), Undone{0x100200, 0x202, 0x100C}},
      {"int3: EIP back onto it", event(3, 0x1000D3, true), frame({0x1000D4, 0x08, 0x202}), Undone{0x1000D3, 0x202, 0x100C}},
      {"INT 80h: no error code though the vector is high", event(0x80, 0x400000, true), frame({0x400002, 0x08, 0x202}),
       Undone{0x400000, 0x202, 0x100C}},
      {"from ring 3: SS:ESP on another stack", event(14, 0x8048000, false), frame({4, 0x8048000, 0x1B, 0x202, 0xBFFF0000, 0x23}),
       std::nullopt},
      {"a frame of another instruction", event(13, 0x100300, false), frame({0, 0x100400, 0x08, 0x202}), std::nullopt},
      {"cut short", event(14, 0x1000FE, false), frame({2, 0x1000FE, 0x08}), std::nullopt},
  };
  // The 08h given here matches the CS in each frame that can be undone; the ring 3 frame holds
  // 1Bh.
  for (const auto& c : cases) EXPECT_EQ(kmx::qemu::undo_delivery(c.e, 0x08, 0x1000, c.frame), c.want) << c.name;
}

// The line end may be missing and one digit is enough, but "0x" with no digit gives nullopt, which
// keeps a failed read apart from a byte of 0.
TEST(QemuKernelRules, PortBytesFromTheMonitor) {
  const struct {
    const char* reply;
    std::optional<uint8_t> want;
  } cases[] = {{"portb[0x03d5] = 0x0f\r\n", 0x0F}, {"portb[0x03cc] = 0x67", 0x67}, {"portb[0x03d5] = 0x0", 0},
               {"portw[0x03d4] = 0x1234", std::nullopt}, {"unknown command: 'i'", std::nullopt}, {"portb[0x03d5] = 0x", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(kmx::qemu::port_byte(c.reply), c.want) << c.reply;
}

// The cells from the start address, going on at the window's beginning.
TEST(QemuKernelRules, TheTextWindowWrapsAtItsEnd) {
  // Each byte equals its own offset, so the wanted values read as offsets: from 6 come 6 and 7,
  // then 0 and 1. A start past the end wraps too, 10 becoming 10 - 8 = 2.
  const std::vector<uint8_t> window = {0, 1, 2, 3, 4, 5, 6, 7};
  const struct {
    uint32_t start;
    std::vector<uint8_t> want;
  } cases[] = {{0, {0, 1, 2, 3}}, {4, {4, 5, 6, 7}}, {6, {6, 7, 0, 1}}, {10, {2, 3, 4, 5}}};
  for (const auto& c : cases) {
    std::vector<uint8_t> out(4);
    kmx::qemu::text_from_window(window, c.start, out);
    EXPECT_EQ(out, c.want) << c.start;
  }
}

}  // namespace
