// The checks of a Linux program as tables: the ELF checks, the mapping of
// signals to exception vectors, the memory map and the terminal's views.
#include <elf.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kormalix/backend.h"
#include "kormalix/backends/common/elf_check.h"
#include "kormalix/backends/common/memory_map.h"
#include "kormalix/backends/common/stop_reason.h"
#include "kormalix/backends/common/terminal.h"
#include "support.h"

namespace {

using namespace kmx::common;

// A well-formed i386 executable's header with one loadable segment and an
// interpreter entry, 256 bytes in all.
std::vector<uint8_t> good_elf(const char* interp = nullptr) {
  // The layout is fixed: the ELF header fills bytes 0 to 51, the PT_LOAD entry 52 to 83, the
  // optional PT_INTERP entry 84 to 115, and the interpreter path starts at 160. The path and its
  // NUL must fit in the 96 bytes from there to the end.
  std::vector<uint8_t> f(256, 0);
  Elf32_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS32;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = EM_386;
  eh.e_version = EV_CURRENT;
  eh.e_entry = 0x08049000;
  eh.e_phoff = sizeof eh;
  eh.e_ehsize = sizeof eh;
  eh.e_phentsize = sizeof(Elf32_Phdr);
  eh.e_phnum = interp != nullptr ? 2 : 1;
  std::memcpy(f.data(), &eh, sizeof eh);
  Elf32_Phdr load{};
  load.p_type = PT_LOAD;
  // The segment starts at offset 0 and covers the whole file, so it ends exactly at the last byte
  // and any larger p_filesz runs past the end. p_memsz may be larger than p_filesz. p_flags stays
  // 0, so a test that wants code must set the flags itself.
  load.p_filesz = 256;
  load.p_memsz = 4096;
  std::memcpy(f.data() + sizeof eh, &load, sizeof load);
  if (interp != nullptr) {
    Elf32_Phdr ip{};
    ip.p_type = PT_INTERP;
    ip.p_offset = 160;
    // The size counts the closing NUL, so the path "" still gives an entry of one byte. That is
    // the "empty interpreter path" case, which is not the same as having no entry at all.
    ip.p_filesz = static_cast<uint32_t>(std::strlen(interp) + 1);
    std::memcpy(f.data() + sizeof eh + sizeof load, &ip, sizeof ip);
    std::memcpy(f.data() + 160, interp, std::strlen(interp) + 1);
  }
  return f;
}

// Overwrites sizeof(T) bytes at a byte offset, which must lie wholly inside f. Callers spell out T
// because it sets the width: ET_DYN is a plain int, and writing it as four bytes at e_type would
// also wipe e_machine, the field right behind it.
template <typename T>
void put(std::vector<uint8_t>& f, size_t at, T v) {
  std::memcpy(f.data() + at, &v, sizeof v);
}

// One way to damage a good file. The spoiler gets the vector itself, so it may patch bytes,
// shorten the file or replace it altogether.
struct ElfCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> spoil;
  const char* reason;  // part of the message; nullptr: accepted
};

