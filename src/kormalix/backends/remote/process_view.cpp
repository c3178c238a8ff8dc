/*
 * Finds what can be told of the target's address space and turns it into lines or cells for the
 * display. Each lookup tries sources in a fixed order and passes on an empty optional when one has
 * nothing, so the next can be tried. The /proc text goes to the parsers in common, while the
 * stub's auxiliary vector and memory map are parsed here. The process ids set through set_process
 * decide which /proc is read, so they must be in place before files are asked for.
 */
#include "kormalix/backends/remote/process_view.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kormalix/backends/common/constants.h"
#include "kormalix/backends/common/text_view.h"
#include "kormalix/machine_memory.h"

namespace kmx::remote {

namespace {

constexpr uint32_t kAtNull = 0, kAtEntry = 9;

}  // namespace

std::optional<uint32_t> entry_from_auxv(std::string_view auxv) {
  // A tail shorter than eight bytes is ignored, so a truncated vector never causes a read past its
  // end.
  for (size_t i = 0; i + 8 <= auxv.size(); i += 8) {
    uint32_t type, value;
    // Copied bytewise because the view may not be aligned. On a little-endian host the pair 09 00
    // 00 00, 00 90 04 08 gives type 9 and value 08049000h.
    std::memcpy(&type, auxv.data() + i, 4);
    std::memcpy(&value, auxv.data() + i + 4, 4);
    if (type == kAtEntry) return value;
    if (type == kAtNull) break;
  }
  return std::nullopt;
}

std::vector<common::Region> parse_memory_map(std::string_view xml) {
  std::vector<common::Region> regions;
  size_t p = 0;
  while ((p = xml.find("<memory", p)) != std::string::npos) {
    const size_t end = xml.find('>', p);
    const std::string tag(xml.substr(p, end - p));
    // With no closing '>' this becomes npos, so the next search fails and the loop ends after this
    // last tag.
    p = end;
    if (tag.size() > 7 && tag[7] != ' ' && tag[7] != '\t' && tag[7] != '\n' && tag[7] != '/') continue;  // <memory-map>
    const auto attr = [&](const std::string& name) -> std::string {
      const size_t a = tag.find(name + "=\"");
      if (a == std::string::npos) return "";
      const size_t b = a + name.size() + 2;
      return tag.substr(b, tag.find('"', b) - b);
    };
    // Base 0 takes both "0x1000" and "4096". A missing attribute arrives as an empty string and
    // counts as 0.
    const unsigned long long start = std::strtoull(attr("start").c_str(), nullptr, 0);
    const unsigned long long len = std::strtoull(attr("length").c_str(), nullptr, 0);
    if (start >= 0x100000000ull) continue;
    common::Region reg;
    reg.start = static_cast<uint32_t>(start);
    // The sum is made in 64 bits before the cut: start FFFFF000h with length 2000h gives
    // 100001000h, which becomes FFFFFFFFh instead of wrapping to 1000h.
    reg.end = static_cast<uint32_t>(std::min(start + len, 0xFFFFFFFFull));
    reg.access = attr("type");
    regions.push_back(reg);
  }
  return regions;
}

std::optional<std::string> ProcessView::file(const std::string& name) {
  // A local process is read only here: if the open fails, the stub is not asked instead.
  if (pid_ > 0) {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/" + name);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  if (stub_pid_ > 0) return client_.read_file("/proc/" + std::to_string(stub_pid_) + "/" + name);
  return std::nullopt;
}

std::optional<common::HeapFacts> ProcessView::heap() {
  const std::optional<std::string> stat = file("stat");
  const std::optional<uint32_t> start_brk = stat ? common::parse_start_brk(*stat) : std::nullopt;
  // maps is fetched only once stat has given a break, which spares a useless request to the stub.
  const std::optional<std::string> maps = start_brk ? file("maps") : std::nullopt;
  if (!start_brk || !maps) return std::nullopt;
  return common::heap_facts(common::parse_maps(*maps), *start_brk, common::kTaskTop);
}

std::vector<std::string> unmapped_lines(const UnmappedFacts& f) {
  char line[128];
  std::vector<std::string> out;
  if (f.process) {
    out.push_back(" Memory map: the stub does not tell it");
    out.push_back("");
    out.push_back(" The stub holds " + (f.pid > 0 ? "process " + std::to_string(f.pid) : std::string("a process")) +
                  " but reads none of its files (no vFile), and");
    out.push_back(" offers no memory map (qXfer:memory-map): which addresses are mapped, with");
    out.push_back(" what access and from which file cannot be known here. qemu-i386 is such a");
    out.push_back(" stub: the program's /proc is qemu's emulation, which only the program sees.");
  } else {
    out.push_back(" Memory map: the stub holds a machine, not a process");
    out.push_back("");
    out.push_back(" A stub of a whole machine (QEMU's PC among them) has no process, and this one");
    out.push_back(" offers no memory map (qXfer:memory-map): which addresses are RAM, ROM or a");
    out.push_back(" device's, and how the guest's page tables map them, cannot be known here.");
  }
  out.push_back("");
  out.push_back(" What it tells: the registers, and memory at any address (FF where it cannot be");
  out.push_back(f.process ? " read)." : " read; through the guest's page tables once paging is on).");
  if (f.entry) {
    std::snprintf(line, sizeof line, " The program's entry point: %08X (its auxiliary vector).", *f.entry);
    out.emplace_back(line);
  }
  std::snprintf(line, sizeof line, " EIP %08X  ESP %08X", f.eip, f.esp);
  out.emplace_back(line);
  return out;
}

std::vector<common::Cell> ProcessView::view(int rows, uint32_t eip, uint32_t esp) {
  if (const std::optional<std::string> maps = file("maps")) return common::map_view(common::parse_maps(*maps), rows, pid(), eip, esp);
  if (client_.object("memory-map") == Support::Yes) {
    const StubClient::Object map = client_.read_object("memory-map");
    // A refused read falls through to the explanatory text below.
    if (!map.refused) return common::map_view(parse_memory_map(map.data), rows, std::string("Memory map that the stub tells"), eip, esp);
  }
  UnmappedFacts f;
  // Offering an auxiliary vector is what marks the target as a process, even if reading it is then
  // refused; only the entry line is lost.
  f.process = client_.object("auxv") == Support::Yes;
  f.pid = stub_pid_;
  if (f.process) {
    const StubClient::Object auxv = client_.read_object("auxv");
    if (!auxv.refused) f.entry = entry_from_auxv(auxv.data);
  }
  f.eip = eip;
  f.esp = esp;
  return common::text_page(unmapped_lines(f), rows);
}

void show_terminal(common::Terminal& term, int view, MachineMemory& m) {
  const unsigned rows = text_rows(m.video());
  // Takes in pending output first, so that the cells include it.
  term.pump();
  common::show_cells(view == 1 ? term.last_lines(static_cast<int>(rows)) : term.screen(static_cast<int>(rows)), m);
}

}  // namespace kmx::remote
