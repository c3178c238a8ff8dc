// Writing a core file of a live i386 process, as the kernel writes one
// (gdb's gcore): NT_PRSTATUS, NT_PRFPREG, NT_PRXFPREG and NT_386_TLS per thread,
// NT_PRPSINFO, NT_SIGINFO, NT_AUXV and NT_FILE, and a PT_LOAD per mapping.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kormalix/backends/core/core_format.h"

namespace kmx::core {

struct ThreadState {
  int32_t tid = 0;
  Gregset regs{};
  std::vector<uint8_t> fpregs;   // FSAVE's 108 bytes, or empty
  std::vector<uint8_t> fpxregs;  // FXSAVE's 512 bytes, or empty
  std::vector<uint8_t> tls;      // its TLS descriptors (struct user_desc each), or empty
};

struct Mapping {
  uint32_t start = 0, end = 0;
  std::string access;  // "r-xp"
  uint64_t offset = 0;
  std::string name;      // a file's path, [heap], [stack], [vdso]...; may be empty
  bool written = false;  // it has private pages of its own (the relocated GOT of a read-only segment)
};

struct ProcessState {
  Prpsinfo process;
  // The first is the thread the core is of: its signal, if any, is `signal`.
  std::vector<ThreadState> threads;
  std::optional<Signal> signal;
  std::vector<Mapping> maps;
  std::vector<uint8_t> auxv;
  // Reads the process's memory; false when it cannot be read.
  std::function<bool(uint32_t, std::span<uint8_t>)> read;
};

// How much of a mapping a core keeps, as the kernel's default
// coredump_filter (0x33) has it: all of an anonymous, writable or written
// one (and of the vDSO), the first page of a file mapped from its ELF header
// (`elf_header`: its first bytes are one), none of other read-only file
// mappings (their bytes are in the file) nor of unreadable or [vvar].
uint32_t kept_size(const Mapping& m, bool elf_header);

// Writes the core of `s` to `path` (through a temporary file beside it,
// renamed at the end: never half a file). Empty when done, else why not.
std::string write_core(const std::string& path, const ProcessState& s);

// The state of process `pid`, stopped under ptrace by the caller (its
// tracer): its threads' registers (those of its threads that are stopped
// too), its mappings from /proc, its memory through /proc/PID/mem.
// `thread` (0: the process's first) is the thread the core is of, stopped
// with `signal`, which the tracer holds for it (0: none; no siginfo then).
// Throws LoadError when that thread or the process cannot be read.
ProcessState process_state(pid_t pid, int signal, pid_t thread = 0);

}  // namespace kmx::core
