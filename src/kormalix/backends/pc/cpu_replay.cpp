// Stretches of the history run again with the points of now: which
// breakpoint addresses they executed and which watched accesses they made,
// found by the engine's hooks so that the run again keeps the blocks and
// the instruction counts of the run it repeats (history.cpp finds the last
// of them before a stretch's end and goes there).
#include <stdexcept>
#include <utility>

#include "kormalix/backends/pc/cpu.h"
#include "kormalix/backends/pc/debug.h"

namespace kmx::pc {

namespace {

// The most instructions of two blocks of the engine's: a run again looks
// closer (the block hook's slow path) only that near its end, where it has
// to know the block before the one that reaches it.
constexpr uint64_t kReplayMargin = 2 * 4096 + 1;

}  // namespace

void Cpu::arm_replay_hook() {
  // No time slice runs while a stretch runs again: the watchdog is not armed.
  slice_over_.store(false);
  check_at_.store(replay_end_ > kReplayMargin ? replay_end_ - kReplayMargin : 0);
}

Cpu::WatchesAside::WatchesAside(Cpu& c) : c_(c), watches_(c.watches_) {
  if (const std::string why = c_.set_watchpoints({}); !why.empty()) throw std::runtime_error("emulator: " + why);
}

// The watchpoints were set before: setting them again cannot be refused.
Cpu::WatchesAside::~WatchesAside() {
  try {
    c_.set_watchpoints(std::move(watches_));
  } catch (...) {
    if (!c_.hook_error_) c_.hook_error_ = std::current_exception();
  }
}

Cpu::PointWatch::PointWatch(Cpu& c) : c_(c), aside_(c), breaks_(c.breaks_) {
  uc_engine* uc = c_.uc_.get();
  // Blocks translated before a hook was added do not call it.
  const auto add = [&](int type, void* callback, uint64_t begin, uint64_t end) {
    uc_hook h = 0;
    if (uc_hook_add(uc, &h, type, callback, this, begin, end) != UC_ERR_OK) throw std::runtime_error("emulator: cannot hook the points");
    hooks_.push_back(h);
  };
  hooks_.reserve(breaks_.size() + 1);
  try {
    for (const uint32_t a : breaks_) {
      add(UC_HOOK_CODE, reinterpret_cast<void*>(&on_code), a, a);
      c_.forget_code(a, 1);
    }
    if (!aside_.watches().empty()) {
      // On every address: the engine looks only at an access's first byte
      // for a hook's range.
      add(UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&on_access), 1, 0);
      memory_hooked_ = true;
      if (uc_ctl_flush_tb(uc) != UC_ERR_OK) throw std::runtime_error("emulator: cannot translate the code again");
    }
  } catch (...) {
    for (const uc_hook h : hooks_) uc_hook_del(uc, h);
    throw;
  }
}

Cpu::PointWatch::~PointWatch() {
  uc_engine* uc = c_.uc_.get();
  bool ok = true;
  for (const uc_hook h : hooks_) ok = uc_hook_del(uc, h) == UC_ERR_OK && ok;
  for (const uint32_t a : breaks_) c_.forget_code(a, 1);
  if (memory_hooked_) ok = uc_ctl_flush_tb(uc) == UC_ERR_OK && c_.end_deleted_hooks() && ok;
  if (!ok && !c_.hook_error_) c_.hook_error_ = std::make_exception_ptr(std::runtime_error("emulator: cannot unhook the points"));
}

void Cpu::PointWatch::count_from(uint64_t mark) {
  fixed_ = mark;
  mark_ = mark;
  n_ = 0;
}

void Cpu::PointWatch::count_by_block() {
  fixed_.reset();
  mark_ = ~uint64_t{0};
  n_ = 0;
  last_.reset();
  last_break_.reset();
}

void Cpu::PointWatch::meet(uint32_t address, std::optional<size_t> watch) {
  // Within a block icount_ is the count at its end, the same for each of
  // its instructions; while stepping, each instruction's own.
  const uint64_t mark = fixed_ ? *fixed_ : c_.icount_;
  if (mark != mark_) {
    mark_ = mark;
    n_ = 0;
  }
  last_ = PointMet{mark, n_++, address, watch};
  if (!watch) last_break_ = last_;
  if (watch && (!least_ || *watch < *least_)) least_ = watch;
}

void Cpu::PointWatch::on_code(uc_engine*, uint64_t address, uint32_t, void* self) {
  static_cast<PointWatch*>(self)->meet(static_cast<uint32_t>(address), std::nullopt);
}

void Cpu::PointWatch::on_access(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* self) {
  auto* p = static_cast<PointWatch*>(self);
  const std::vector<Watchpoint>& w = p->aside_.watches();
  for (size_t i = 0; i < w.size(); ++i)
    if (sees(w[i], type == UC_MEM_WRITE, address, static_cast<uint64_t>(size))) return p->meet(0, i);
}

}  // namespace kmx::pc
