/*
 * Converts between the structs of the header and the raw bytes of core notes. Each encoder and its
 * decoder share the same offsets; the fixed-size decoders demand the exact size first, which keeps
 * the unchecked get and put helpers within the buffer. append_note wraps encoded bytes in a note
 * header, and split_notes takes a segment apart again into notes that decode_* can read. Numbers
 * are copied in the host's byte order, which is the file's on a little-endian host.
 */
#include "kormalix/backends/core/core_format.h"

#include <signal.h>

#include <algorithm>
#include <cstring>

namespace kmx::core {

namespace {

// The offsets of the fields in the notes' bytes (the kernel's compat
// structures of i386: elf_prstatus, elf_prpsinfo, compat_siginfo).
// clang-format off
constexpr size_t kStatusSigno = 0, kStatusCode = 4, kStatusErrno = 8, kStatusCursig = 12,
                 kStatusPid = 24, kStatusPpid = 28, kStatusPgrp = 32, kStatusSid = 36,
                 kStatusRegs = 72, kStatusFpvalid = 140;
constexpr size_t kInfoState = 0, kInfoSname = 1, kInfoUid = 8, kInfoGid = 10, kInfoPid = 12, kInfoPpid = 16,
                 kInfoPgrp = 20, kInfoSid = 24, kInfoFname = 28, kInfoFnameSize = 16, kInfoPsargs = 44,
                 kInfoPsargsSize = 80;
// The address and the sender's pid share offset 12, a union in siginfo; si_code and the signal
// decide which of them is there.
constexpr size_t kSigSigno = 0, kSigErrno = 4, kSigCode = 8, kSigAddr = 12, kSigPid = 12;
// clang-format on

uint32_t get32(std::span<const uint8_t> d, size_t at) {
  // The caller must have checked that four bytes stand at `at`, which need not be aligned.
  uint32_t v = 0;
  std::memcpy(&v, d.data() + at, 4);
  return v;
}
uint16_t get16(std::span<const uint8_t> d, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, d.data() + at, 2);
  return v;
}
void put32(std::vector<uint8_t>& d, size_t at, uint32_t v) { std::memcpy(d.data() + at, &v, 4); }
void put16(std::vector<uint8_t>& d, size_t at, uint16_t v) { std::memcpy(d.data() + at, &v, 2); }
// Keeps the sign: 0xFFFFFFFA becomes -6, which the `code <= 0` tests depend on.
int32_t sget32(std::span<const uint8_t> d, size_t at) { return static_cast<int32_t>(get32(d, at)); }

// A field filled to its last byte has no NUL, so the search stops at `size`.
std::string get_text(std::span<const uint8_t> d, size_t at, size_t size) {
  const auto* begin = reinterpret_cast<const char*>(d.data() + at);
  return std::string(begin, strnlen(begin, size));
}
void put_text(std::vector<uint8_t>& d, size_t at, size_t size, const std::string& s) {
  // Relies on a zeroed buffer for the NUL. In a field of 16, a name of 20 characters keeps its
  // first 15.
  std::memcpy(d.data() + at, s.data(), std::min(s.size(), size - 1));  // always NUL-terminated
}

// A signal whose si_addr is the fault's: the processor's exceptions.
bool has_fault_address(int signo) { return signo == SIGSEGV || signo == SIGBUS || signo == SIGILL || signo == SIGFPE || signo == SIGTRAP; }

}  // namespace

std::vector<uint8_t> encode_prstatus(const Prstatus& p) {
  // The vector starts zeroed, so kernel fields that Prstatus does not carry are written as 0.
  std::vector<uint8_t> d(kPrstatusSize);
  put32(d, kStatusSigno, static_cast<uint32_t>(p.info.signo));
  put32(d, kStatusCode, static_cast<uint32_t>(p.info.code));
  put32(d, kStatusErrno, static_cast<uint32_t>(p.info.err));
  put16(d, kStatusCursig, static_cast<uint16_t>(p.cursig));
  put32(d, kStatusPid, static_cast<uint32_t>(p.pid));
  put32(d, kStatusPpid, static_cast<uint32_t>(p.ppid));
  put32(d, kStatusPgrp, static_cast<uint32_t>(p.pgrp));
  put32(d, kStatusSid, static_cast<uint32_t>(p.sid));
  // The 17 registers fill bytes 72 to 139, right up to kStatusFpvalid at 140.
  for (size_t i = 0; i < kGregs; ++i) put32(d, kStatusRegs + 4 * i, p.regs[i]);
  put32(d, kStatusFpvalid, p.fpvalid ? 1 : 0);
  return d;
}

