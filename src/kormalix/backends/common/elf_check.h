// The checks a program and its input pass before a backend starts it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "kormalix/unique_fd.h"

namespace kmx::common {

struct ElfFacts {
  bool dynamic = false;     // has a program interpreter
  std::string interpreter;  // its path, when dynamic
};

// What is wrong with an ELF image for an i386 Linux program, judged from
// its first bytes (`head`, as much of the file as was read, at least the
// header and the program headers when the file has them) and the file's
// size; nothing when it is a 32-bit little-endian i386 executable or
// position-independent executable with sane headers.
std::optional<std::string> elf_problem(std::span<const uint8_t> head, uint64_t file_size, ElfFacts* facts = nullptr);

// Opens and checks the program at `path`; throws LoadError with a message
// that names the file and the reason.
ElfFacts check_program(const std::string& path);

// The file of --stdin, opened for reading (close-on-exec) before the
// program starts; throws LoadError naming the file and the reason. A FIFO
// is opened without waiting for a writer (with none the program reads an
// end of file).
UniqueFd open_input(const std::string& path);

}  // namespace kmx::common
