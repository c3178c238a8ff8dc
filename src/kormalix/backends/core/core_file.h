// A core file of an i386 Linux program, read: its threads, its process,
// the signal that made it, its mappings, and its memory, from the bytes
// the core keeps and from the mapped files for what it left out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kormalix/backends/core/core_format.h"
#include "kormalix/unique_fd.h"

namespace kmx::core {

struct Thread {
  Prstatus status;
  std::vector<uint8_t> fpregs;   // NT_PRFPREG (FSAVE), or empty
  std::vector<uint8_t> fpxregs;  // NT_PRXFPREG (FXSAVE), or empty
  std::vector<uint8_t> tls;      // NT_386_TLS, or empty
};

// A PT_LOAD: [vaddr, vaddr + memsz) of the process, the first filesz bytes
// of it in the core from `offset`.
struct Segment {
  uint32_t vaddr = 0, memsz = 0;
  uint64_t offset = 0, filesz = 0;
  uint32_t flags = 0;  // PF_R, PF_W, PF_X
};

// What the bytes of a core say, checked.
struct CoreImage {
  std::vector<Thread> threads;  // in the notes' order: the kernel writes the thread that dumped first
  std::optional<Prpsinfo> process;
  std::optional<Signal> signal;  // NT_SIGINFO
  std::vector<uint8_t> auxv;
  std::vector<FileMapping> files;
  std::vector<Segment> segments;
};

// Reads the core's headers and notes from its bytes: the reason it is no
// core of an i386 program ("a core of a 64-bit program", "not a core
// file", "truncated: ...") or the image. The notes' spans point into
// `bytes`; the image copies what it keeps.
struct Parsed {
  std::optional<CoreImage> image;
  std::string problem;
};
Parsed parse_core(std::span<const uint8_t> bytes);

// The thread the core is of: the first that had a signal, else the first.
size_t crashed_thread(const CoreImage& c);

// The value of auxiliary vector entry `type` (AT_*).
std::optional<uint32_t> aux_value(std::span<const uint8_t> auxv, uint32_t type);

// The program the core's process ran: the file mapped where its program
// headers are (AT_PHDR), else the first file mapped. Empty when the core
// names no files.
std::string program_of(const CoreImage& c);

// A core file opened: its bytes mapped, its image, and the files its
// mappings name opened as they are needed.
class CoreFile {
 public:
  // Throws LoadError naming `path` and the reason. `program` (may be
  // empty) stands for the core's own program file in its mappings.
  CoreFile(const std::string& path, const std::string& program);
  ~CoreFile();
  CoreFile(const CoreFile&) = delete;
  CoreFile& operator=(const CoreFile&) = delete;

  const CoreImage& image() const { return image_; }
  const std::string& path() const { return path_; }
  // The program's file: as given, else as the core names it.
  const std::string& program() const { return program_; }

  // Reads memory: what the core keeps, else what the mapped file holds
  // there (the text the kernel left out), else `fill`. False when any byte
  // was filled.
  bool read(uint32_t address, std::span<uint8_t> out, uint8_t fill);
  std::optional<uint32_t> read32(uint32_t address);

 private:
  // Reads one piece within a single segment; the bytes read.
  size_t read_piece(uint32_t address, std::span<uint8_t> out);
  int file_fd(const std::string& path);

  std::string path_, program_, core_program_;
  UniqueFd fd_;
  void* map_ = nullptr;
  size_t size_ = 0;
  CoreImage image_;
  std::map<std::string, UniqueFd> files_;  // open files, by the core's name of them; -1: cannot be opened
};

}  // namespace kmx::core
