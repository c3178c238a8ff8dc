#include "kormalix/backends/common/memory_map.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sstream>

namespace kmx::common {

std::vector<Region> parse_maps(std::string_view text) {
  std::vector<Region> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long start = 0, end = 0;
    char access[8] = {};
    int name_at = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %*s %*s %*s %n", &start, &end, access, &name_at) < 3) continue;
    if (end > (1ull << 32) || start >= end) continue;
    Region r;
    r.start = static_cast<uint32_t>(start);
    r.end = static_cast<uint32_t>(end - 1) + 1;  // a mapping that ends at 4 GiB wraps to 0
    r.access = access;
    if (name_at > 0 && static_cast<size_t>(name_at) <= line.size()) r.name = line.substr(static_cast<size_t>(name_at));
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<uint32_t> parse_start_brk(std::string_view stat) {
  // The name in brackets may hold blanks and brackets: fields count from
  // the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream in{std::string(stat.substr(close + 1))};
  std::string field;
  for (int n = 3; in >> field; ++n)
    if (n == 47) {
      try {
        return static_cast<uint32_t>(std::stoull(field));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  return std::nullopt;
}

HeapFacts heap_facts(const std::vector<Region>& regions, uint32_t start_brk, uint32_t task_top) {
  HeapFacts h;
  h.base = start_brk;
  h.cur = start_brk;
  for (const Region& r : regions)
    if (r.name == "[heap]" || (r.start <= start_brk && start_brk < r.end && r.start == start_brk)) h.cur = std::max(h.cur, r.end);
  h.top = task_top;
  for (const Region& r : regions)
    if (r.start >= h.cur && r.start < h.top) h.top = r.start;
  return h;
}

namespace {

void put(std::vector<Cell>& cells, int y, const std::string& text, uint8_t attr) {
  for (int x = 0; x < Terminal::kCols; ++x) {
    Cell& c = cells[static_cast<size_t>(y) * Terminal::kCols + static_cast<size_t>(x)];
    c.ch = x < static_cast<int>(text.size()) ? static_cast<uint8_t>(text[static_cast<size_t>(x)]) : ' ';
    c.attr = attr;
  }
}

const Region* region_of(const std::vector<Region>& regions, uint32_t a) {
  for (const Region& r : regions)
    if (r.start <= a && a - r.start < r.end - r.start) return &r;
  return nullptr;
}

}  // namespace

std::string not_code_because(const std::vector<Region>& regions, uint32_t address) {
  const Region* r = region_of(regions, address);
  if (r == nullptr || (r->access.size() >= 3 && r->access[2] == 'x')) return {};
  return "the segment is " + r->access.substr(0, 3);
}

namespace {

// Linux keeps this gap below a stack that grows (stack_guard_gap, 256
// pages): a fault in it is the stack running out.
constexpr uint32_t kStackGuardGap = 256 * 4096;

}  // namespace

std::vector<std::string> where_lines(const WhereFacts& f, const std::vector<Region>& regions) {
  std::vector<std::string> out;
  char line[256];
  const std::string eip_name = f.frames.empty() ? std::string() : f.frames[0].name;
  const std::string eip_source = f.frames.empty() ? std::string() : f.frames[0].source;
  std::snprintf(line, sizeof line, " EIP %08X  %s%s%s", f.eip, eip_name.empty() ? "(no symbol)" : eip_name.c_str(),
                eip_source.empty() ? "" : "  at ", eip_source.c_str());
  out.emplace_back(line);
  const Region* s = region_of(regions, f.esp);
  if (s != nullptr) {
    std::snprintf(line, sizeof line, " ESP %08X  in %08X-%08X %s %s", f.esp, s->start, s->end - 1, s->access.c_str(),
                  s->name.empty() ? "(anonymous)" : s->name.c_str());
  } else {
    std::snprintf(line, sizeof line, " ESP %08X  in no mapping", f.esp);
  }
  out.emplace_back(line);
  if (f.fault) {
    std::string why;
    if (region_of(regions, *f.fault) == nullptr)
      for (const Region& r : regions)
        if (r.name == "[stack]" && *f.fault < r.start && r.start - *f.fault <= kStackGuardGap) why = "  stack guard page";
    std::snprintf(line, sizeof line, " Page fault at %08X%s", *f.fault, why.c_str());
    out.emplace_back(line);
  }
  if (!f.frames.empty()) {
    out.emplace_back(" Backtrace");
    for (size_t i = 0; i < f.frames.size(); ++i) {
      const WhereFacts::Frame& fr = f.frames[i];
      std::string name = fr.name.empty() ? "?" : fr.name;
      constexpr size_t kNameRoom = 36;
      if (name.size() > kNameRoom) name = name.substr(0, kNameRoom - 3) + "...";
      std::snprintf(line, sizeof line, "  #%-2zu %08X  %-36s %s", i, fr.pc, name.c_str(), fr.source.c_str());
      out.emplace_back(line);
    }
  }
  return out;
}

std::vector<Cell> map_view(const std::vector<Region>& regions, int rows, int pid, uint32_t eip, uint32_t esp,
                           const std::vector<std::string>& head) {
  return map_view(regions, rows, pid == 0 ? std::string() : "Memory map of process " + std::to_string(pid), eip, esp, head);
}

std::vector<Cell> text_page(const std::vector<std::string>& lines, int rows) {
  std::vector<Cell> cells(static_cast<size_t>(std::max(rows, 0)) * Terminal::kCols);
  for (int y = 0; y < rows && y < static_cast<int>(lines.size()); ++y) put(cells, y, lines[static_cast<size_t>(y)], y == 0 ? 0x70 : 0x07);
  return cells;
}

std::vector<Cell> map_view(const std::vector<Region>& regions, int rows, const std::string& title, uint32_t eip, uint32_t esp,
                           const std::vector<std::string>& head) {
  std::vector<Cell> cells(static_cast<size_t>(rows) * Terminal::kCols);
  if (rows <= 0) return cells;
  char line[256];
  if (title.empty()) {
    put(cells, 0, " Memory map: the program has ended", 0x70);
    return cells;
  }
  // The head keeps at least two rows for the map.
  const int head_rows = std::min(static_cast<int>(head.size()), std::max(0, rows - 3));
  if (head_rows > 0) {
    std::vector<Cell> rest = map_view(regions, rows - head_rows - 1, title, eip, esp);
    std::vector<Cell> all(cells.size());
    for (int y = 0; y < head_rows; ++y) put(all, y, head[static_cast<size_t>(y)], y == 0 ? 0x70 : 0x07);
    put(all, head_rows, "", 0x07);
    std::copy(rest.begin(), rest.end(), all.begin() + static_cast<std::ptrdiff_t>(head_rows + 1) * Terminal::kCols);
    return all;
  }
  // The header's words stand over their columns in the rows below
  // (" EIP 08049000-08049FFF r-xp       4K  /path"): the addresses and the
  // access from their first character, the size right-aligned to its K,
  // the mapping's name from its first; the title takes the right end.
  std::string header(Terminal::kCols, ' ');
  const auto at = [&](size_t x, std::string_view word) { header.replace(x, word.size(), word); };
  at(5, "start");
  at(14, "end");
  at(23, "access");
  at(32, "size");
  at(38, "mapping");
  const std::string shown_title = title.substr(0, 40);
  at(Terminal::kCols - 1 - shown_title.size(), shown_title);
  put(cells, 0, header, 0x70);
  const int room = rows - 1;
  const bool cut = static_cast<int>(regions.size()) > room;
  const int shown = cut ? room - 1 : static_cast<int>(regions.size());
  for (int i = 0; i < shown; ++i) {
    const Region& r = regions[static_cast<size_t>(i)];
    const uint32_t size_k = (r.end - r.start) / 1024;
    const bool has_eip = r.start <= eip && eip - r.start < r.end - r.start;
    const bool has_esp = r.start <= esp && esp - r.start < r.end - r.start;
    std::string name = r.name;
    constexpr size_t kNameRoom = 40;
    if (name.size() > kNameRoom) name = "..." + name.substr(name.size() - (kNameRoom - 3));
    std::snprintf(line, sizeof line, " %s %08X-%08X %s %7uK  %s",
                  has_eip   ? "EIP"
                  : has_esp ? "ESP"
                            : "   ",
                  r.start, r.end - 1, r.access.c_str(), size_k, name.c_str());
    put(cells, i + 1, line, has_eip ? 0x1F : 0x07);
  }
  if (cut) {
    std::snprintf(line, sizeof line, "     ... and %d more", static_cast<int>(regions.size()) - shown);
    put(cells, rows - 1, line, 0x07);
  }
  return cells;
}

}  // namespace kmx::common
