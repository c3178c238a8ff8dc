// The layout of an i386 Linux core file as the kernel writes it (an ELF32
// file of type ET_CORE: one PT_NOTE, then one PT_LOAD per mapping), and
// the notes that the reader and the writer of core files share: each
// note's bytes are laid out here once, read by decode_* and made by
// encode_*.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kmx::core {

// The note types (NT_*) of elf.h, and the names the kernel files them under.
inline constexpr uint32_t kNotePrstatus = 1;          // NT_PRSTATUS: a thread's signal and registers
inline constexpr uint32_t kNoteFpregs = 2;            // NT_PRFPREG: its x87 state, FSAVE's 108 bytes
inline constexpr uint32_t kNotePrpsinfo = 3;          // NT_PRPSINFO: the process
inline constexpr uint32_t kNoteAuxv = 6;              // NT_AUXV
inline constexpr uint32_t kNoteTls = 0x200;           // NT_386_TLS: the thread's TLS descriptors
inline constexpr uint32_t kNoteSiginfo = 0x53494749;  // NT_SIGINFO: the signal that made the core
inline constexpr uint32_t kNoteFile = 0x46494c45;     // NT_FILE: the mapped files
inline constexpr uint32_t kNoteFpxregs = 0x46e62b7f;  // NT_PRXFPREG: FXSAVE's 512 bytes (x87 and SSE)
inline constexpr char kNameCore[] = "CORE";
inline constexpr char kNameLinux[] = "LINUX";  // NT_PRXFPREG, NT_386_TLS

inline constexpr uint32_t kPageSize = 4096;
inline constexpr size_t kPrstatusSize = 144;
inline constexpr size_t kPrpsinfoSize = 124;
inline constexpr size_t kSiginfoSize = 128;
inline constexpr size_t kFpregsSize = 108;
inline constexpr size_t kFpxregsSize = 512;
inline constexpr size_t kTlsEntrySize = 16;  // struct user_desc

// The i386 elf_gregset_t, in the order of its 17 words.
enum Greg : size_t { kEbx, kEcx, kEdx, kEsi, kEdi, kEbp, kEax, kDs, kEs, kFs, kGs, kOrigEax, kEip, kCs, kEflags, kEsp, kSs, kGregs };
using Gregset = std::array<uint32_t, kGregs>;

// The signal a note tells: si_signo, si_code and, for the faults, si_addr.
struct Signal {
  int32_t signo = 0;
  int32_t code = 0;
  int32_t err = 0;
  uint32_t addr = 0;  // the faulting address (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP)
  int32_t pid = 0;    // the sender (si_code <= 0)
  bool operator==(const Signal&) const = default;
};

// NT_PRSTATUS.
struct Prstatus {
  Signal info;  // pr_info: signo, code and errno only
  int16_t cursig = 0;
  int32_t pid = 0, ppid = 0, pgrp = 0, sid = 0;
  Gregset regs{};
  bool fpvalid = false;
  bool operator==(const Prstatus&) const = default;
};

// NT_PRPSINFO.
struct Prpsinfo {
  char state = 'R';
  int32_t pid = 0, ppid = 0, pgrp = 0, sid = 0;
  uint16_t uid = 0, gid = 0;
  std::string fname;   // at most 15 characters
  std::string psargs;  // at most 79
  bool operator==(const Prpsinfo&) const = default;
};

// One entry of NT_FILE: [start, end) of `path` from byte `offset`.
struct FileMapping {
  uint32_t start = 0, end = 0;
  uint64_t offset = 0;
  std::string path;
  bool operator==(const FileMapping&) const = default;
};

std::vector<uint8_t> encode_prstatus(const Prstatus& p);
std::optional<Prstatus> decode_prstatus(std::span<const uint8_t> d);
std::vector<uint8_t> encode_prpsinfo(const Prpsinfo& p);
std::optional<Prpsinfo> decode_prpsinfo(std::span<const uint8_t> d);
std::vector<uint8_t> encode_siginfo(const Signal& s);
std::optional<Signal> decode_siginfo(std::span<const uint8_t> d);
std::vector<uint8_t> encode_files(const std::vector<FileMapping>& files);
std::optional<std::vector<FileMapping>> decode_files(std::span<const uint8_t> d);

// One note as it stands in a PT_NOTE segment: its header, its name and
// its bytes, each padded to 4 bytes.
struct Note {
  std::string name;
  uint32_t type = 0;
  std::span<const uint8_t> desc;
};
void append_note(std::vector<uint8_t>& out, const std::string& name, uint32_t type, std::span<const uint8_t> desc);
// The notes of a PT_NOTE segment's bytes; nothing when a note runs past
// its end.
std::optional<std::vector<Note>> split_notes(std::span<const uint8_t> segment);

}  // namespace kmx::core
