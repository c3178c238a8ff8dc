// The native backend's views: 0 the program's terminal as its screen, 1
// its last lines with how it ended, 2 its memory map under where it is
// (the backtrace, the fault). A process attached to with its own terminal
// shows one line in place of views 0 and 1.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kormalix/backends/common/memory_map.h"
#include "kormalix/backends/common/text_view.h"
#include "kormalix/backends/native/attach.h"
#include "kormalix/backends/native/native_backend_class.h"
#include "kormalix/machine_memory.h"

namespace kmx::native {

using namespace common;

void NativeBackend::show(int view, MachineMemory& m) {
  const unsigned rows = text_rows(m.video());
  term_.pump();
  std::vector<Cell> cells;
  if (attached_ && view != 2) {
    cells = one_line_view(output_line_, static_cast<int>(rows));
  } else if (view == 1) {
    cells = term_.last_lines(static_cast<int>(rows));
    if (!end_text_.empty()) add_end_line(cells, rows, "[target " + end_text_ + "]");
  } else if (view == 2) {
    const std::vector<Region> regions = tracee_->alive() ? parse_maps(tracee_->proc_file("maps")) : std::vector<Region>{};
    cells = map_view(regions, static_cast<int>(rows), tracee_->alive() ? tracee_->pid() : 0, last_regs_.eip, last_regs_.esp,
                     tracee_->alive() ? where_head() : std::vector<std::string>{});
  } else {
    cells = term_.screen(static_cast<int>(rows));  // view 0, and any view number this host does not know
  }
  show_cells(cells, m);
}

// The address of a page fault, for view 2, until the next stop.
void NativeBackend::note_fault(const Outcome& o) {
  fault_address_.reset();
  if (o.kind == Outcome::Kind::Signal && (o.sig == SIGSEGV || o.sig == SIGBUS))
    fault_address_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(o.info.si_addr));
}

std::vector<std::string> NativeBackend::where_head() {
  WhereFacts f;
  f.eip = last_regs_.eip;
  f.esp = last_regs_.esp;
  // The fault is the stop's only while its signal waits to be delivered.
  if (signals_.pending() == SIGSEGV || signals_.pending() == SIGBUS) f.fault = fault_address_;
  std::vector<std::string> head;
  for (const CallFrame& fr : backtrace(12))
    f.frames.push_back({fr.pc, fr.where, fr.source ? fr.source->file + ":" + std::to_string(fr.source->line) : std::string()});
  if (f.frames.empty()) f.frames.push_back({f.eip, {}, {}});  // no symbols to be had: the address alone
  head.emplace_back(" Where the program is");
  for (std::string& l : where_lines(f, parse_maps(symbols_maps_))) head.push_back(std::move(l));
  return head;
}

}  // namespace kmx::native
