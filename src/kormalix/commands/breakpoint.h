// The breakpoints and watchpoints of the host's command line, as the
// commands keep them and the panel shows them.
#pragma once

#include <cstdint>
#include <string>

namespace kmx::commands {

struct Breakpoint {
  enum class Kind : uint8_t { Break, TBreak, Watch, RWatch, AWatch };
  int number = 0;        // as gdb numbers them: 1, 2, ... for the session, never reused
  Kind kind = Kind::Break;
  std::string location;  // as the user gave it ("main", "0x8049000", "demo.c:12", "counter:4")
  uint32_t address = 0;
  uint32_t length = 1;   // the bytes a watchpoint watches
  bool enabled = true;
  int hits = 0;
  int ignore = 0;         // hits still to pass over (ignore N COUNT)
  std::string condition;  // empty: none
};

constexpr bool is_watchpoint(Breakpoint::Kind k) {
  return k == Breakpoint::Kind::Watch || k == Breakpoint::Kind::RWatch || k == Breakpoint::Kind::AWatch;
}

}  // namespace kmx::commands