// Each row starts from a file that is accepted and changes as little as it can, so the message
// must come from that one fault. Rows are matched by a part of the message, which leaves the rest
// of its wording free.
TEST(NativeElf, HeadersAreJudgedByTheirFaults) {
  // Some of the numbers: a table at offset 250 with one 32-byte entry would end at 282, past the
  // 256 bytes of the file; an entry size of 40 is not the 32 of Elf32_Phdr; and p_filesz of the
  // first entry lies at 52 + 16 = 68, where 9999 replaces 256.
  const ElfCase cases[] = {
      {"good", [](auto&) {}, nullptr},
      {"position independent", [](auto& f) { put<uint16_t>(f, offsetof(Elf32_Ehdr, e_type), ET_DYN); }, nullptr},
      {"text", [](auto& f) { std::memcpy(f.data(), "#!/bin", 6); }, "not an ELF executable"},
      {"64-bit", [](auto& f) { f[EI_CLASS] = ELFCLASS64; put<uint16_t>(f, offsetof(Elf64_Ehdr, e_machine), EM_X86_64); },
       "a 64-bit ELF file (x86-64)"},
      {"ARM", [](auto& f) { put<uint16_t>(f, offsetof(Elf32_Ehdr, e_machine), EM_ARM); }, "another architecture (ARM)"},
      {"big-endian", [](auto& f) { f[EI_DATA] = ELFDATA2MSB; }, "big-endian"},
      {"bad class", [](auto& f) { f[EI_CLASS] = 7; }, "malformed ELF header"},
      {"object file", [](auto& f) { put<uint16_t>(f, offsetof(Elf32_Ehdr, e_type), ET_REL); }, "relocatable object"},
      {"core dump", [](auto& f) { put<uint16_t>(f, offsetof(Elf32_Ehdr, e_type), ET_CORE); }, "core dump"},
      {"no program headers", [](auto& f) { put<uint16_t>(f, offsetof(Elf32_Ehdr, e_phnum), 0); }, "no program headers"},
      {"odd program header size", [](auto& f) { put<uint16_t>(f, offsetof(Elf32_Ehdr, e_phentsize), 40); },
       "program header size 40"},
      {"program headers past the end", [](auto& f) { put<uint32_t>(f, offsetof(Elf32_Ehdr, e_phoff), 250); },
       "truncated or malformed program headers"},
      {"segment past the end", [](auto& f) { put<uint32_t>(f, sizeof(Elf32_Ehdr) + offsetof(Elf32_Phdr, p_filesz), 9999); },
       "truncated file"},
      {"truncated header", [](auto& f) { f.resize(30); }, "truncated ELF header"},
      {"four bytes", [](auto& f) { f.resize(4); }, "truncated ELF header"},
      {"empty", [](auto& f) { f.clear(); }, "empty file"},
      {"empty interpreter path", [](auto& f) { f = good_elf(""); }, "malformed program interpreter entry"},
  };
  for (const ElfCase& c : cases) {
    // A fresh copy for each row, since the spoilers change it in place and may even empty it.
    std::vector<uint8_t> f = good_elf();
    c.spoil(f);
    // The size is taken after the damage, so a file cut to 30 bytes is also judged as one of 30
    // bytes.
    const auto why = elf_problem(f, f.size());
    if (c.reason == nullptr) {
      EXPECT_FALSE(why.has_value()) << c.name << ": " << why.value_or("");
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences why. A failure here leaves
      // the whole test, and the later rows are not run.
      ASSERT_TRUE(why.has_value()) << c.name;
      EXPECT_NE(why->find(c.reason), std::string::npos) << c.name << ": " << *why;
    }
  }
}

