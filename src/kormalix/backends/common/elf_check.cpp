#include "kormalix/backends/common/elf_check.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "kormalix/backend.h"
#include "kormalix/unique_fd.h"

namespace kmx::common {

namespace {

// Enough for the header and the program headers of any ordinary program.
constexpr size_t kHeadBytes = 64 * 1024;

const char* machine_name(uint16_t m) {
  switch (m) {
    case EM_X86_64: return "x86-64";
    case EM_ARM: return "ARM";
    case EM_AARCH64: return "AArch64";
    case EM_MIPS: return "MIPS";
    case EM_PPC: return "PowerPC";
    case EM_PPC64: return "PowerPC 64";
    case EM_RISCV: return "RISC-V";
    case EM_S390: return "S/390";
    case EM_SPARC: return "SPARC";
    default: return nullptr;
  }
}

std::string machine_text(uint16_t m) {
  const char* n = machine_name(m);
  return n != nullptr ? std::string(n) : "machine " + std::to_string(m);
}

// A program built for the emulated PC (freestanding, linked at 00100000h)
// is a valid static i386 executable too, but it calls the PC's BIOS and DOS
// services (int 10h, 16h, 21h, the host's int 66h) and never Linux, so here
// it would die of a general protection fault at its first service call.
// Told apart by its code: such calls and no way into the Linux kernel
// (int 80h, sysenter, syscall, or a call through gs:[10h] to the vDSO).
bool calls_pc_services(int fd, std::span<const uint8_t> head) {
  Elf32_Ehdr eh;
  std::memcpy(&eh, head.data(), sizeof eh);
  if (eh.e_type != ET_EXEC) return false;
  bool pc_call = false;
  uint64_t scanned = 0;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf32_Phdr ph;
    std::memcpy(&ph, head.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
    if ((scanned += ph.p_filesz) > (64u << 20)) return false;  // larger than any PC image
    std::vector<uint8_t> code(ph.p_filesz);
    size_t got = 0;
    while (got < code.size()) {
      const ssize_t n = pread(fd, code.data() + got, code.size() - got, static_cast<off_t>(ph.p_offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    static constexpr uint8_t kVdsoCall[] = {0x65, 0xFF, 0x15, 0x10, 0x00, 0x00, 0x00};
    for (size_t k = 0; k + 1 < code.size(); ++k) {
      const uint8_t a = code[k], b = code[k + 1];
      if ((a == 0xCD && b == 0x80) || (a == 0x0F && (b == 0x34 || b == 0x05))) return false;
      if (a == 0x65 && k + sizeof kVdsoCall <= code.size() && std::memcmp(&code[k], kVdsoCall, sizeof kVdsoCall) == 0) return false;
      pc_call |= a == 0xCD && (b == 0x10 || b == 0x16 || b == 0x21 || b == 0x66);
    }
  }
  return pc_call;
}

}  // namespace

std::optional<std::string> elf_problem(std::span<const uint8_t> head, uint64_t file_size, ElfFacts* facts) {
  if (file_size == 0) return "empty file";
  if (head.size() < 4 || std::memcmp(head.data(), ELFMAG, SELFMAG) != 0) return "not an ELF executable";
  if (head.size() < EI_NIDENT) return "truncated ELF header";
  const uint8_t cls = head[EI_CLASS];
  if (cls == ELFCLASS64) {
    uint16_t m = 0;
    if (head.size() >= offsetof(Elf64_Ehdr, e_machine) + 2) std::memcpy(&m, head.data() + offsetof(Elf64_Ehdr, e_machine), 2);
    if (head[EI_DATA] == ELFDATA2MSB) m = static_cast<uint16_t>(m >> 8 | m << 8);
    return "a 64-bit ELF file (" + machine_text(m) + "); only 32-bit i386 programs run on this machine";
  }
  if (cls != ELFCLASS32) return "malformed ELF header (unknown class " + std::to_string(cls) + ")";
  if (head[EI_DATA] == ELFDATA2MSB) return "a big-endian ELF file; only 32-bit i386 programs run on this machine";
  if (head[EI_DATA] != ELFDATA2LSB) return "malformed ELF header (unknown byte order)";
  if (head[EI_VERSION] != EV_CURRENT) return "malformed ELF header (unknown version)";
  if (head.size() < sizeof(Elf32_Ehdr) || file_size < sizeof(Elf32_Ehdr)) return "truncated ELF header";
  Elf32_Ehdr eh;
  std::memcpy(&eh, head.data(), sizeof eh);
  if (eh.e_machine != EM_386)
    return "an ELF file for another architecture (" + machine_text(eh.e_machine) + "); only 32-bit i386 programs run on this machine";
  if (eh.e_type == ET_REL) return "a relocatable object file, not an executable";
  if (eh.e_type == ET_CORE) return "a core dump, not an executable (open it with --core=CORE [PROGRAM])";
  if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) return "not an executable (ELF type " + std::to_string(eh.e_type) + ")";
  if (eh.e_ehsize != sizeof(Elf32_Ehdr)) return "malformed ELF header (header size " + std::to_string(eh.e_ehsize) + ")";
  if (eh.e_phnum == 0 || eh.e_phnum == PN_XNUM) return "malformed ELF header (no program headers)";
  if (eh.e_phentsize != sizeof(Elf32_Phdr)) return "malformed ELF header (program header size " + std::to_string(eh.e_phentsize) + ")";
  const uint64_t ph_end = uint64_t{eh.e_phoff} + uint64_t{eh.e_phnum} * sizeof(Elf32_Phdr);
  if (eh.e_phoff < sizeof(Elf32_Ehdr) || ph_end > file_size) return "truncated or malformed program headers";
  if (ph_end > head.size()) return "program headers too far into the file";
  bool loads = false;
  ElfFacts f;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf32_Phdr ph;
    std::memcpy(&ph, head.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_LOAD) {
      loads = true;
      if (uint64_t{ph.p_offset} + ph.p_filesz > file_size) return "truncated file (a loadable segment ends past its end)";
      if (ph.p_filesz > ph.p_memsz) return "malformed program header (segment larger in the file than in memory)";
    }
    if (ph.p_type == PT_INTERP) {
      if (ph.p_filesz < 2 || uint64_t{ph.p_offset} + ph.p_filesz > file_size) return "malformed program interpreter entry";
      if (uint64_t{ph.p_offset} + ph.p_filesz <= head.size()) {
        const char* s = reinterpret_cast<const char*>(head.data() + ph.p_offset);
        f.interpreter.assign(s, strnlen(s, ph.p_filesz));
      }
      f.dynamic = true;
    }
  }
  if (!loads) return "no loadable segments";
  if (facts != nullptr) *facts = f;
  return std::nullopt;
}

ElfFacts check_program(const std::string& path) {
  auto fail = [&](const std::string& why) { return LoadError(path + ": " + why); };
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) throw fail(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw fail("is a directory");
  if (!S_ISREG(st.st_mode)) throw fail("not a regular file");
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw fail(std::strerror(errno));
  std::vector<uint8_t> head(kHeadBytes);
  size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = pread(fd.get(), head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  ElfFacts facts;
  if (auto why = elf_problem(head, static_cast<uint64_t>(st.st_size), &facts)) throw fail(*why);
  if (!facts.dynamic && calls_pc_services(fd.get(), head))
    throw fail("built for the emulated PC (it calls the PC's BIOS and DOS services, never Linux); run it with --machine=pc");
  if (access(path.c_str(), X_OK) != 0) throw fail("not executable (" + std::string(std::strerror(errno)) + ")");
  if (facts.dynamic && !facts.interpreter.empty() && access(facts.interpreter.c_str(), X_OK) != 0)
    throw fail("its program interpreter " + facts.interpreter + " is missing (" + std::strerror(errno) +
               "); the 32-bit C library is not installed");
  return facts;
}

UniqueFd open_input(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) throw LoadError(path + ": cannot open the standard input file: " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) throw LoadError(path + ": cannot read the standard input file: " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw LoadError(path + ": cannot open the standard input file: " + std::strerror(EISDIR));
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    throw LoadError(path + ": cannot read the standard input file: " + std::strerror(errno));
  return fd;
}

}  // namespace kmx::common