std::optional<Prstatus> decode_prstatus(std::span<const uint8_t> d) {
  // The size also tells apart the layouts: an NT_PRSTATUS of a 64-bit program is longer and is
  // refused here.
  if (d.size() != kPrstatusSize) return std::nullopt;
  Prstatus p;
  p.info.signo = sget32(d, kStatusSigno);
  p.info.code = sget32(d, kStatusCode);
  p.info.err = sget32(d, kStatusErrno);
  p.cursig = static_cast<int16_t>(get16(d, kStatusCursig));
  p.pid = sget32(d, kStatusPid);
  p.ppid = sget32(d, kStatusPpid);
  p.pgrp = sget32(d, kStatusPgrp);
  p.sid = sget32(d, kStatusSid);
  for (size_t i = 0; i < kGregs; ++i) p.regs[i] = get32(d, kStatusRegs + 4 * i);
  p.fpvalid = get32(d, kStatusFpvalid) != 0;
  return p;
}

std::vector<uint8_t> encode_prpsinfo(const Prpsinfo& p) {
  std::vector<uint8_t> d(kPrpsinfoSize);
  static constexpr char kStates[] = "RSDTZW";
  const char* at = std::strchr(kStates, p.state);
  // The number is the letter's place in kStates: 'S' gives 1, 'Z' gives 4. strchr also finds the
  // ending NUL when the state is '\0', hence the second test; unknown letters give 0.
  d[kInfoState] = static_cast<uint8_t>(at != nullptr && *at != '\0' ? at - kStates : 0);
  d[kInfoSname] = static_cast<uint8_t>(p.state);
  put16(d, kInfoUid, p.uid);
  put16(d, kInfoGid, p.gid);
  put32(d, kInfoPid, static_cast<uint32_t>(p.pid));
  put32(d, kInfoPpid, static_cast<uint32_t>(p.ppid));
  put32(d, kInfoPgrp, static_cast<uint32_t>(p.pgrp));
  put32(d, kInfoSid, static_cast<uint32_t>(p.sid));
  put_text(d, kInfoFname, kInfoFnameSize, p.fname);
  put_text(d, kInfoPsargs, kInfoPsargsSize, p.psargs);
  return d;
}

std::optional<Prpsinfo> decode_prpsinfo(std::span<const uint8_t> d) {
  if (d.size() != kPrpsinfoSize) return std::nullopt;
  Prpsinfo p;
  // Only the letter is read back; the number beside it says the same thing.
  p.state = static_cast<char>(d[kInfoSname]);
  p.uid = get16(d, kInfoUid);
  p.gid = get16(d, kInfoGid);
  p.pid = sget32(d, kInfoPid);
  p.ppid = sget32(d, kInfoPpid);
  p.pgrp = sget32(d, kInfoPgrp);
  p.sid = sget32(d, kInfoSid);
  p.fname = get_text(d, kInfoFname, kInfoFnameSize);
  p.psargs = get_text(d, kInfoPsargs, kInfoPsargsSize);
  return p;
}

std::vector<uint8_t> encode_siginfo(const Signal& s) {
  std::vector<uint8_t> d(kSiginfoSize);
  put32(d, kSigSigno, static_cast<uint32_t>(s.signo));
  put32(d, kSigErrno, static_cast<uint32_t>(s.err));
  put32(d, kSigCode, static_cast<uint32_t>(s.code));
  // A code of 0 or less means a process sent the signal, so the pid is written even for SIGSEGV.
  // With a positive code and a signal that is no fault, neither is written.
  if (s.code <= 0)
    put32(d, kSigPid, static_cast<uint32_t>(s.pid));
  else if (has_fault_address(s.signo))
    put32(d, kSigAddr, s.addr);
  return d;
}

std::optional<Signal> decode_siginfo(std::span<const uint8_t> d) {
  if (d.size() != kSiginfoSize) return std::nullopt;
  Signal s;
  s.signo = sget32(d, kSigSigno);
  s.err = sget32(d, kSigErrno);
  s.code = sget32(d, kSigCode);
  // The same choice as in encode_siginfo, so that a sender's pid of 1234 is not taken for the
  // fault address 0x4D2. The field not chosen stays 0.
  if (s.code <= 0)
    s.pid = sget32(d, kSigPid);
  else if (has_fault_address(s.signo))
    s.addr = get32(d, kSigAddr);
  return s;
}

