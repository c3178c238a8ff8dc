// The target's memory map and program break, from /proc, and the view
// that shows the map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kormalix/backends/common/terminal.h"

namespace kmx::common {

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

// Why the program cannot be run to `address` (a --start or a --break):
// the mapping that holds it is not executable ("the segment is r--").
// Empty when it is code, and when no mapping holds it (its own error).
std::string not_code_because(const std::vector<Region>& regions, uint32_t address);

struct HeapFacts {
  uint32_t base = 0, cur = 0, top = 0;
};
// The heap from the break's start: its current end is the end of the
// mapping that holds the break (or the start itself while nothing has been
// allocated), its top the start of the next mapping above (or `task_top`).
HeapFacts heap_facts(const std::vector<Region>& regions, uint32_t start_brk, uint32_t task_top);

// Where the program stands, for the head of view 2.
struct WhereFacts {
  uint32_t eip = 0, esp = 0;
  struct Frame {
    uint32_t pc = 0;
    std::string name;    // "main+0x1c"; may be empty
    std::string source;  // "prog.c:12"; may be empty
  };
  std::vector<Frame> frames;      // from the innermost; frames[0] is EIP's
  std::optional<uint32_t> fault;  // the address of the page fault it stopped at
};
// The lines of that head: EIP named with its source line, ESP's mapping,
// the fault address (and "stack guard page" when it lies in the gap below
// the stack), the backtrace.
std::vector<std::string> where_lines(const WhereFacts& f, const std::vector<Region>& regions);

// View 2: the lines of `head` (highlighted title first), then a title line
// and one line per mapping; the mapping that holds EIP is highlighted, the
// one holding ESP marked. pid 0: the program has ended.
std::vector<Cell> map_view(const std::vector<Region>& regions, int rows, int pid, uint32_t eip, uint32_t esp,
                           const std::vector<std::string>& head = {});
// The same under `title` (at most 40 characters are shown; empty: the
// program has ended), for a map that is not a process's.
std::vector<Cell> map_view(const std::vector<Region>& regions, int rows, const std::string& title, uint32_t eip, uint32_t esp,
                           const std::vector<std::string>& head = {});
// Lines of text in view 2's colours: the first highlighted, as a title.
std::vector<Cell> text_page(const std::vector<std::string>& lines, int rows);

}  // namespace kmx::common
