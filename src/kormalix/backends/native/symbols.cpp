// The native backend's symbols: read from the program's files as they are
// mapped, for the places a user names (--start, --break) and view 2's
// backtrace.
#include <cstdio>
#include <string>

#include "kormalix/backends/common/memory_map.h"
#include "kormalix/backends/native/native_backend_class.h"

namespace kmx::native {

using namespace common;

// The symbols are read once, when first asked for (a place to resolve, view
// 2), and again only when the files mapped have changed since (a library
// loaded or unloaded; not the heap or the stack growing): no step pays for
// them.
const symbols::Table& NativeBackend::symbol_table() {
  std::string maps = tracee_->proc_file("maps");
  std::string files;
  for (const Region& r : parse_maps(maps))
    if (r.name.starts_with("/")) files += std::to_string(r.start) + " " + r.name + "\n";
  if (!symbols_ || files != symbols_files_) {
    symbols_ = symbols::Table::for_process(tracee_->pid(), path_);
    symbols_files_ = std::move(files);
  }
  symbols_maps_ = std::move(maps);
  return *symbols_;
}

uint32_t NativeBackend::resolve(const std::string& where) {
  if (!tracee_->alive()) throw LoadError(path_ + ": the program has ended");
  const uint32_t a = symbol_table().resolve(where);
  char at[16];
  std::snprintf(at, sizeof at, "%08X", a);
  uint8_t b;
  if (!tracee_->read(a, std::span(&b, 1))) throw LoadError(where + " (" + at + ") is not in the memory of " + path_);
  // A run to it would plant a breakpoint that is never met.
  if (const std::string why = not_code_because(parse_maps(symbols_maps_), a); !why.empty()) {
    const bool is_address = where.size() > 2 && where[0] == '0' && (where[1] == 'x' || where[1] == 'X');
    throw LoadError((is_address ? where : where + " (" + at + ")") + " is not code: " + why);
  }
  return a;
}

// Code or data: a global's address is as good as a function's here.
std::optional<uint32_t> NativeBackend::symbol_address(const std::string& name) {
  if (!tracee_->alive()) return std::nullopt;
  try {
    return symbol_table().resolve(name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kmx::native