// Checks files on disk, where the path, its mode and the interpreter count as well as the bytes.
// check_program reports a refusal by throwing LoadError, and the message has to begin with the
// path.
TEST(NativeElf, ProgramFilesNameThemselvesAndTheReason) {
  vxltest::TempDir dir;
  // Writes the bytes below the temporary directory and returns the full path. The mode is set by a
  // separate chmod, which the umask does not touch, so 0755 and 0644 are exactly what the check
  // sees.
  auto write_bin = [&](const std::string& name, const std::vector<uint8_t>& bytes, mode_t mode) {
    const auto p = dir.write(name, std::string(bytes.begin(), bytes.end()));
    chmod(p.c_str(), mode);
    return p.string();
  };
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {(dir / "missing").string(), "No such file or directory"},
      {dir.path().string(), "is a directory"},
      {write_bin("noexec", good_elf(), 0644), "not executable"},
      {write_bin("nointerp", good_elf("/nonexistent/ld.so.2"), 0755), "program interpreter /nonexistent/ld.so.2 is missing"},
      {write_bin("script", {'e', 'c', 'h', 'o'}, 0755), "not an ELF executable"},
  };
  for (const Case& c : cases) {
    try {
      check_program(c.path);
      // Reached only when check_program returned normally; without it a wrongly accepted file
      // would pass unnoticed.
      ADD_FAILURE() << c.path << " was accepted";
    } catch (const kmx::LoadError& e) {
      const std::string m = e.what();
      // rfind with position 0 can match only at the very start, so this asks for a message that
      // begins with the path, a colon and a space.
      EXPECT_EQ(m.rfind(c.path + ": ", 0), 0u) << m;
      EXPECT_NE(m.find(c.reason), std::string::npos) << m;
    }
  }
  // This file has no PT_INTERP entry, and the result is expected to say that it is not dynamic.
  EXPECT_FALSE(check_program(write_bin("ok", good_elf(), 0755)).dynamic);
  // Code that calls the PC's video BIOS and never Linux is a target of the
  // emulated PC; the same code with one system call is a Linux program.
  const auto with_code = [](std::vector<uint8_t> code) {
    // The code goes to offset 200, behind the headers, which leaves room for 56 bytes. The longest
    // code used here has nine.
    std::vector<uint8_t> f = good_elf();
    Elf32_Phdr load;
    std::memcpy(&load, f.data() + sizeof(Elf32_Ehdr), sizeof load);
    // good_elf leaves the flags at 0. Read and execute are set here so that the segment, and with
    // it the bytes at 200, is marked as code.
    load.p_flags = PF_R | PF_X;
    std::memcpy(f.data() + sizeof(Elf32_Ehdr), &load, sizeof load);
    std::copy(code.begin(), code.end(), f.begin() + 200);
    return f;
  };
  try {
    check_program(write_bin("pc", with_code({0xB4, 0x00, 0xCD, 0x10}), 0755));
    ADD_FAILURE() << "a PC target was accepted";
  } catch (const kmx::LoadError& e) {
    EXPECT_NE(std::string(e.what()).find("built for the emulated PC"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("run it with --machine=pc"), std::string::npos) << e.what();
  }
  EXPECT_NO_THROW(check_program(write_bin("linux", with_code({0xCD, 0x10, 0xB8, 1, 0, 0, 0, 0xCD, 0x80}), 0755)));
}

