/*
 * Turns the bytes of a core into a checked image and then serves reads of the dead process's
 * memory. The CoreFile constructor maps the file and gives its bytes to parse_core, and throws
 * with the reason when no image comes back. Afterwards read cuts a request into pieces, which
 * read_piece takes from the mapping or, for bytes the core left out, from the files it names.
 * Segments hold only offsets into the mapping, so it must last as long as the object.
 */
#include "kormalix/backends/core/core_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kormalix/backend.h"

namespace kmx::core {

namespace {

// Copies instead of casting, since `at` need not be aligned for T. It checks no bounds: the caller
// must know that `at + sizeof(T)` lies within `d`.
template <typename T>
T get(std::span<const uint8_t> d, size_t at) {
  T v{};
  std::memcpy(&v, d.data() + at, sizeof v);
  return v;
}

// Subtracts rather than adds, so that a huge offset cannot wrap the sum round to a small one.
// Offset 90 and size 20 in a total of 100 fail, as 20 > 10.
bool fits(uint64_t offset, uint64_t size, uint64_t total) { return offset <= total && size <= total - offset; }

std::vector<uint8_t> copy(std::span<const uint8_t> d) { return {d.begin(), d.end()}; }

}  // namespace

// On failure `image` stays unset and `problem` holds the reason. The order of the checks matters:
// sizes come before the reads that rely on them, and the type before the class, so that a 64-bit
// executable is called no core rather than a 64-bit core.
Parsed parse_core(std::span<const uint8_t> bytes) {
  Parsed out;
  if (bytes.size() < EI_NIDENT || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    out.problem = "not a core file (not even an ELF file)";
    return out;
  }
  if (bytes.size() < sizeof(Elf32_Ehdr)) {
    out.problem = "truncated: its ELF header is cut off";
    return out;
  }
  // e_type and e_machine stand at the same offsets in both classes.
  const auto type = get<uint16_t>(bytes, offsetof(Elf32_Ehdr, e_type));
  const auto machine = get<uint16_t>(bytes, offsetof(Elf32_Ehdr, e_machine));
  if (bytes[EI_DATA] != ELFDATA2LSB) {
    out.problem = "a big-endian ELF file, of no i386 program";
    return out;
  }
  if (type != ET_CORE) {
    out.problem = std::string("not a core file (an ELF ") +
                  (type == ET_EXEC  ? "executable"
                   : type == ET_DYN ? "shared object or PIE"
                   : type == ET_REL ? "object file"
                                    : "file") +
                  "; a core is given with --core=CORE [PROGRAM])";
    return out;
  }
  if (bytes[EI_CLASS] == ELFCLASS64) {
    out.problem = "a core of a 64-bit program; only i386 programs' cores can be read";
    return out;
  }
  if (bytes[EI_CLASS] != ELFCLASS32 || machine != EM_386) {
    out.problem = "a core of another architecture (ELF machine " + std::to_string(machine) + "); only i386 programs' cores can be read";
    return out;
  }
  const auto eh = get<Elf32_Ehdr>(bytes, 0);
  // The loop below steps by sizeof(Elf32_Phdr), so entries of another size would be misread.
  if (eh.e_phentsize != sizeof(Elf32_Phdr) || eh.e_phnum == 0) {
    out.problem = "damaged: it has no program headers";
    return out;
  }
  if (!fits(eh.e_phoff, uint64_t{eh.e_phnum} * sizeof(Elf32_Phdr), bytes.size())) {
    out.problem = "truncated: its program headers are cut off";
    return out;
  }
  CoreImage image;
  // The end of the furthest file range that a program header claims. A segment at offset 0x1000
  // with 0x2000 bytes in the file raises it to 0x3000.
  uint64_t needed = 0;
  for (size_t i = 0; i < eh.e_phnum; ++i) {
    const auto ph = get<Elf32_Phdr>(bytes, eh.e_phoff + i * sizeof(Elf32_Phdr));
    needed = std::max<uint64_t>(needed, uint64_t{ph.p_offset} + ph.p_filesz);
    if (ph.p_type == PT_LOAD) {
      // Summed in 64 bits, so a segment may end exactly at 4 GiB: 0xFFFFF000 + 0x1000 passes,
      // 0xFFFFF000 + 0x2000 does not.
      if (ph.p_filesz > ph.p_memsz || uint64_t{ph.p_vaddr} + ph.p_memsz > (1ull << 32)) {
        out.problem = "damaged: a segment's sizes do not add up";
        return out;
      }
      image.segments.push_back({ph.p_vaddr, ph.p_memsz, ph.p_offset, ph.p_filesz, ph.p_flags});
    }
    if (ph.p_type != PT_NOTE) continue;
    // The notes are read at once, so their range cannot wait for the check of `needed` after the
    // loop.
    if (!fits(ph.p_offset, ph.p_filesz, bytes.size())) {
      out.problem = "truncated: its notes are cut off";
      return out;
    }
    const auto notes = split_notes(bytes.subspan(ph.p_offset, ph.p_filesz));
    if (!notes) {
      out.problem = "damaged: its notes do not parse";
      return out;
    }
    for (const Note& n : *notes) {
      if (n.name == kNameCore && n.type == kNotePrstatus) {
        const auto st = decode_prstatus(n.desc);
        if (!st) {
          out.problem = "damaged: a thread's registers (NT_PRSTATUS) are not those of an i386 program";
          return out;
        }
        // Opens a new thread. The per-thread notes up to the next NT_PRSTATUS go to this one,
        // through threads.back().
        image.threads.push_back({*st, {}, {}, {}});
        continue;
      }
      // A thread's other notes follow its NT_PRSTATUS.
      Thread* t = image.threads.empty() ? nullptr : &image.threads.back();
      // The notes of the whole process need no thread before them, and a later one replaces an
      // earlier. A malformed one leaves its part of the image empty instead of failing the core,
      // as a bad NT_PRSTATUS does.
      if (n.name == kNameCore && n.type == kNotePrpsinfo) image.process = decode_prpsinfo(n.desc);
      if (n.name == kNameCore && n.type == kNoteSiginfo) image.signal = decode_siginfo(n.desc);
      if (n.name == kNameCore && n.type == kNoteAuxv) image.auxv = copy(n.desc);
      if (n.name == kNameCore && n.type == kNoteFile) image.files = decode_files(n.desc).value_or(std::vector<FileMapping>{});
      if (t != nullptr && n.name == kNameCore && n.type == kNoteFpregs && n.desc.size() == kFpregsSize) t->fpregs = copy(n.desc);
      if (t != nullptr && n.name == kNameLinux && n.type == kNoteFpxregs && n.desc.size() == kFpxregsSize) t->fpxregs = copy(n.desc);
      if (t != nullptr && n.name == kNameLinux && n.type == kNoteTls) t->tls = copy(n.desc);
    }
  }
  // This check keeps the memcpy in read_piece inside the mapping, since PT_LOAD ranges are not
  // tested one by one above.
  if (needed > bytes.size()) {
    out.problem = "truncated: it has " + std::to_string(bytes.size()) + " bytes of the " + std::to_string(needed) +
                  " its segments need (cut short by a size limit or a full disk?)";
    return out;
  }
  if (image.threads.empty()) {
    out.problem = "damaged: it holds no thread's registers (no NT_PRSTATUS note)";
    return out;
  }
  out.image = std::move(image);
  return out;
}

// With cursig 0, 11, 0 the result is 1. The 0 at the end is a valid index only because parse_core
// refuses a core without threads.
size_t crashed_thread(const CoreImage& c) {
  for (size_t i = 0; i < c.threads.size(); ++i)
    if (c.threads[i].status.cursig != 0) return i;
  return 0;
}

// Entries are pairs of 32-bit words, key then value. AT_NULL ends the search, and a cut-off pair
// at the end is ignored.
std::optional<uint32_t> aux_value(std::span<const uint8_t> auxv, uint32_t type) {
  for (size_t at = 0; at + 8 <= auxv.size(); at += 8) {
    const auto key = get<uint32_t>(auxv, at);
    if (key == AT_NULL) break;
    if (key == type) return get<uint32_t>(auxv, at + 4);
  }
  return std::nullopt;
}

std::string program_of(const CoreImage& c) {
  if (const auto phdr = aux_value(c.auxv, AT_PHDR))
    for (const FileMapping& f : c.files)
      if (*phdr >= f.start && *phdr < f.end) return f.path;
  return c.files.empty() ? std::string() : c.files.front().path;
}

CoreFile::CoreFile(const std::string& path, const std::string& program) : path_(path) {
  // Without waiting for a writer, should the name be a FIFO's.
  fd_.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd_) throw LoadError("cannot open the core file " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd_.get(), &st) != 0) throw LoadError("cannot read the core file " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    throw LoadError("cannot read the core file " + path + ": " + (S_ISDIR(st.st_mode) ? "a directory" : "not a regular file"));
  // mmap refuses a length of zero, so an empty file is told apart here with a reason of its own.
  if (st.st_size == 0) throw LoadError(path + " is not a core file: it is empty");
  size_ = static_cast<size_t>(st.st_size);
  map_ = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
  if (map_ == MAP_FAILED) {
    map_ = nullptr;
    throw LoadError("cannot read the core file " + path + ": " + std::strerror(errno));
  }
  Parsed p = parse_core(std::span(static_cast<const uint8_t*>(map_), size_));
  // The destructor does not run when a constructor throws, so the mapping must be undone by hand;
  // fd_ closes itself.
  if (!p.image) {
    munmap(map_, size_);
    map_ = nullptr;
    throw LoadError(path + " is " + p.problem);
  }
  image_ = std::move(*p.image);
  // Kept beside program_ because file_fd compares the core's names with it to know which one the
  // given program replaces.
  core_program_ = program_of(image_);
  program_ = program.empty() ? core_program_ : program;
}

