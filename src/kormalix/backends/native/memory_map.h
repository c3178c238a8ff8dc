// The target's memory map and program break, from /proc, and the view
// that shows the map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kormalix/backends/native/terminal.h"

namespace kmx::native {

struct Region {
  uint32_t start = 0, end = 0;  // [start, end)
  std::string access;           // "r-xp"
  std::string name;             // file or [heap], [stack], [vdso]; may be empty
};

// The lines of /proc/PID/maps; lines that do not parse, and mappings
// beyond 4 GiB, are left out.
std::vector<Region> parse_maps(std::string_view text);
// Field 47 of /proc/PID/stat: where the program break started.
std::optional<uint32_t> parse_start_brk(std::string_view stat);

struct HeapFacts {
  uint32_t base = 0, cur = 0, top = 0;
};
// The heap from the break's start: its current end is the end of the
// mapping that holds the break (or the start itself while nothing has been
// allocated), its top the start of the next mapping above (or `task_top`).
HeapFacts heap_facts(const std::vector<Region>& regions, uint32_t start_brk, uint32_t task_top);

// View 2: a title line and one line per mapping; the mapping that holds EIP
// is highlighted, the one holding ESP marked. pid 0: the program has ended.
std::vector<Cell> map_view(const std::vector<Region>& regions, int rows, int pid, uint32_t eip, uint32_t esp);

}  // namespace kmx::native
