// Watchpoints of the emulated processor: the watched pages withhold a bit of
// their page table entries (debug.h), so that only an instruction that
// touches one of them leaves the engine's fast path, with a page fault at
// the instruction. That instruction is then executed once more as a step
// with the bits given back and the engine's memory hooks on the watched
// ranges, which tell whether it read or wrote a watched byte: if it did, the
// target stops after it with the debug trap, as on a processor's debug
// registers (a store of the value that was there stops all the same).
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "kormalix/backends/pc/cpu.h"
#include "kormalix/backends/pc/debug.h"

namespace kmx::pc {

namespace {

// The pages that have a page table of their own: the target's memory and
// the frame buffer's 4 MiB. Every other page shares one table of absent
// pages, where any reference faults anyway.
constexpr bool own_table(uint32_t page) { return page < (kRamEnd >> 12) || (page >> 10) == (kLfbBase >> 22); }

}  // namespace

std::string Cpu::set_watchpoints(std::vector<Watchpoint> w) {
  for (const Watchpoint& x : w)
    if (std::string why = refusal(x); !why.empty()) return why;
  std::map<uint32_t, uint32_t> pages;
  for (const Watchpoint& x : w) {
    const PageSpan span = pages_of(x);
    for (uint64_t p = span.first; p <= span.last; ++p)
      if (own_table(static_cast<uint32_t>(p))) pages[static_cast<uint32_t>(p)] |= withheld_for(x.kind);
  }
  withhold_watched(false);
  watches_ = std::move(w);
  watched_pages_ = std::move(pages);
  withhold_watched(true);
  return {};
}

void Cpu::withhold_watched(bool on) {
  if (watched_pages_.empty()) return;
  uc_engine* uc = uc_.get();
  for (const auto& [page, bits] : watched_pages_) {
    const uint32_t a = page << 12;
    const uint32_t e = give_back(pte(a));
    write_pte(a, on ? withhold(e, bits) : e);
  }
  if (uc_ctl_flush_tlb(uc) != UC_ERR_OK) throw std::runtime_error("emulator: cannot flush the TLB for the watchpoints");
  if (!on) return;
  // Blocks chained to each other jump without looking at the page table
  // again: code on a page that withholds its present bit is translated anew.
  for (const auto& [page, bits] : watched_pages_)
    if (bits & kPtePresent) forget_code(uint64_t{page} << 12, kPage);
}

bool Cpu::watch_fault() {
  if (cause_ != Cause::Exception || vector_ != kVectorPageFault || watched_pages_.empty()) return false;
  const uint32_t at = cr2_;
  if (!watched_pages_.contains(at >> 12)) return false;
  // An absent page faults for the target whatever is watched.
  return (give_back(pte(at)) & kPtePresent) != 0;
}

void Cpu::on_watched_access(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* self) {
  auto* m = static_cast<Cpu*>(self);
  const bool write = type == UC_MEM_WRITE;
  for (size_t i = 0; i < m->watches_.size() && (!m->watch_hit_ || i < *m->watch_hit_); ++i)
    if (sees(m->watches_[i], write, address, static_cast<uint64_t>(size))) {
      m->watch_hit_ = i;
      break;
    }
}

Cpu::WatchedStep::WatchedStep(Cpu& c) : c_(c) {
  if (c_.watches_.empty()) return;
  uc_engine* uc = c_.uc_.get();
  c_.withhold_watched(false);
  // A block translated without the hooks would not call them.
  eip_ = c_.get(UC_X86_REG_EIP);
  c_.forget_code(eip_, 1);
  // On every address: the engine looks only at an access's first byte
  // for a hook's range, and an access may begin before a watched byte.
  if (uc_hook_add(uc, &hook_, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&on_watched_access), &c_, 1, 0) != UC_ERR_OK) {
    c_.withhold_watched(true);
    throw std::runtime_error("emulator: cannot hook the watched memory");
  }
}

// Nothing may leave a destructor: a failure is kept as a hook's is, and
// thrown once the step is over (Cpu::raise_hook_error).
Cpu::WatchedStep::~WatchedStep() {
  if (c_.watches_.empty()) return;
  uc_engine* uc = c_.uc_.get();
  const auto keep = [&](bool ok, const char* what) {
    if (!ok && !c_.hook_error_) c_.hook_error_ = std::make_exception_ptr(std::runtime_error(std::string("emulator: ") + what));
  };
  keep(uc_hook_del(uc, hook_) == UC_ERR_OK, "cannot unhook the watched memory");
  keep(c_.end_deleted_hooks(), "cannot end the watched step");
  c_.forget_code(eip_, 1);
  try {
    c_.withhold_watched(true);
  } catch (...) {
    if (!c_.hook_error_) c_.hook_error_ = std::current_exception();
  }
}

bool Cpu::end_deleted_hooks() noexcept {
  uc_engine* uc = uc_.get();
  const Cause cause = cause_;
  uint32_t eflags = 0, at = 0;
  if (uc_reg_read(uc, UC_X86_REG_EFLAGS, &eflags) != UC_ERR_OK || uc_reg_read(uc, UC_X86_REG_EIP, &at) != UC_ERR_OK) return false;
  const uint32_t quiet = eflags & ~kFlagTrap;
  bool ok = uc_reg_write(uc, UC_X86_REG_EFLAGS, &quiet) == UC_ERR_OK;
  ok = emulate(at, at) == UC_ERR_OK && ok;
  ok = uc_reg_write(uc, UC_X86_REG_EFLAGS, &eflags) == UC_ERR_OK && ok;
  cause_ = cause;
  uc_ctl_remove_cache(uc, at, at + 1);
  return ok;
}

}  // namespace kmx::pc