CoreFile::~CoreFile() {
  if (map_ != nullptr) munmap(map_, size_);
}

// A failed open is stored as well, so it is not tried again. files_ keeps ownership of the
// descriptor, and callers must not close it.
int CoreFile::file_fd(const std::string& name) {
  auto it = files_.find(name);
  if (it == files_.end()) {
    const std::string& real = name == core_program_ ? program_ : name;
    // Only a regular file: a name the core gives may be anything's now.
    UniqueFd fd(open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (fd && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
    it = files_.emplace(name, std::move(fd)).first;
  }
  return it->second.get();
}

// Returns 0 when nothing can be read at `address`, and may return less than asked. For a segment
// at 0x8048000 with memsz 0x3000 and filesz 0x1000, 0x300 bytes asked at 0x8048F00 give 0x100 from
// the core; the next call, at 0x8049000, turns to the mapped file.
size_t CoreFile::read_piece(uint32_t address, std::span<uint8_t> out) {
  for (const Segment& s : image_.segments) {
    if (address < s.vaddr || address - s.vaddr >= s.memsz) continue;
    const uint64_t in = address - s.vaddr;
    const size_t room = static_cast<size_t>(std::min<uint64_t>(out.size(), s.memsz - in));
    if (in < s.filesz) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(room, s.filesz - in));
      std::memcpy(out.data(), static_cast<const uint8_t*>(map_) + s.offset + in, n);
      return n;
    }
    // Left out of the core: what the mapped file holds there.
    for (const FileMapping& f : image_.files) {
      if (address < f.start || address >= f.end) continue;
      const size_t n = std::min<size_t>(room, f.end - address);
      const int fd = file_fd(f.path);
      if (fd < 0) return 0;
      // A mapping that starts at 0x8048000 with offset 0x2000 puts address 0x8049000 at byte
      // 0x3000 of the file.
      const ssize_t got = pread(fd, out.data(), n, static_cast<off_t>(f.offset + (address - f.start)));
      return got > 0 ? static_cast<size_t>(got) : 0;
    }
    return 0;
  }
  return 0;
}

// Always sets the whole of `out`, with `fill` for what cannot be read, so a false result may still
// come with good bytes.
bool CoreFile::read(uint32_t address, std::span<uint8_t> out, uint8_t fill) {
  bool all = true;
  size_t done = 0;
  while (done < out.size()) {
    const uint32_t a = address + static_cast<uint32_t>(done);
    const size_t n = read_piece(a, out.subspan(done));
    if (n > 0) {
      done += n;
      continue;
    }
    // Not readable: up to the next page.
    const size_t skip = std::min<size_t>(out.size() - done, kPageSize - (a % kPageSize));
    std::fill_n(out.begin() + static_cast<ptrdiff_t>(done), skip, fill);
    done += skip;
    all = false;
  }
  return all;
}

std::optional<uint32_t> CoreFile::read32(uint32_t address) {
  uint8_t b[4];
  // Four bytes from beyond 0xFFFFFFFC would wrap round to address 0. A word that is only partly
  // readable gives nothing.
  if (address > 0xFFFFFFFCu || !read(address, b, 0)) return std::nullopt;
  uint32_t v;
  std::memcpy(&v, b, 4);
  return v;
}

}  // namespace kmx::core
