// The target's process as the remote backend shows it: the files of /proc
// (of this machine for a process of ours, else of the stub's machine
// through vFile), the program break from them, the stub's own memory map
// where there is no /proc, and the views of the program's terminal.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kormalix/backends/common/memory_map.h"
#include "kormalix/backends/common/terminal.h"
#include "kormalix/backends/remote/stub_client.h"

namespace kmx {
class MachineMemory;
}

namespace kmx::remote {

// AT_ENTRY of an i386 auxiliary vector (type and value, four bytes each,
// up to AT_NULL); nullopt when it holds none.
std::optional<uint32_t> entry_from_auxv(std::string_view auxv);
// A qXfer:memory-map document: each <memory type="ram" start="0x0"
// length="0x1000"/> as a region named by its type; regions that begin
// beyond 4 GiB are left out, ones that go past it end at FFFFFFFFh.
std::vector<common::Region> parse_memory_map(std::string_view xml);

// What view 2 says of a stub that tells no memory map: what it holds, what
// it tells and what it cannot.
struct UnmappedFacts {
  bool process = false;            // a process (it offers its auxiliary vector), else a machine
  int pid = 0;                     // the process id it tells (qC), 0: none
  std::optional<uint32_t> entry;   // the program's entry point, from the auxiliary vector
  uint32_t eip = 0, esp = 0;
};
std::vector<std::string> unmapped_lines(const UnmappedFacts& f);

class ProcessView {
 public:
  explicit ProcessView(StubClient& client) : client_(client) {}
  // The target process: its id on this machine (0: not ours) and on the
  // stub's machine as the stub tells it (0: none).
  void set_process(int local_pid, int stub_pid) {
    pid_ = local_pid;
    stub_pid_ = stub_pid;
  }
  // The process id that view 2 names.
  int pid() const { return std::max(pid_ > 0 ? pid_ : stub_pid_, 1); }

  // A file of the process as /proc shows it ("maps", "stat"); nullopt when
  // neither this machine nor the stub can read it.
  std::optional<std::string> file(const std::string& name);
  // The heap from the program break, as the native backend shows it;
  // nullopt when neither /proc can be read (other stubs tell nothing of a
  // heap).
  std::optional<common::HeapFacts> heap();
  // View 2 while the target lives: the mappings from /proc under the
  // process's id, else the stub's own memory map (qXfer:memory-map) under
  // the stub's name, else what the stub tells instead (unmapped_lines).
  std::vector<common::Cell> view(int rows, uint32_t eip, uint32_t esp);

 private:
  StubClient& client_;
  int pid_ = 0;
  int stub_pid_ = 0;
};

// Views 0 and 1: the program's terminal (its screen, its last lines).
void show_terminal(common::Terminal& term, int view, MachineMemory& m);

}  // namespace kmx::remote