// A signal number alone does not name the exception: SIGSEGV stands for vectors 4, 5, 13 and 14 in
// this table. The signal's code narrows it down, and where the kernel gives only SI_KERNEL, the
// bytes at EIP or just before it decide.
TEST(NativeStops, SignalsBecomeTheVectorTheProcessorRaised) {
  const std::vector<uint8_t> none;
  // BOUND faults with EIP still on the instruction, so its opcode 62 is looked for at EIP. The
  // second form has the operand-size prefix 66 in front, which must be skipped to find the same
  // opcode.
  const std::vector<uint8_t> bound = {0x62, 0x05, 0, 0, 0, 0};
  const std::vector<uint8_t> bound16 = {0x66, 0x62, 0x05, 0, 0, 0, 0};
  const std::vector<uint8_t> unreadable = {0xFF, 0xFF, 0xFF, 0xFF};
  const std::vector<uint8_t> push = {0x50};
  // The two moves differ only in the register field of the second byte: D0 names SS and D8 names
  // DS. That field alone separates vector 12, the stack fault, from vector 11, segment not
  // present.
  const std::vector<uint8_t> mov_ss = {0x8E, 0xD0};
  const std::vector<uint8_t> mov_ds = {0x8E, 0xD8};
  // INTO and INT 4 leave EIP behind themselves, so they are recognised by the bytes that end at
  // EIP, with the nearest byte last. Here the last byte is CE; in after_int4 the last two are CD
  // 04.
  const std::vector<uint8_t> after_into = {0x04, 0xCE};
  const std::vector<uint8_t> after_int4 = {0xCD, 0x04};
  const std::vector<uint8_t> after_nop = {0x90, 0x90};
  // The rows refer to the vectors above instead of copying them. The last column is either a
  // processor vector or kSignalStopBase plus the signal number: SIGTRAP with SI_KERNEL gives 3,
  // while the same signal sent with SI_USER gives the base plus 5.
  struct Case {
    const char* name;
    int signo, code;
    const std::vector<uint8_t>& at;
    const std::vector<uint8_t>& before;
    uint32_t vector;
  } cases[] = {
      {"divide", SIGFPE, FPE_INTDIV, none, none, 0},
      {"x87 zero divide", SIGFPE, FPE_FLTDIV, none, none, 16},
      {"x87 invalid", SIGFPE, FPE_FLTINV, none, none, 16},
      {"int3", SIGTRAP, SI_KERNEL, none, none, 3},
      {"trap flag", SIGTRAP, TRAP_TRACE, none, none, 1},
      {"page fault", SIGSEGV, SEGV_MAPERR, none, none, 14},
      {"write to read-only", SIGSEGV, SEGV_ACCERR, none, none, 14},
      {"into", SIGSEGV, SI_KERNEL, none, after_into, 4},
      {"int 4", SIGSEGV, SI_KERNEL, none, after_int4, 4},
      {"bound", SIGSEGV, SI_KERNEL, bound, after_nop, 5},
      {"bound behind 66h", SIGSEGV, SI_KERNEL, bound16, after_nop, 5},
      {"general protection", SIGSEGV, SI_KERNEL, none, after_nop, 13},
      {"invalid opcode", SIGILL, ILL_ILLOPN, none, none, 6},
      {"privileged opcode", SIGILL, ILL_PRVOPC, none, none, 6},
      {"alignment", SIGBUS, BUS_ADRALN, none, none, 17},
      {"past a file's end", SIGBUS, BUS_ADRERR, none, none, 14},
      {"stack segment", SIGBUS, SI_KERNEL, push, none, 12},
      {"mov ss", SIGBUS, SI_KERNEL, mov_ss, none, 12},
      {"segment not present", SIGBUS, SI_KERNEL, mov_ds, none, 11},
      {"segment fault at unreadable code", SIGBUS, SI_KERNEL, unreadable, none, 11},
      {"ICEBP", SIGTRAP, TRAP_BRKPT, none, none, 1},
      {"kill -TRAP", SIGTRAP, SI_USER, none, none, kSignalStopBase + SIGTRAP},
      {"sigqueue TRAP", SIGTRAP, SI_QUEUE, none, none, kSignalStopBase + SIGTRAP},
      {"kill -SEGV", SIGSEGV, SI_USER, none, none, kSignalStopBase + SIGSEGV},
      {"tgkill -FPE", SIGFPE, SI_TKILL, none, none, kSignalStopBase + SIGFPE},
      {"abort", SIGABRT, SI_TKILL, none, none, kSignalStopBase + SIGABRT},
      {"broken pipe", SIGPIPE, SI_KERNEL, none, none, kSignalStopBase + SIGPIPE},
  };
  for (const Case& c : cases) {
    SignalFacts f;
    f.signo = c.signo;
    f.code = c.code;
    f.at_eip = c.at;
    f.before_eip = c.before;
    // At unreadable code the expected answer for a segment fault is 11, so 12 is given only when
    // the bytes at EIP show an instruction that uses the stack or loads SS.
    EXPECT_EQ(stop_for_signal(f), c.vector) << c.name;
  }
}

// Which SIGTRAP stops end a single step, and which stops will restart the
// system call they interrupted (so that the step is no quick one).
TEST(NativeStops, StepEndsAndRestartedSystemCalls) {
  // All rows are about SIGTRAP and differ only in the code that came with it. In the third row
  // that code is the signal number itself, and this too ends a step.
  struct Trap {
    const char* name;
    int code;
    bool ends;
  } traps[] = {
      {"trap flag", TRAP_TRACE, true},
      {"after a system call", TRAP_BRKPT, true},
      {"into a signal handler", SIGTRAP, true},
      {"INT3", SI_KERNEL, false},
      {"kill", SI_USER, false},
      {"tgkill", SI_TKILL, false},
      {"sigqueue", SI_QUEUE, false},
  };
  for (const Trap& t : traps) EXPECT_EQ(ends_step(t.code), t.ends) << t.name;
  // Read as signed numbers, the values in EAX are -512, -513, -514 and -516, the kernel's internal
  // restart codes, then -4 for EINTR, which is a finished call. The original EAX holds the system
  // call's number, or -1 outside a call.
  struct Restart {
    const char* name;
    int64_t orig_eax;
    uint32_t eax;
    bool restarts;
  } restarts[] = {
      {"read, ERESTARTSYS", 3, 0xFFFFFE00u, true},
      {"ERESTARTNOINTR", 3, 0xFFFFFDFFu, true},
      {"ERESTARTNOHAND", 3, 0xFFFFFDFEu, true},
      {"nanosleep, ERESTART_RESTARTBLOCK", 162, 0xFFFFFDFCu, true},
      {"outside a system call", -1, 0xFFFFFE00u, false},
      {"a call that returned EINTR", 3, 0xFFFFFFFCu, false},
      {"a call that returned a count", 3, 6, false},
  };
  // Both registers are needed: FFFFFE00 means a restart when the original EAX is 3, but with -1 it
  // is just a value the program happens to have in EAX.
  for (const Restart& r : restarts) EXPECT_EQ(restarts_system_call(r.orig_eax, r.eax), r.restarts) << r.name;
}

