// The symbols, source lines and call frames of a target, read through
// elfutils (libdwfl): the only place that knows its types.
//
// A table is made once, when the target is loaded (and again when its
// libraries change): the lookups of a trace never go through here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kormalix/backend.h"

namespace kmx::symbols {

struct SourceLine {
  std::string file;  // the file name as the compiler recorded it, without its directories
  int line = 0;
  // Where the file is: the line table's name joined to its directory and
  // the compilation's directory (as libdw gives it), so absolute for any
  // file of a compilation that recorded its directory. It may not exist
  // on this machine.
  std::string path;
};

// The line as the backends give it to the host.
inline SourcePlace place_of(const SourceLine& l) { return SourcePlace{l.file, l.path, l.line}; }


// One frame of a backtrace: its instruction address, named.
struct Frame {
  uint32_t pc = 0;
  std::string where;  // "function+0x1c", or the mapping's name, or empty
  std::optional<SourceLine> source;
};

// What an unwinder needs of a stopped target.
struct TargetState {
  Registers regs;
  // Reads a 32-bit word of the target; nothing when it cannot be read.
  std::function<std::optional<uint32_t>(uint32_t)> read32;
};

class Table {
 public:
  // The program `path` and the libraries that process `pid` has mapped
  // (from /proc/PID/maps), at the addresses where they are.
  static std::unique_ptr<Table> for_process(pid_t pid, const std::string& path);
  // An ELF image at its link addresses (no libraries). Throws LoadError when
  // `path` is no ELF file.
  static std::unique_ptr<Table> for_image(const std::string& path);
  // The program `program` and the libraries that the core file `core`
  // names, at the addresses where its process had them. Throws LoadError
  // when the core cannot be read.
  static std::unique_ptr<Table> for_core(const std::string& core, const std::string& program);
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // The address that `where` names: a symbol (functions and objects of the
  // program's .symtab and .dynsym, then of the libraries'), symbol+OFFSET
  // (0x for hexadecimal), a hexadecimal address 0xADDR, or FILE:LINE (the
  // first instruction of the line). Throws LoadError naming `where` and the
  // reason when nothing matches.
  uint32_t resolve(const std::string& where) const;

  // "symbol+0xOFF" of the symbol at or before `address` in the module that
  // holds it (or that module's name, or empty when no module holds it).
  std::string describe(uint32_t address) const;
  // The names of the functions and objects that begin with `prefix`, in
  // order, at most `max` (the host's Tab).
  std::vector<std::string> names(const std::string& prefix, size_t max) const;
  std::optional<SourceLine> source(uint32_t address) const;
  // Up to `max` frames from the innermost: through the call frame
  // information where the modules have it, else up the chain of EBP.
  std::vector<Frame> backtrace(const TargetState& t, int max) const;

 public:
  struct Impl;

 private:
  explicit Table(std::unique_ptr<Impl> impl);
  std::string describe_from(uint32_t address, uint32_t delta) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kmx::symbols