// count, page size, then (start, end, offset in pages) each, then the
// names, each ending in NUL.
std::vector<uint8_t> encode_files(const std::vector<FileMapping>& files) {
  std::vector<uint8_t> d(8 + 12 * files.size());
  put32(d, 0, static_cast<uint32_t>(files.size()));
  put32(d, 4, kPageSize);
  for (size_t i = 0; i < files.size(); ++i) {
    put32(d, 8 + 12 * i, files[i].start);
    put32(d, 12 + 12 * i, files[i].end);
    // The note counts offsets in pages: 0x3000 is stored as 3, and a part below a page is lost.
    put32(d, 16 + 12 * i, static_cast<uint32_t>(files[i].offset / kPageSize));
  }
  for (const FileMapping& f : files) d.insert(d.end(), f.path.c_str(), f.path.c_str() + f.path.size() + 1);
  return d;
}

std::optional<std::vector<FileMapping>> decode_files(std::span<const uint8_t> d) {
  if (d.size() < 8) return std::nullopt;
  const uint32_t count = get32(d, 0), page = get32(d, 4);
  // Divides so that a huge count cannot overflow, and bounds the allocation below by the note's
  // size: 32 bytes have room for (32 - 8) / 12 = 2 entries at most.
  if (count > (d.size() - 8) / 12 || page == 0) return std::nullopt;
  std::vector<FileMapping> out(count);
  for (size_t i = 0; i < count; ++i) {
    out[i].start = get32(d, 8 + 12 * i);
    out[i].end = get32(d, 12 + 12 * i);
    // Widened before the multiplication, since 0x100000 pages of 4096 bytes already pass 32 bits.
    // The unit is the note's own page size, not kPageSize.
    out[i].offset = uint64_t{get32(d, 16 + 12 * i)} * page;
  }
  size_t at = 8 + 12 * size_t{count};
  for (FileMapping& f : out) {
    const auto* begin = d.data() + at;
    const auto* nul = std::find(begin, d.data() + d.size(), uint8_t{0});
    // Every entry needs a name with its NUL. With no bytes left, `begin` is already the end, so
    // this catches that too.
    if (nul == d.data() + d.size()) return std::nullopt;
    f.path.assign(begin, nul);
    at += f.path.size() + 1;
  }
  return out;
}

namespace {
// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }
}  // namespace

void append_note(std::vector<uint8_t>& out, const std::string& name, uint32_t type, std::span<const uint8_t> desc) {
  const size_t at = out.size();
  // The padding is zeroed by resize. "CORE" with 144 bytes takes 12 + 8 + 144 = 164, its name size
  // being 5 with the NUL.
  out.resize(at + 12 + padded(name.size() + 1) + padded(desc.size()));
  put32(out, at, static_cast<uint32_t>(name.size() + 1));
  put32(out, at + 4, static_cast<uint32_t>(desc.size()));
  put32(out, at + 8, type);
  std::memcpy(out.data() + at + 12, name.c_str(), name.size() + 1);
  // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
  if (!desc.empty()) std::memcpy(out.data() + at + 12 + padded(name.size() + 1), desc.data(), desc.size());
}

std::optional<std::vector<Note>> split_notes(std::span<const uint8_t> segment) {
  std::vector<Note> notes;
  size_t at = 0;
  while (at < segment.size()) {
    if (segment.size() - at < 12) return std::nullopt;
    const size_t namesz = get32(segment, at), descsz = get32(segment, at + 4);
    const uint32_t type = get32(segment, at + 8);
    const size_t left = segment.size() - at - 12;
    // The plain size is tested before the padded one, because rounding up a size near the top of
    // size_t would wrap to 0. The last subtraction cannot go below zero after the second test.
    if (namesz > left || padded(namesz) > left || descsz > left - padded(namesz)) return std::nullopt;
    Note n;
    n.name = get_text(segment, at + 12, namesz);
    n.type = type;
    // Points into `segment`, so the bytes must outlive the notes.
    n.desc = segment.subspan(at + 12 + padded(namesz), descsz);
    notes.push_back(std::move(n));
    // The last note may lack its padding: with descsz 5 and 5 bytes left, this steps 5 rather than
    // 8 and lands exactly on the end.
    at += 12 + padded(namesz) + std::min(padded(descsz), left - padded(namesz));
  }
  return notes;
}

}  // namespace kmx::core
