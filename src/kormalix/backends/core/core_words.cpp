/*
 * Turns the records of a core into what a user reads: the text for its signal, and a thread's
 * registers as named byte strings. signal_words takes the access as an argument, which
 * fault_is_write works out from the decoded instruction and registers of the kind registers_of
 * returns. machine_registers_of reads the floating-point notes at fixed offsets, so it tests their
 * sizes first and leaves out the registers of an absent note.
 */
#include "kormalix/backends/core/core_words.h"

#include <signal.h>

#include <cstdio>
#include <cstring>

#include "kormalix/backends/common/end_text.h"
#include "kormalix/backends/native/end_words.h"
#include "kormalix/instruction_facts.h"

namespace kmx::core {

std::optional<bool> fault_is_write(std::span<const uint8_t> code, const Registers& regs, uint32_t address) {
  const MemoryWrites w = memory_writes(code, regs);
  if (!w.known) return std::nullopt;
  // The comparison comes first so that the subtraction cannot wrap. With ESP at 1000h, a push that
  // faults at FFCh is 4 bytes under it; a fault at ESP itself is left to the ranges.
  if (w.stack && address < regs.esp && regs.esp - address <= 64) return true;
  // The unsigned difference tests both ends at once: for 4 bytes at 1000h, 1003h gives 3 and is
  // inside, while FFFh wraps to FFFFFFFFh and is outside.
  for (const MemoryWrites::Range& r : w.ranges)
    if (address - r.address < r.size) return true;
  return false;
}

std::string signal_words(const Signal& s, int32_t pid, std::optional<bool> write) {
  std::string words = common::signal_name(s.signo);
  if (s.code <= 0) {
    // Who sent it, in the words of a live program's end.
    siginfo_t info{};
    info.si_signo = s.signo;
    info.si_code = s.code;
    info.si_pid = s.pid;
    // The length of killed_text is cut from the front and the signal's name stands there instead;
    // substr throws if the kill words are shorter than that.
    return words + native::kill_words(s.signo, info, pid).substr(common::killed_text(s.signo).size());
  }
  // A general protection fault (SI_KERNEL) has no address to tell.
  if ((s.signo == SIGSEGV || s.signo == SIGBUS) && s.code != SI_KERNEL) {
    char at[16];
    std::snprintf(at, sizeof at, "%08X", s.addr);
    words += std::string(" at ") + at;
    if (write) words += *write ? " (write)" : " (read)";
  }
  return words;
}

Registers registers_of(const Gregset& g) {
  Registers r;
  r.eax = g[kEax];
  r.ebx = g[kEbx];
  r.ecx = g[kEcx];
  r.edx = g[kEdx];
  r.esi = g[kEsi];
  r.edi = g[kEdi];
  r.esp = g[kEsp];
  r.ebp = g[kEbp];
  r.eip = g[kEip];
  r.eflags = g[kEflags];
  return r;
}

namespace {

MachineRegister reg(const char* group, const char* name, std::span<const uint8_t> bytes) {
  return {group, name, std::vector<uint8_t>(bytes.begin(), bytes.end())};
}
MachineRegister word(const char* group, const char* name, uint32_t v, size_t size) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);
  return reg(group, name, std::span(b, size));
}
uint32_t get32(std::span<const uint8_t> d, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, d.data() + at, 4);
  return v;
}

// The base of the TLS descriptor that selector `sel` picks (struct
// user_desc: entry_number, base_addr, ...); nothing when none.
std::optional<uint32_t> tls_base(std::span<const uint8_t> tls, uint32_t sel) {
  // Shifting by 3 drops the selector's privilege and table bits: 63h picks entry 12. An incomplete
  // entry at the end is not read.
  for (size_t at = 0; at + kTlsEntrySize <= tls.size(); at += kTlsEntrySize)
    if (get32(tls, at) == (sel >> 3)) return get32(tls, at + 4);
  return std::nullopt;
}

}  // namespace

std::vector<MachineRegister> machine_registers_of(const Thread& t) {
  static constexpr const char* kSegments[] = {"cs", "ss", "ds", "es", "fs", "gs"};
  static constexpr Greg kSegmentRegs[] = {kCs, kSs, kDs, kEs, kFs, kGs};
  std::vector<MachineRegister> out;
  for (size_t i = 0; i < 6; ++i) out.push_back(word("segment", kSegments[i], t.status.regs[kSegmentRegs[i]] & 0xFFFF, 2));
  if (const auto fs = tls_base(t.tls, t.status.regs[kFs] & 0xFFFF)) out.push_back(word("base", "fs_base", *fs, 4));
  if (const auto gs = tls_base(t.tls, t.status.regs[kGs] & 0xFFFF)) out.push_back(word("base", "gs_base", *gs, 4));
  static constexpr const char* kSt[] = {"st0", "st1", "st2", "st3", "st4", "st5", "st6", "st7"};
  static constexpr const char* kXmm[] = {"xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7"};
  const std::span<const uint8_t> fx = t.fpxregs;
  if (t.fpregs.size() == kFpregsSize) {
    // FSAVE: cwd swd twd fip fcs foo fos, then ST(0)..ST(7) of 10 bytes.
    const std::span<const uint8_t> f = t.fpregs;
    for (size_t i = 0; i < 8; ++i) out.push_back(reg("x87", kSt[i], f.subspan(28 + 10 * i, 10)));
    out.push_back(word("x87", "fctrl", get32(f, 0) & 0xFFFF, 4));
    out.push_back(word("x87", "fstat", get32(f, 4) & 0xFFFF, 4));
    out.push_back(word("x87", "ftag", get32(f, 8) & 0xFFFF, 4));
    out.push_back(word("x87", "fiseg", get32(f, 16) & 0xFFFF, 4));
    out.push_back(word("x87", "fioff", get32(f, 12), 4));
    out.push_back(word("x87", "foseg", get32(f, 24) & 0xFFFF, 4));
    out.push_back(word("x87", "fooff", get32(f, 20), 4));
    // FXSAVE has the opcode in bytes 6 and 7. Without it the opcode is the 11 bits above the code
    // segment in FSAVE's word at 16, which is why fiseg is masked.
    out.push_back(word("x87", "fop", fx.size() == kFpxregsSize ? get32(fx, 4) >> 16 : get32(f, 16) >> 16 & 0x7FF, 4));
  }
  if (fx.size() == kFpxregsSize) {
    // FXSAVE: XMM0..XMM7 from byte 160, MXCSR at 24.
    for (size_t i = 0; i < 8; ++i) out.push_back(reg("sse", kXmm[i], fx.subspan(160 + 16 * i, 16)));
    out.push_back(word("sse", "mxcsr", get32(fx, 24), 4));
  }
  return out;
}

}  // namespace kmx::core