// Tests the choice made from the signal number alone, with no look at who sent it. Timer signals
// have an action of their own, apart from Pass, and SIGTSTP is expected to be discarded, not
// passed on.
TEST(NativeStops, OnlySignalsAboutTheSurroundingsPassWithoutAStop) {
  EXPECT_EQ(action_for_signal(SIGALRM), SignalAction::Timer);
  EXPECT_EQ(action_for_signal(SIGPROF), SignalAction::Timer);
  EXPECT_EQ(action_for_signal(SIGCHLD), SignalAction::Pass);
  EXPECT_EQ(action_for_signal(SIGWINCH), SignalAction::Pass);
  EXPECT_EQ(action_for_signal(SIGTSTP), SignalAction::Discard);
  for (int s : {SIGSEGV, SIGFPE, SIGILL, SIGBUS, SIGTRAP, SIGABRT, SIGUSR1, SIGPIPE, SIGTERM, SIGINT})
    EXPECT_EQ(action_for_signal(s), SignalAction::Stop) << s;
}

// Another thread's faults and abort() stop the session; what is sent to it
// by a process or a thread goes on to the program.
TEST(NativeStops, AnotherThreadStopsTheSessionForItsOwnFaultsOnly) {
  // The code decides for the fault signals: SIGSEGV counts with SEGV_MAPERR or SI_KERNEL but not
  // with SI_USER or SI_TKILL. SIGABRT is the exception, since abort() itself sends it with
  // SI_TKILL. SIGPIPE from the kernel does not stop the session either, so SI_KERNEL alone is not
  // enough.
  const struct {
    int signo, code;
    bool stops;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, true}, {SIGSEGV, SI_KERNEL, true}, {SIGBUS, BUS_ADRERR, true},  {SIGILL, ILL_ILLOPN, true},
      {SIGFPE, FPE_INTDIV, true},   {SIGSYS, 1, true},          {SIGABRT, SI_TKILL, true},    {SIGSEGV, SI_USER, false},
      {SIGSEGV, SI_TKILL, false},   {SIGUSR1, SI_TKILL, false}, {SIGTERM, SI_USER, false},    {SIGRTMIN, SI_TKILL, false},
      {SIGCHLD, CLD_EXITED, false}, {SIGPIPE, SI_KERNEL, false},
  };
  for (const auto& c : cases) EXPECT_EQ(stops_at_other_thread(c.signo, c.code), c.stops) << c.signo << " code " << c.code;
}

// Of the seven lines five are kept: the range above 4 GiB does not fit a 32-bit address, and the
// last line is no mapping. The end address of a range is the first byte behind it.
const char kMaps[] =
    "08048000-08049000 r--p 00000000 08:01 12 /tmp/raw\n"
    "08049000-0804a000 r-xp 00001000 08:01 12 /tmp/raw\n"
    "0804c000-0806d000 rw-p 00000000 00:00 0                                  [heap]\n"
    "f7ff8000-f7ffc000 r--p 00000000 00:00 0                                  [vvar]\n"
    "fffdd000-ffffe000 rw-p 00000000 00:00 0                                  [stack]\n"
    "7fff0000000-7fff0001000 r--p 00000000 00:00 0 beyond 4 GiB\n"
    "garbage\n";

