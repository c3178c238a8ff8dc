// The rules of core files that need no process: the words of a signal,
// the access of a fault, what a core keeps of each mapping, the cores
// that cannot be read, and a core written and read back.
#include <elf.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kormalix/backend.h"
#include "kormalix/backends/core/core_file.h"
#include "kormalix/backends/core/core_words.h"
#include "kormalix/backends/core/core_writer.h"
#include "support.h"

namespace {

using namespace kmx::core;

// Each case feeds signal_words a signal, the process id and the access, and compares the whole
// text. A sender equal to kSelf turns "sent by process N" into "raised by the program itself". An
// address of 0 still counts as one: with SEGV_MAPERR it is printed as 00000000, while the
// SI_KERNEL fault with the same zero field gets no address.
TEST(CoreWords, TheSignalThatMadeTheCore) {
  constexpr int32_t kSelf = 4242;
  const struct {
    const char* name;
    Signal s;
    // Three states: true adds "(write)", false adds "(read)", and nullopt leaves the suffix off
    // instead of guessing.
    std::optional<bool> write;
    std::string want;
  } cases[] = {
      {"a read of NULL", {SIGSEGV, SEGV_MAPERR, 0, 0, 0}, false, "SIGSEGV at 00000000 (read)"},
      {"a write to a read-only page", {SIGSEGV, SEGV_ACCERR, 0, 0x8049f00, 0}, true, "SIGSEGV at 08049F00 (write)"},
      {"an access that cannot be told", {SIGSEGV, SEGV_MAPERR, 0, 0x10, 0}, std::nullopt, "SIGSEGV at 00000010"},
      {"a bus error", {SIGBUS, BUS_ADRERR, 0, 0xf7000000, 0}, false, "SIGBUS at F7000000 (read)"},
      {"a general protection fault has no address", {SIGSEGV, SI_KERNEL, 0, 0, 0}, std::nullopt, "SIGSEGV"},
      {"abort()", {SIGABRT, SI_TKILL, 0, 0, kSelf}, std::nullopt, "SIGABRT raised by the program itself"},
      {"kill from another process", {SIGQUIT, SI_USER, 0, 0, 12}, std::nullopt, "SIGQUIT sent by process 12"},
      {"an invalid opcode", {SIGILL, ILL_ILLOPN, 0, 0x8049000, 0}, std::nullopt, "SIGILL"},
  };
  for (const auto& c : cases) EXPECT_EQ(signal_words(c.s, kSelf, c.write), c.want) << c.name;
}

TEST(CoreWords, AFaultIsAReadOrAWriteAsItsInstructionAccesses) {
  kmx::Registers regs;
  // The call's case depends on this value: a push of four bytes at ESP 0x1000 lands on 0xFFC, the
  // address that case gives as the fault's.
  regs.esp = 0x1000;
  const struct {
    const char* name;
    std::vector<uint8_t> code;
    uint32_t address;
    std::optional<bool> want;
  } cases[] = {
      {"mov edx,[eax]", {0x8B, 0x10}, 0, false},
      {"mov [eax],edx", {0x89, 0x10}, 0, true},
      {"mov dword [eax],7", {0xC7, 0x00, 0x07, 0x00, 0x00, 0x00}, 0, true},
      {"call: its push below ESP", {0xE8, 0x00, 0x00, 0x00, 0x00}, 0xFFC, true},
      {"int 80h: the kernel's accesses", {0xCD, 0x80}, 0, std::nullopt},
      {"no instruction", {0xFF, 0xFF}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> code = c.code;
    // An i386 instruction takes up to 15 bytes, so the short cases are filled out with NOPs. FF FF
    // stays undecodable whatever follows it, so the last case keeps its meaning.
    code.resize(16, 0x90);
    EXPECT_EQ(fault_is_write(code, regs, c.address), c.want) << c.name;
  }
}

// kept_size answers with a number of bytes: the whole mapping (0x5000 - 0x1000 = 0x4000 for the
// heap), one page of 0x1000 for program text that starts with its ELF header, or 0 for what is
// left out.
TEST(CoreWriter, KeepsWhatTheKernelsDefaultFilterKeeps) {
  const struct {
    const char* name;
    Mapping m;
    // Whether the mapping's memory starts with an ELF header. It is passed in beside the mapping,
    // so the rule can be tested with no memory to read.
    bool elf_header;
    uint32_t want;
  } cases[] = {
      {"the heap", {0x1000, 0x5000, "rw-p", 0, "[heap]"}, false, 0x4000},
      {"an anonymous mapping", {0x1000, 0x3000, "rw-p", 0, ""}, false, 0x2000},
      {"a file's written data", {0x1000, 0x3000, "rw-p", 0x2000, "/lib/libc.so.6"}, false, 0x2000},
      {"a program's text at its ELF header: the header page", {0x1000, 0x5000, "r-xp", 0, "/bin/prog"}, true, 0x1000},
      {"read-only text past the header: in the file", {0x5000, 0x9000, "r-xp", 0x4000, "/bin/prog"}, false, 0},
      {"read-only once relocated: its own pages", {0x9000, 0xA000, "r--p", 0x8000, "/bin/prog", true}, false, 0x1000},
      {"a read-only file that is no ELF file", {0x1000, 0x5000, "r--p", 0, "/usr/share/locale.bin"}, false, 0},
      {"the vDSO", {0x1000, 0x3000, "r-xp", 0, "[vdso]"}, true, 0x2000},
      {"[vvar] cannot be read", {0x1000, 0x5000, "r--p", 0, "[vvar]"}, false, 0},
      {"a guard page", {0x1000, 0x2000, "---p", 0, ""}, false, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(kept_size(c.m, c.elf_header), c.want) << c.name;
}

TEST(CoreFile, TheThreadShownIsTheFirstThatHadASignal) {
  const auto with = [](std::vector<int16_t> signals) {
    CoreImage c;
    // Only the signal differs between the threads, so nothing else can steer the choice. When no
    // thread has a signal, the expected index falls back to 0.
    for (const int16_t s : signals) c.threads.push_back({Prstatus{{}, s, 0, 0, 0, 0, {}, false}, {}, {}, {}});
    return c;
  };
  const struct {
    const char* name;
    CoreImage core;
    size_t want;
  } cases[] = {
      {"the signal's thread after another", with({0, SIGSEGV}), 1},
      {"the kernel's: every thread has it, the dumping one first", with({SIGSEGV, SIGSEGV}), 0},
      {"a core taken while it ran", with({0, 0}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(crashed_thread(c.core), c.want) << c.name;
}

// An ELF header of `cls` and `type` for `machine`, then program headers.
std::vector<uint8_t> elf_head(uint8_t cls, uint16_t type, uint16_t machine, const std::vector<Elf32_Phdr>& phdrs = {},
                              uint8_t data = ELFDATA2LSB) {
  Elf32_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = cls;
  eh.e_ident[EI_DATA] = data;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = type;
  eh.e_machine = machine;
  // The program headers follow the ELF header directly, so they start at byte 52 and take 32 bytes
  // each.
  eh.e_phoff = sizeof eh;
  eh.e_phentsize = sizeof(Elf32_Phdr);
  eh.e_phnum = static_cast<Elf32_Half>(phdrs.size());
  std::vector<uint8_t> out(sizeof eh + phdrs.size() * sizeof(Elf32_Phdr));
  std::memcpy(out.data(), &eh, sizeof eh);
  for (size_t i = 0; i < phdrs.size(); ++i) std::memcpy(out.data() + sizeof eh + i * sizeof(Elf32_Phdr), &phdrs[i], sizeof(Elf32_Phdr));
  // A 32-bit header alone is 52 bytes; it is filled with zeros to the 64 of a 64-bit one, so that
  // the 64-bit case is refused for its class and not for being short. With one program header the
  // size is already 84 and nothing is added.
  if (out.size() < sizeof(Elf64_Ehdr)) out.resize(sizeof(Elf64_Ehdr));
  return out;
}

Elf32_Phdr phdr(uint32_t type, uint32_t offset, uint32_t filesz) {
  Elf32_Phdr p{};
  p.p_type = type;
  p.p_offset = offset;
  p.p_filesz = filesz;
  p.p_memsz = filesz;
  return p;
}

// A refused core has no image and a problem text. Only a part of that text is compared, so the
// words around it may change freely.
TEST(CoreFile, CoresThatCannotBeReadAreToldWhy) {
  // It also sets the sizes in the cut memory case: the file ends after 52 + 32 = 84 bytes, while
  // its segment would end at 256 + 8192 = 8448.
  constexpr uint32_t kAfter = 256;  // where the fixtures' data begin, past their headers
  std::vector<uint8_t> garbage_notes = elf_head(ELFCLASS32, ET_CORE, EM_386, {phdr(PT_NOTE, kAfter, 16)});
  // Read as a note's header, these bytes give a name length of 0xEEEEEEEE, far beyond the 16 bytes
  // there are.
  garbage_notes.resize(kAfter + 16, 0xEE);
  // The 28 bytes are one whole note: 12 of header, 8 for "CORE" with its terminator and padding,
  // and 8 of data. They must change together with the note appended below.
  std::vector<uint8_t> no_thread = elf_head(ELFCLASS32, ET_CORE, EM_386, {phdr(PT_NOTE, kAfter, 28)});
  // The file is filled up to kAfter first, so that the appended note lands at the offset its
  // program header names.
  no_thread.resize(kAfter);
  append_note(no_thread, kNameCore, kNoteAuxv, std::vector<uint8_t>(8, 0));
  std::vector<uint8_t> cut_phdrs = elf_head(ELFCLASS32, ET_CORE, EM_386, {phdr(PT_NOTE, 0, 0), phdr(PT_LOAD, 0, 0)});
  // Two program headers need 64 bytes; 40 leave the second one cut after its first 8.
  cut_phdrs.resize(sizeof(Elf32_Ehdr) + 40);
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string want;
  } cases[] = {
      {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, "not a core file (not even an ELF file)"},
      {"an i386 program", elf_head(ELFCLASS32, ET_EXEC, EM_386), "not a core file (an ELF executable"},
      {"a 64-bit core", elf_head(ELFCLASS64, ET_CORE, EM_X86_64), "a core of a 64-bit program"},
      {"an ARM core", elf_head(ELFCLASS32, ET_CORE, EM_ARM), "a core of another architecture (ELF machine 40)"},
      {"a big-endian core", elf_head(ELFCLASS32, ET_CORE, EM_386, {}, ELFDATA2MSB), "big-endian"},
      {"no program headers", elf_head(ELFCLASS32, ET_CORE, EM_386), "damaged: it has no program headers"},
      {"its program headers cut", cut_phdrs, "truncated: its program headers are cut off"},
      {"its notes cut", elf_head(ELFCLASS32, ET_CORE, EM_386, {phdr(PT_NOTE, kAfter, 400)}), "truncated: its notes are cut off"},
      {"its memory cut", elf_head(ELFCLASS32, ET_CORE, EM_386, {phdr(PT_LOAD, kAfter, 8192)}), "truncated: it has 84 bytes of the 8448"},
      {"notes that do not parse", garbage_notes, "damaged: its notes do not parse"},
      {"no thread", no_thread, "no NT_PRSTATUS note"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse_core(c.bytes);
    EXPECT_FALSE(p.image) << c.name;
    EXPECT_NE(p.problem.find(c.want), std::string::npos) << c.name << ": " << p.problem;
  }
}

// A process of one page of stack and a program file's text that the core
// leaves out, written, then read back.
TEST(CoreFile, AWrittenCoreReadsBackFromTheCoreAndFromTheMappedFiles) {
  vxltest::TempDir dir;
  std::string text(2 * kPageSize, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  // The second page of the file is mapped at 0x08049000, so this mark is what a read at that
  // address must find.
  text.replace(kPageSize, 4, "TEXT");
  const auto program = dir.write("prog", text);
  std::vector<uint8_t> stack(kPageSize);
  // Each byte is the low byte of its offset, so the word at 0xBFFFF010 is 10 11 12 13, or
  // 0x13121110 in little-endian order.
  for (size_t i = 0; i < stack.size(); ++i) stack[i] = static_cast<uint8_t>(i);

  ProcessState s;
  s.process.pid = 77;
  s.process.fname = "prog";
  s.process.psargs = "prog --crash";
  ThreadState t;
  t.tid = 78;
  t.regs[kEip] = 0x08049000;
  t.regs[kEsp] = 0xBFFFF010;
  t.regs[kEax] = 0xDEADBEEF;
  // The thread with the signal comes first though its id is not the process id; the checks below
  // expect that order and the signal on it.
  s.threads = {t, ThreadState{77, {}, {}, {}, {}}};
  s.signal = Signal{SIGSEGV, SEGV_MAPERR, 0, 0x10, 0};
  s.maps = {{0x08048000, 0x0804A000, "r-xp", 0, program.string()}, {0xBFFFF000, 0xC0000000, "rw-p", 0, "[stack]"}};
  s.read = [&](uint32_t a, std::span<uint8_t> out) {
    // The lower bound is tested first because the subtraction is unsigned and would wrap for an
    // address below the stack.
    if (a >= 0xBFFFF000 && a - 0xBFFFF000 + out.size() <= kPageSize) {
      std::memcpy(out.data(), stack.data() + (a - 0xBFFFF000), out.size());
      return true;
    }
    return false;  // the text's first bytes are no ELF header: it is left to its file
  };
  const auto core = dir / "core";
  ASSERT_EQ(write_core(core.string(), s), "");
  // The two entries are the program file and the finished core.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2) << "a temporary file was left";

  // No program is named here, so the path checked below has to come from the core itself.
  CoreFile f(core.string(), "");
  const CoreImage& c = f.image();
  ASSERT_EQ(c.threads.size(), 2u);
  EXPECT_EQ(c.threads[0].status.pid, 78);
  EXPECT_EQ(c.threads[0].status.cursig, SIGSEGV);
  EXPECT_EQ(c.threads[0].status.regs, t.regs);
  EXPECT_EQ(crashed_thread(c), 0u);
  ASSERT_TRUE(c.signal && c.process);
  EXPECT_EQ(*c.signal, *s.signal);
  EXPECT_EQ(c.process->psargs, "prog --crash");
  EXPECT_EQ(f.program(), program.string());
  ASSERT_EQ(c.segments.size(), 2u);
  // The text keeps its segment although none of its bytes are stored, so the core still describes
  // that range.
  EXPECT_EQ(c.segments[0].filesz, 0u);
  EXPECT_EQ(c.segments[1].filesz, kPageSize);

  uint8_t word[4];
  EXPECT_TRUE(f.read(0x08049000, word, 0xFF));
  EXPECT_EQ(std::string(word, word + 4), "TEXT");  // from the program's file
  EXPECT_EQ(f.read32(0xBFFFF010), 0x13121110u);    // from the core
  uint8_t across[8];
  // The read starts at 0x08049FFC, so four bytes lie inside the mapping and four past it. It
  // reports failure, yet the first four are delivered and the rest hold the fill value 0xFF.
  EXPECT_FALSE(f.read(0x0804A000 - 4, across, 0xFF)) << "past the text's mapping nothing can be read";
  EXPECT_EQ(across[0], static_cast<uint8_t>(text[2 * kPageSize - 4]));
  EXPECT_EQ(across[4], 0xFF);

  // A core cannot be written where its folder is missing; nothing is left.
  EXPECT_NE(write_core((dir / "none" / "core").string(), s).find("cannot write the core"), std::string::npos);
}

}  // namespace
