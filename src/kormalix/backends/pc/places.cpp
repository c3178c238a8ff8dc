// The places of --start and --break on the emulated PC: the image's own
// symbols and lines (an ELF image; a flat binary has addresses only), at
// its link addresses, with no libraries.
#include <cstdio>

#include "kormalix/backends/pc/machine.h"

namespace kmx {

uint32_t PcBackend::resolve(const std::string& where) {
  uint32_t a;
  try {
    a = Backend::resolve(where);  // an address needs no symbols
  } catch (const LoadError&) {
    if (!symbols_) symbols_ = symbols::Table::for_image(path_);
    a = symbols_->resolve(where);
  }
  if (!m_->present(a)) {
    char at[16];
    std::snprintf(at, sizeof at, "%08X", a);
    throw LoadError(where + " (" + at + ") is not in the memory of " + path_);
  }
  return a;
}

void PcBackend::set_breakpoints(std::vector<uint32_t> addresses) { m_->set_breakpoints(std::move(addresses)); }

}  // namespace kmx