TEST(NativeMemoryMap, MapsHeapAndView) {
  const std::vector<Region> r = parse_maps(kMaps);
  // ASSERT, because the lines below index up to r[3].
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[1].start, 0x08049000u);
  EXPECT_EQ(r[1].access, "r-xp");
  EXPECT_EQ(r[1].name, "/tmp/raw");
  EXPECT_EQ(r[2].name, "[heap]");

  // The current break is the end of [heap], 0806D000, and the top is the start of the next mapping
  // above it, here [vvar] at F7FF8000.
  const HeapFacts h = heap_facts(r, 0x0804C000, 0xFFFFE000);
  EXPECT_EQ(h.base, 0x0804C000u);
  EXPECT_EQ(h.cur, 0x0806D000u);
  EXPECT_EQ(h.top, 0xF7FF8000u);
  // Nothing allocated yet: no [heap], the break is where it started.
  const std::vector<Region> no_heap = {r[0], r[1], r[3]};
  const HeapFacts h0 = heap_facts(no_heap, 0x0804C000, 0xFFFFE000);
  EXPECT_EQ(h0.cur, 0x0804C000u);
  EXPECT_EQ(h0.top, 0xF7FF8000u);
  // A mapping that starts right at the break: no room to grow.
  std::vector<Region> against = r;
  // The new region is appended behind [stack], out of address order, so the nearest mapping has to
  // be found by comparing addresses. It starts where [heap] ends, which makes cur and top equal.
  against.push_back({0x0806D000, 0x08070000, "rw-p", ""});
  const HeapFacts hf = heap_facts(against, 0x0804C000, 0xFFFFE000);
  EXPECT_EQ(hf.cur, 0x0806D000u);
  EXPECT_EQ(hf.top, 0x0806D000u);

  // The program's name may itself hold blanks and parentheses, so fields can be counted only from
  // the last closing one. The S behind it is field 3 and the number n is field n + 3; 43 is thus
  // field 46, and the start of the break is field 47: 134529024, or 0804C000h.
  EXPECT_EQ(parse_start_brk("12 (a (b) c) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 "
                            "32 33 34 35 36 37 38 39 40 41 42 43 134529024 45 46 47"),
            134529024u);

  // Four rows for five regions: one goes to the heading and one to the closing note, so two
  // regions are shown and the note says "and 3 more".
  const int rows = 4;
  const std::vector<Cell> v = map_view(r, rows, 77, 0x08049010, 0xFFFFD000);
  // The cells lie row after row, kCols to each. The blanks at the end are kept, as the columns are
  // compared by position.
  auto row = [&](int y) {
    std::string s;
    for (int x = 0; x < Terminal::kCols; ++x) s += static_cast<char>(v[static_cast<size_t>(y) * Terminal::kCols + x].ch);
    return s;
  };
  EXPECT_NE(row(0).find("Memory map of process 77"), std::string::npos);
  // Each word of the header stands over its column (the size over its end).
  const std::string head = row(0), first = row(2);
  EXPECT_EQ(head.find("start"), first.find("08049000")) << head << "\n" << first;
  EXPECT_EQ(head.find("end"), first.find("08049FFF")) << head << "\n" << first;
  EXPECT_EQ(head.find("access"), first.find("r-xp")) << head << "\n" << first;
  // Sizes are aligned to the right, so the ends are compared: the start of "size" plus its 4
  // letters must equal the start of "4K" plus its 2.
  EXPECT_EQ(head.find("size") + 4, first.find("4K") + 2) << head << "\n" << first;
  EXPECT_EQ(head.find("mapping"), first.find("/tmp/raw")) << head << "\n" << first;
  EXPECT_NE(row(2).find("EIP 08049000-08049FFF r-xp       4K  /tmp/raw"), std::string::npos) << row(2);
  // The row that holds EIP is highlighted, white on blue (1F), while the row above it keeps the
  // ordinary 07. The end is shown as the last byte of the mapping, 08049FFF, not as 0804A000.
  EXPECT_EQ(v[2 * Terminal::kCols].attr, 0x1F);
  EXPECT_EQ(v[1 * Terminal::kCols].attr, 0x07);
  EXPECT_NE(row(3).find("and 3 more"), std::string::npos) << row(3);
}

