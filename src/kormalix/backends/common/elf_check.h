// The checks a program passes before the native backend starts it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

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

}  // namespace kmx::common
