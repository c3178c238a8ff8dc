// The places of --start and --break on the emulated PC, and the names of
// its addresses: the image's own symbols and lines (an ELF image; a flat
// binary has addresses only), at its link addresses, with no libraries.
#include <cstdio>

#include "kormalix/backends/pc/debug.h"
#include "kormalix/backends/pc/machine.h"

namespace kmx {

// The first call reads the table and later calls reuse the outcome. A LoadError is kept as well,
// so an image without symbols is not read again on each lookup; any other exception passes through
// and leaves both members unset. The table stays owned by the backend.
const symbols::Table* PcBackend::symbols() {
  if (!symbols_ && !symbols_error_) {
    try {
      symbols_ = symbols::Table::for_image(options_.target);
    } catch (const LoadError& e) {
      symbols_error_ = e.what();
    }
  }
  return symbols_.get();
}

uint32_t PcBackend::resolve(const std::string& where) {
  uint32_t a;
  try {
    // The base class goes first, and its LoadError is the signal to try `where` as a symbol.
    a = Backend::resolve(where);  // an address needs no symbols
  } catch (const LoadError&) {
    const symbols::Table* t = symbols();
    if (t == nullptr) throw LoadError(*symbols_error_);
    a = t->resolve(where);
  }
  // Checked for both ways in, since a typed address and a symbol's address can each lie outside
  // the machine's memory.
  if (!m_->present(a)) {
    char at[16];
    std::snprintf(at, sizeof at, "%08X", a);
    throw LoadError(where + " (" + at + ") is not in the memory of " + options_.target);
  }
  return a;
}

void PcBackend::set_breakpoints(std::vector<uint32_t> addresses) { m_->set_breakpoints(std::move(addresses)); }

std::vector<std::string> PcBackend::symbol_names(const std::string& prefix, size_t max) {
  const symbols::Table* t = symbols();
  return t != nullptr ? t->names(prefix, max) : std::vector<std::string>{};
}

std::string PcBackend::describe(uint32_t address) {
  const symbols::Table* t = symbols();
  return t != nullptr ? t->describe(address) : std::string();
}

namespace {

std::optional<SourcePlace> place_of(const std::optional<symbols::SourceLine>& l) {
  if (!l) return std::nullopt;
  return symbols::place_of(*l);
}

}  // namespace

std::optional<SourcePlace> PcBackend::source_place(uint32_t address) {
  const symbols::Table* t = symbols();
  return t != nullptr ? place_of(t->source(address)) : std::nullopt;
}

std::vector<CallFrame> PcBackend::backtrace(int max) {
  const symbols::TargetState state{registers(), [this](uint32_t a) -> std::optional<uint32_t> {
                                     // Both ends are tested because a word can begin in present
                                     // memory and end beyond it: at 1FFEh its last byte is at
                                     // 2001h.
                                     if (!m_->present(a) || !m_->present(a + 3)) return std::nullopt;
                                     uint8_t b[4];
                                     m_->read_memory(a, b);
                                     // Lowest address first: bytes 78 56 34 12 give 12345678h.
                                     return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
                                   }};
  std::vector<CallFrame> frames;
  if (const symbols::Table* t = symbols()) {
    for (symbols::Frame& f : t->backtrace(state, max)) frames.push_back(CallFrame{f.pc, std::move(f.where), place_of(f.source)});
    return frames;
  }
  // Without symbols the frames carry only their addresses, found from the same registers and
  // reader.
  for (const uint32_t pc : pc::ebp_chain(state.regs, state.read32, max)) frames.push_back(CallFrame{pc, {}, std::nullopt});
  return frames;
}

}  // namespace kmx