// A place to run to must be code: in an executable mapping. One in no
// mapping has its own error.
TEST(NativeMemoryMap, OnlyExecutableMemoryIsCode) {
  const std::vector<Region> r = parse_maps(kMaps);
  // The addresses sit on the edges of the mappings: 08048FFF is the last byte of a read-only one
  // and 08049000 the first of the executable one. 0804A000, its exclusive end, already belongs to
  // no mapping and gives an empty reason here.
  const struct {
    uint32_t address;
    std::string why;
  } cases[] = {
      {0x08048000, "the segment is r--"}, {0x08048FFF, "the segment is r--"}, {0x08049000, ""}, {0x08049FFF, ""},
      {0x0804A000, ""},  // between mappings
      {0x0804C010, "the segment is rw-"}, {0xF7FF8000, "the segment is r--"}, {0xFFFFD000, "the segment is rw-"},
  };
  for (const auto& c : cases) EXPECT_EQ(not_code_because(r, c.address), c.why) << std::hex << c.address;
}

// The head of view 2: the fault line says "stack guard page" only for an
// address in the gap below the stack, outside every mapping.
TEST(NativeMemoryMap, WhereHeadNamesTheFaultAndTheStackGuard) {
  const std::vector<Region> r = parse_maps(kMaps);  // [stack] from FFFDD000
  // The gap runs from FFEDD000 up to the stack's start at FFFDD000, which is 100000h bytes or 1
  // MiB. FFEDD000 still counts, and FFEDCFFF, one byte lower, does not.
  const struct {
    std::optional<uint32_t> fault;
    const char* line;  // the third line, or nullptr: no fault line
    bool guard;
  } cases[] = {
      {std::nullopt, nullptr, false},
      {0xFFFDCFFC, " Page fault at FFFDCFFC", true},   // just below the stack
      {0xFFEDD000, " Page fault at FFEDD000", true},   // at the end of the gap
      {0xFFEDCFFF, " Page fault at FFEDCFFF", false},  // beyond it
      {0x00000000, " Page fault at 00000000", false},  // a null pointer
      {0xFFFDD010, " Page fault at FFFDD010", false},  // inside the stack: a write to no access
  };
  for (const auto& c : cases) {
    WhereFacts f;
    f.eip = 0x08049010;
    f.esp = 0xFFFDD100;
    f.fault = c.fault;
    // The second frame has neither a name nor a source line, so its line must show a question
    // mark.
    f.frames = {{0x08049010, "main+0x10", "prog.c:7"}, {0xF7DAD2D5, "", ""}};
    const std::vector<std::string> lines = where_lines(f, r);
    // Without a fault there are five lines: EIP, ESP, the heading and two frames. ASSERT guards
    // the indexing below.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], " EIP 08049010  main+0x10  at prog.c:7");
    EXPECT_NE(lines[1].find("ESP FFFDD100  in FFFDD000-FFFFDFFF rw-p [stack]"), std::string::npos) << lines[1];
    if (c.line == nullptr) {
      // With no fault the heading moves up to the third line, and the checks of the fault line do
      // not apply.
      EXPECT_EQ(lines[2], " Backtrace");
      continue;
    }
    EXPECT_EQ(lines[2].starts_with(c.line), true) << lines[2];
    EXPECT_EQ(lines[2].find("stack guard page") != std::string::npos, c.guard) << lines[2];
    EXPECT_NE(lines.back().find("#1  F7DAD2D5  ?"), std::string::npos) << lines.back();
  }
}

