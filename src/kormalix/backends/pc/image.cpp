#include "kormalix/backends/pc/image.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kormalix/backend.h"
#include "kormalix/backends/pc/layout.h"
#include "kormalix/unique_fd.h"

namespace kmx::pc {
namespace {

std::string hex8(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%08llXh", static_cast<unsigned long long>(v));
  return b;
}

[[noreturn]] void refuse(const std::string& name, const std::string& why) { throw LoadError(name + ": " + why); }

// The range [a, a + n) must lie inside the target's memory, leaving room for
// the guard page and the stack above it.
void check_range(const std::string& name, uint64_t a, uint64_t n, const char* what) {
  const uint64_t end = a + n;
  if (a < kRamBase)
    refuse(name, std::string(what) + " at " + hex8(a) +
                     " overlaps the host's first megabyte (00000000h-000FFFFFh); "
                     "link the target at 00100000h or above");
  if (end > kRamBase + uint64_t{kMaxImageSize}) {
    // A segment that starts beyond the memory was linked for another place
    // (08048000h is the linker's default for Linux programs): say how to
    // place it.
    const std::string hint = a >= kRamBase + uint64_t{kMaxImageSize}
                                 ? "; link it at 00100000h with -Wl,-Ttext-segment=0x100000, as the README builds the examples"
                                 : "";
    refuse(name, std::string(what) + " " + hex8(a) + "-" + hex8(end - 1) + " lies beyond the " + std::to_string(kMaxImageSize >> 20) +
                     " MiB that an image may use above 00100000h" + hint);
  }
}

Image parse_elf(const std::string& name, const std::vector<uint8_t>& f) {
  Elf32_Ehdr eh;
  if (f.size() < sizeof eh) refuse(name, "truncated ELF header");
  std::memcpy(&eh, f.data(), sizeof eh);
  if (eh.e_ident[EI_CLASS] != ELFCLASS32) refuse(name, "not a 32-bit ELF file");
  if (eh.e_ident[EI_DATA] != ELFDATA2LSB) refuse(name, "not a little-endian ELF file");
  if (eh.e_machine != EM_386) refuse(name, "not an i386 program (ELF machine " + std::to_string(eh.e_machine) + ")");
  if (eh.e_type != ET_EXEC) refuse(name, "not a statically linked executable (ELF type " + std::to_string(eh.e_type) + ")");
  if (eh.e_phentsize != sizeof(Elf32_Phdr) || eh.e_phnum == 0) refuse(name, "no program headers");
  if (uint64_t{eh.e_phoff} + uint64_t{eh.e_phnum} * sizeof(Elf32_Phdr) > f.size())
    refuse(name, "program headers beyond the end of the file");

  Image img;
  img.entry = eh.e_entry;
  img.low = UINT32_MAX;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf32_Phdr ph;
    std::memcpy(&ph, f.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_INTERP) refuse(name, "needs a program interpreter; build it static with -nostdlib");
    if (ph.p_type == PT_DYNAMIC) refuse(name, "is dynamically linked");
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    if (ph.p_filesz > ph.p_memsz) refuse(name, "segment " + std::to_string(i) + " has more file bytes than memory");
    if (uint64_t{ph.p_offset} + ph.p_filesz > f.size()) refuse(name, "segment " + std::to_string(i) + " lies beyond the end of the file");
    check_range(name, ph.p_vaddr, ph.p_memsz, "segment");
    for (const Segment& s : img.segments)
      if (ph.p_vaddr < s.address + s.memory_size && s.address < ph.p_vaddr + ph.p_memsz)
        refuse(name, "segments overlap at " + hex8(ph.p_vaddr));
    Segment s;
    s.address = ph.p_vaddr;
    s.memory_size = ph.p_memsz;
    s.writable = (ph.p_flags & PF_W) != 0;
    s.bytes.assign(f.begin() + ph.p_offset, f.begin() + ph.p_offset + ph.p_filesz);
    img.low = std::min(img.low, s.address);
    img.high = std::max(img.high, s.address + s.memory_size);
    img.segments.push_back(std::move(s));
  }
  if (img.segments.empty()) refuse(name, "no loadable segment");
  bool entry_inside = false;
  for (const Segment& s : img.segments) entry_inside |= img.entry >= s.address && img.entry < s.address + s.memory_size;
  if (!entry_inside) refuse(name, "entry point " + hex8(img.entry) + " lies outside every segment");
  return img;
}

}  // namespace

Image parse_image(const std::string& name, const std::vector<uint8_t>& file) {
  if (file.size() >= 4 && std::memcmp(file.data(), ELFMAG, SELFMAG) == 0) return parse_elf(name, file);
  if (file.empty()) refuse(name, "empty file");
  check_range(name, kFlatLoadAddress, file.size(), "flat image");
  // Machine code is almost never all printable text; a source file or a
  // script passed by mistake is. It still runs (the user may mean it), but
  // with a word first.
  const bool text =
      std::all_of(file.begin(), file.end(), [](uint8_t c) { return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t' || c == '\r'; });
  if (text)
    std::fprintf(stderr,
                 "kormalix: warning: %s: a flat image of plain text; is it a source file? (a target is an ELF file or raw machine code)\n",
                 name.c_str());
  Image img;
  img.entry = kFlatLoadAddress;
  img.low = kFlatLoadAddress;
  img.high = static_cast<uint32_t>(kFlatLoadAddress + file.size());
  img.segments.push_back(Segment{kFlatLoadAddress, static_cast<uint32_t>(file.size()), true, file});
  return img;
}

// The file is opened without blocking and checked with fstat before a byte
// is read: a FIFO would block open() until a writer came, and a device
// (/dev/zero) has no size and never ends, so only regular files are taken.
std::vector<uint8_t> read_whole_file(const std::string& path, uint64_t limit, const char* what) {
  const std::string article = std::strchr("aeiou", what[0]) != nullptr ? "an " : "a ";
  const int raw = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) throw LoadError(path + ": cannot open " + what + ": " + std::strerror(errno));
  const UniqueFd fd(raw);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) throw LoadError(path + ": cannot read " + what + ": " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw LoadError(path + ": is a directory, not " + article + what);
  if (!S_ISREG(st.st_mode)) throw LoadError(path + ": not a regular file; " + article + what + " must be one");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > limit)
    throw LoadError(path + ": " + what + " too large (" + std::to_string(size) + " bytes; at most " + std::to_string(limit) + ")");
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw LoadError(path + ": cannot read " + what + ": " + std::strerror(errno));
    if (n == 0) break;  // shrunk while read: take what is there
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace kmx::pc