// Reads one row as text and cuts the blanks at its end, so a row never written compares equal to
// "". The cells hold code page 437 bytes, which is why the expected strings contain values such as
// 82h.
std::string text_row(const std::vector<Cell>& cells, int y) {
  std::string s;
  for (int x = 0; x < Terminal::kCols; ++x) s += static_cast<char>(cells[static_cast<size_t>(y) * Terminal::kCols + x].ch);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The log is what a reader would have seen as lines: colours and titles vanish, and a carriage
// return lets later text overwrite the line. For "a", tab, "b", backspace, "c", the tab goes to
// column 8 and the c replaces the b there, so seven blanks stand between a and c.
TEST(NativeTerminal, LogKeepsPlainLinesThroughEscapesAndClears) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> last;  // the last lines, oldest first
  } cases[] = {
      {"lines", "one\r\ntwo\r\n", {"one", "two"}},
      {"partial line", "one\r\ntw", {"one", "tw"}},
      {"colours and clear", "\x1b[31mred\x1b[0m\r\n\x1b[2J\x1b[Hafter\r\n", {"red", "after"}},
      {"title string", "\x1b]0;title\x07shown\r\n", {"shown"}},
      {"progress", "10%\r50%\r99%\r\n", {"99%"}},
      {"tab and backspace", "a\tb\bc\r\n", {"a       c"}},
      {"utf-8", "caf\xc3\xa9 \xe2\x94\x80\r\n", {"caf\x82 \xc4"}},  // é and ─ in code page 437
      {"wrap", std::string(85, 'x') + "\r\n", {std::string(80, 'x'), "xxxxx"}},
      // @ is the lowest final byte (insert character): what follows is text.
      {"final byte @", "\x1b[@X\r\n\x1b[2@Y\r\n", {"X", "Y"}},
  };
  for (const Case& c : cases) {
    // A new terminal for each row, since the cursor, the colours and the log carry over from one
    // feed to the next.
    Terminal t(false);
    t.feed(c.output);
    const int rows = 5;
    const std::vector<Cell> v = t.last_lines(rows);
    for (size_t i = 0; i < c.last.size(); ++i) EXPECT_EQ(text_row(v, static_cast<int>(i)), c.last[i]) << c.name;
    // The row behind the expected ones must be blank, which catches extra lines such as a title
    // printed as text.
    EXPECT_EQ(text_row(v, static_cast<int>(c.last.size())), "") << c.name;
  }
}

TEST(NativeTerminal, LogShowsTheLastLinesWhenThereAreMore) {
  Terminal t(false);
  for (int i = 0; i < 70; ++i) t.feed("line " + std::to_string(i) + "\r\n");
  const std::vector<Cell> v = t.last_lines(50);
  EXPECT_EQ(text_row(v, 0), "line 20");
  EXPECT_EQ(text_row(v, 49), "line 69");
}

TEST(NativeTerminal, ScreenKeepsPositionsAndColours) {
  Terminal t(false);
  t.feed("plain\r\n\x1b[5;10H\x1b[1;33;44mhi\x1b[0m\x1b[7mrev\x1b[0m");
  const std::vector<Cell> v = t.screen(50);
  EXPECT_EQ(text_row(v, 0), "plain");
  EXPECT_EQ(v[0].attr, 0x07);
  // Cursor positions in escape sequences count from 1, so row 5, column 10 is index 4 and 9 here.
  const size_t at = 4 * Terminal::kCols + 9;
  EXPECT_EQ(v[at].ch, 'h');
  EXPECT_EQ(v[at].attr, 0x1E);      // bold yellow on blue: PC yellow (14) on blue (1)
  EXPECT_EQ(v[at + 2].ch, 'r');
  EXPECT_EQ(v[at + 2].attr, 0x70);  // reverse
  // Insert character (CSI @) moves the rest of the line right; the X after
  // it is written.
  t.feed("\x1b[10;1HAB\r\x1b[@X");
  // AB is written, the return goes back to column 0, the insertion moves AB one place right and X
  // fills the gap.
  EXPECT_EQ(text_row(t.screen(50), 9), "XAB");
  // A clear leaves the screen blank but the log keeps the line.
  t.feed("\x1b[2J");
  EXPECT_EQ(text_row(t.screen(50), 0), "");
  EXPECT_EQ(text_row(t.last_lines(50), 0), "plain");
}

}  // namespace
