#include "kormalix/backends/pc/history.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "machine/block.h"

namespace kmx {
using namespace pc;

// ---------------------------------------------------------------------------
// The state of the parts, memory apart

namespace {
// An exit that a 32-bit EIP never reaches.
constexpr uint64_t kReplayNoExit = 0x1'0000'0000ull;
}  // namespace

struct Cpu::State {
  struct Free {
    void operator()(uc_context* c) const { uc_context_free(c); }
  };
  std::unique_ptr<uc_context, Free> engine;
  uint64_t icount = 0;
  uint32_t cr2 = 0;
  bool ended = false;
  uint8_t exit_status = 0;
  std::map<uint32_t, uint32_t> watched;  // the pages whose entries withheld bits then
};

void Cpu::save_state(State& s) {
  uc_context* c = nullptr;
  if (uc_context_alloc(uc_.get(), &c) != UC_ERR_OK) throw std::runtime_error("emulator: allocate a checkpoint's context");
  s.engine.reset(c);
  if (uc_context_save(uc_.get(), c) != UC_ERR_OK) throw std::runtime_error("emulator: save a checkpoint's context");
  s.icount = icount_;
  s.cr2 = cr2_;
  s.ended = ended_;
  s.exit_status = exit_status_;
  s.watched = watched_pages_;
}

// The history forgets the code translated from each page it puts back.
void Cpu::restore_state(const State& s) {
  if (uc_context_restore(uc_.get(), s.engine.get()) != UC_ERR_OK) throw std::runtime_error("emulator: restore a checkpoint's context");
  block_cache_.fill(BlockCount{});
  icount_ = s.icount;
  cr2_ = s.cr2;
  ended_ = s.ended;
  exit_status_ = s.exit_status;
  // The page tables are the checkpoint's: nothing the engine looked up
  // holds, and the pages watched then give their bits back to the
  // watchpoints of now.
  if (uc_ctl_flush_tlb(uc_.get()) != UC_ERR_OK) throw std::runtime_error("emulator: flush the TLB");
  std::vector<Watchpoint> now = watches_;
  watched_pages_ = s.watched;
  if (const std::string why = set_watchpoints(std::move(now)); !why.empty()) throw std::runtime_error("emulator: " + why);
  cause_ = Cause::None;
  rewind_ = 0;
  soft_handler_ = 0;
  arm_block_hook();
}

// Stops before the block that reaches replay_end_; the block that does
// not run does not count.
void Cpu::replay_block(uint64_t address, uint32_t size) {
  const uint64_t before = icount_;
  count_block(address, size);
  if (icount_ < replay_end_) {
    replay_previous_ = before;
    return;
  }
  icount_ = before;
  replay_reached_ = true;
  replay_stop_ = static_cast<uint32_t>(address);
  uc_emu_stop(uc_.get());
}

// Without the board's events nothing stops the engine but the end, the
// services' own stops and the target's software interrupts to its
// handlers, which are entered as a run enters them.
bool Cpu::replay_to_last_block(uint64_t end) {
  if (icount_ >= end) return true;
  replay_end_ = end;
  replay_reached_ = false;
  replay_previous_ = icount_;
  bool ok = false;
  for (int round = 0; round < 1'000'000; ++round) {
    forget_fault();
    cause_ = Cause::None;
    arm_replay_hook();
    const uc_err e = emulate(get(UC_X86_REG_EIP), kReplayNoExit);
    raise_hook_error();
    if (rewind_ != 0) set(UC_X86_REG_EIP, get(UC_X86_REG_EIP) - std::exchange(rewind_, 0));
    if (replay_reached_) {
      // With a code hook in the engine (PointWatch), EIP is not brought up
      // to the block when the block hook stops it.
      set(UC_X86_REG_EIP, replay_stop_);
      ok = true;
      break;
    }
    if (e != UC_ERR_OK || cause_ != Cause::Handler || enter_handler(std::exchange(soft_handler_, 0))) break;
  }
  cause_ = Cause::None;
  replay_end_ = 0;
  replay_reached_ = false;
  forget_fault();
  arm_block_hook();
  return ok;
}

struct PcBackend::Machine::State {
  Cpu::State cpu;
  Timer timer;
  InterruptController pic;
  Keyboard keyboard;
  Vga vga;
  bool halted = false;
  uint32_t heap_cur = 0, heap_top = 0;
};

std::unique_ptr<PcBackend::Machine::State> PcBackend::Machine::save_state() {
  auto s = std::make_unique<State>();
  cpu_.save_state(s->cpu);
  s->timer = timer_;
  s->pic = pic_;
  s->keyboard = keyboard_;
  s->vga = vga_;
  s->halted = halted_;
  s->heap_cur = heap_cur_;
  s->heap_top = heap_top_;
  return s;
}

void PcBackend::Machine::restore_state(const State& s) {
  timer_ = s.timer;
  pic_ = s.pic;
  keyboard_ = s.keyboard;
  vga_ = s.vga;
  halted_ = s.halted;
  heap_cur_ = s.heap_cur;
  heap_top_ = s.heap_top;
  cpu_.restore_state(s.cpu);
}

// ---------------------------------------------------------------------------
// The history

namespace {

bool same(const Registers& a, const Registers& b) {
  return a.eax == b.eax && a.ebx == b.ebx && a.ecx == b.ecx && a.edx == b.edx && a.esi == b.esi && a.edi == b.edi && a.esp == b.esp &&
         a.ebp == b.ebp && a.eip == b.eip && a.eflags == b.eflags;
}

// A stretch run again is at its end where the registers are the end's
// again at the end's count, or one less where the run's stop was inside
// one of the engine's blocks (a go-to's, a breakpoint's: the engine's stop
// counts): a loop that changes only memory comes round to the same
// registers every time.
bool at_end(const Registers& r, uint64_t count, const Registers& end, uint64_t end_count) {
  return count + 1 >= end_count && same(r, end);
}

// A stretch run again that did not reach its end the same way: the
// machine is left where the going back began it.
constexpr const char kDiverged[] = "the run did not go the same way again: the machine is at the start of that stretch";
constexpr const char kWatchedRun[] = "cannot go back into a run with watchpoints set";
// The most instructions of one block of the engine's.
constexpr int kMaxBlock = 4096;

}  // namespace

History::History(uint64_t budget) : budget_(budget) {}
History::~History() = default;

std::string History::refusal() const {
  if (budget_ == 0) return "the history is off (--history=0)";
  return {};
}

// The memory compared: the low megabyte and RAM up to the furthest the
// heap reached, then the frame buffer.
std::span<uint8_t> History::part(PcBackend::Machine& m, int i) {
  Cpu& cpu = m.cpu();
  if (i == 1) return cpu.frame_buffer();
  const size_t extent = std::max<size_t>(page_ceil(m.memory_extent()), copies_[0].size());
  return cpu.ram().first(std::min(extent, cpu.ram().size()));
}

void History::sync(PcBackend::Machine& m) {
  for (int i = 0; i < kParts; ++i) {
    const std::span<uint8_t> mem = part(m, i);
    std::vector<uint8_t>& copy = copies_[static_cast<size_t>(i)];
    const size_t old = copy.size();
    const bool first = cps_.empty();
    if (copy.size() < mem.size()) copy.resize(mem.size());
    for (size_t off = 0; off < mem.size(); off += kPage) {
      uint8_t* c = copy.data() + off;
      const bool fresh = first || off >= old;
      if (!fresh && std::memcmp(mem.data() + off, c, kPage) == 0) continue;
      if (!fresh) {
        cps_.back().undo.push_back(Page{i, static_cast<uint32_t>(off), std::vector<uint8_t>(c, c + kPage)});
        bytes_ += kPage;
      }
      std::memcpy(c, mem.data() + off, kPage);
    }
    bytes_ += copy.size() - old;
  }
}

void History::before(PcBackend::Machine& m, Kind k) {
  if (budget_ == 0) return;
  pending_.reset();
  sync(m);
  Checkpoint c;
  c.state = m.save_state();
  c.kind = k;
  c.icount = m.instructions();
  c.start = c.end = m.registers();
  c.end_icount = c.icount;
  c.replayable = !watching_;
  cps_.push_back(std::move(c));
  trim();
}

void History::after(PcBackend::Machine& m, uint32_t reason, std::optional<size_t> watch) {
  if (budget_ == 0 || cps_.empty()) return;
  Checkpoint& c = cps_.back();
  c.reason = reason;
  c.watch = watch;
  c.end = m.registers();
  c.end_icount = m.instructions();
}

void History::begin(PcBackend::Machine& m) {
  if (!pending_) pending_ = Pending{m.registers(), m.instructions()};
}

void History::cancel(PcBackend::Machine&) { pending_.reset(); }

void History::done(PcBackend::Machine& m) {
  if (!pending_ || cps_.empty()) return;
  Checkpoint& c = cps_.back();
  c.end = pending_->regs;
  c.end_icount = pending_->icount;
  c.reason = kStopOrdinary;
  c.watch.reset();
  before(m, Kind::Run);
}

void History::trim() {
  while (bytes_ > budget_ && cps_.size() > 1) {
    for (const Page& p : cps_.front().undo) bytes_ -= p.bytes.size();
    cps_.erase(cps_.begin());
    dropped_ = true;
  }
}

// Code the engine translated from a page put back holds no longer.
void History::forget(PcBackend::Machine& m, size_t part, size_t offset) {
  m.cpu().forget_code(part == 0 ? offset : kLfbBase + offset, kPage);
}

void History::restore(PcBackend::Machine& m, size_t i) {
  // Memory back to the last checkpoint's: the copy, where it differs.
  std::span<uint8_t> mem[kParts] = {part(m, 0), part(m, 1)};
  for (size_t k = 0; k < kParts; ++k)
    for (size_t off = 0; off < copies_[k].size() && off < mem[k].size(); off += kPage)
      if (std::memcmp(mem[k].data() + off, copies_[k].data() + off, kPage) != 0) {
        std::memcpy(mem[k].data() + off, copies_[k].data() + off, kPage);
        forget(m, k, off);
      }
  // Then back checkpoint by checkpoint; the copy follows.
  const auto put = [&](const Page& p, bool to_memory) {
    const size_t k = static_cast<size_t>(p.part);
    if (to_memory) {
      std::memcpy(mem[k].data() + p.offset, p.bytes.data(), kPage);
      forget(m, k, p.offset);
    }
    std::memcpy(copies_[k].data() + p.offset, p.bytes.data(), kPage);
  };
  for (size_t j = cps_.size() - 1; j-- > i;)
    for (const Page& p : cps_[j].undo) put(p, true);
  m.restore_state(*cps_[i].state);
  // The copy is of checkpoint i - 1 once i is dropped.
  if (i > 0)
    for (const Page& p : cps_[i - 1].undo) put(p, false);
  for (size_t j = i > 0 ? i - 1 : 0; j < cps_.size(); ++j)
    for (const Page& p : cps_[j].undo) bytes_ -= p.bytes.size();
  if (i > 0) cps_[i - 1].undo.clear();
  cps_.erase(cps_.begin() + static_cast<std::ptrdiff_t>(i), cps_.end());
  if (cps_.empty()) clear();
}

uint32_t History::back_one(PcBackend::Machine& m, RunControl& rc, StopFacts& facts) {
  facts = {};
  if (!refusal().empty() || cps_.empty()) {
    facts.words = refusal().empty() ? Backend::kHistoryStart : refusal();
    return kStopOrdinary;
  }
  const Checkpoint& last = cps_.back();
  if (last.kind == Kind::Trace) {
    restore(m, cps_.size() - 1);
    return kStopOrdinary;
  }
  if (last.end_icount != last.icount || !same(last.end, last.start)) {
    replay(m, rc, true, facts);
    return kStopOrdinary;
  }
  // Nothing ran since the input: back to the state before it, or before
  // the instruction before it where the input changed no register.
  const Registers now = m.registers();
  if (cps_.size() == 1) {
    restore(m, 0);
    facts.words = Backend::kHistoryStart;
    return kStopOrdinary;
  }
  restore(m, cps_.size() - 1);
  if (cps_.back().kind == Kind::Trace) {
    restore(m, cps_.size() - 1);
    return kStopOrdinary;
  }
  replay(m, rc, same(cps_.back().end, now), facts);
  return kStopOrdinary;
}

bool History::replay(PcBackend::Machine& m, RunControl& rc, bool one_before, StopFacts& facts) {
  const Checkpoint& c = cps_.back();
  if (!c.replayable) {
    facts.words = kWatchedRun;
    return false;
  }
  const Registers end = c.end;
  const uint64_t end_icount = c.end_icount;
  Cpu& cpu = m.cpu();
  const Cpu::WatchesAside aside(cpu);
  // From the checkpoint, kept for a second go, to the last block's start.
  const auto from_start = [&](uint64_t to) {
    reopen(m);
    return cpu.replay_to_last_block(to);
  };
  if (!from_start(end_icount)) {
    facts.words = kDiverged;
    return false;
  }
  // The end is at that block's start (a go-to's block counts its stop):
  // the block before it holds the instruction before.
  if (one_before && at_end(m.registers(), cpu.instructions(), end, end_icount) && cpu.replay_previous() < cpu.instructions() &&
      !from_start(cpu.replay_previous() + 1)) {
    facts.words = kDiverged;
    return false;
  }
  after(m, kStopOrdinary, std::nullopt);
  // The last block, an instruction at a time (its EIPs differ).
  for (int steps = 0; steps <= kMaxBlock; ++steps) {
    Registers r = m.registers();
    if (at_end(r, cpu.instructions(), end, end_icount) && (steps > 0 || !one_before)) {
      if (one_before && steps > 0) restore(m, cps_.size() - 1);
      return true;
    }
    // HLT is not executed again (the board would sleep): after it, only
    // EIP has moved.
    uint8_t op = 0;
    m.read_memory(r.eip, std::span(&op, 1));
    ++r.eip;
    if (op == kOpHlt && same(r, end)) {
      if (!one_before) cpu.set(UC_X86_REG_EIP, end.eip);
      return true;
    }
    before(m, Kind::Trace);
    const auto s = cpu.replay_step(rc);
    after(m, s ? *s : kStopOrdinary, std::nullopt);
  }
  facts.words = "the run did not go the same way again";
  return false;
}

// Back to the last time before now that the program reached a breakpoint
// (as set now) or made an access that a watchpoint (as set now) sees: the
// stretches, newest first, each run again from its checkpoint with the
// points watched (gdb's reverse-continue, rr's). A hit is a stop as a run
// forward would have made it: at a breakpoint before its instruction, at a
// watchpoint right after the instruction that made the access. The count
// of instructions there is the run's own (a run forward to a breakpoint
// inside a block counts one more: the engine's stop is in the block).
uint32_t History::back_to_hit(PcBackend::Machine& m, RunControl& rc, StopFacts& facts) {
  facts = {};
  if (!refusal().empty() || cps_.empty()) {
    facts.words = refusal().empty() ? Backend::kHistoryStart : refusal();
    return kStopOrdinary;
  }
  if (!m.cpu().breakpoints().empty() || !m.cpu().watchpoints().empty()) {
    Cpu::PointWatch points(m.cpu());
    for (bool newest = true;; newest = false) {
      const Checkpoint& c = cps_.back();
      if (c.end_icount != c.icount || !same(c.start, c.end)) {
        const std::optional<Cpu::PointMet> hit = last_point(m, rc, points, newest, facts);
        if (!facts.words.empty()) return kStopOrdinary;
        if (hit) return go_to_point(m, rc, points, *hit, facts);
      }
      if (cps_.size() == 1) break;
      // At the stretch's start, a checkpoint: the break key stops there.
      restore(m, cps_.size() - 1);
      if (rc.poll(0)) return kStopBreak;
    }
  }
  restore(m, 0);
  facts.words = Backend::kHistoryStart;
  return kStopOrdinary;
}

void History::reopen(PcBackend::Machine& m) {
  const Kind kind = cps_.back().kind;
  const bool replayable = cps_.back().replayable;
  restore(m, cps_.size() - 1);
  before(m, kind);
  cps_.back().replayable = replayable;
}

std::optional<Cpu::PointMet> History::last_point(PcBackend::Machine& m, RunControl& rc, Cpu::PointWatch& points, bool newest,
                                                 StopFacts& facts) {
  if (!cps_.back().replayable) {
    facts.words = kWatchedRun;
    return std::nullopt;
  }
  const Checkpoint& c = cps_.back();
  const Kind kind = c.kind;
  const Registers end = c.end;
  const uint64_t end_icount = c.end_icount;
  Cpu& cpu = m.cpu();
  reopen(m);
  points.count_by_block();
  const auto diverged = [&] {
    restore(m, cps_.size() - 1);
    facts.words = kDiverged;
    return std::nullopt;
  };
  // A trace is one instruction (and an interrupt it let in); a run's
  // stretch goes to the block before its end, then an instruction at a
  // time.
  if (kind == Kind::Run && !cpu.replay_to_last_block(end_icount)) return diverged();
  points.count_from(kind == Kind::Run ? end_icount : cpu.instructions());
  const auto there = [&] { return at_end(m.registers(), cpu.instructions(), end, end_icount); };
  for (int steps = 0; kind == Kind::Run ? !there() : steps == 0; ++steps) {
    if (steps > kMaxBlock) return diverged();
    const std::optional<Cpu::PointMet> kept = points.last();
    const uint32_t met = points.met();
    // HLT is not executed again (the board would sleep): after it, only
    // EIP has moved.
    Registers r = m.registers();
    uint8_t op = 0;
    m.read_memory(r.eip, std::span(&op, 1));
    ++r.eip;
    if (op == kOpHlt && (kind == Kind::Trace || same(r, end))) {
      if (cpu.at_breakpoint(r.eip - 1)) points.meet_break(r.eip - 1);
      break;
    }
    cpu.replay_step(rc);
    // A watched access by the instruction that ends the history is the
    // stop of now, not one before it.
    if (newest && points.met() > met && points.last()->watch && there()) {
      const std::optional<Cpu::PointMet>& b = points.last_break();
      return b && b->mark == points.last()->mark && b->nth >= met ? b : kept;
    }
  }
  return points.last();
}

uint32_t History::go_to_point(PcBackend::Machine& m, RunControl& rc, Cpu::PointWatch& points, const Cpu::PointMet& hit, StopFacts& facts) {
  Cpu& cpu = m.cpu();
  reopen(m);
  const Checkpoint& c = cps_.back();
  const uint64_t start = c.icount;
  const Registers start_regs = c.start;
  points.count_by_block();
  if (!cpu.replay_to_last_block(hit.mark)) {
    restore(m, cps_.size() - 1);
    facts.words = kDiverged;
    return kStopOrdinary;
  }
  points.count_from(hit.mark);
  for (int steps = 0;; ++steps) {
    if (!hit.watch && points.met() == hit.nth && m.registers().eip == hit.address) break;
    if (hit.watch && points.met() > hit.nth) break;
    if (steps > kMaxBlock) {
      restore(m, cps_.size() - 1);
      facts.words = kDiverged;
      return kStopOrdinary;
    }
    points.begin_step();
    cpu.replay_step(rc);
  }
  const uint32_t reason = hit.watch ? kVectorDebug : kVectorBreakpoint;
  facts.watch = hit.watch ? points.least_watch() : std::nullopt;
  // At the checkpoint itself: it is the stop, as it was kept.
  if (m.instructions() == start && same(m.registers(), start_regs))
    restore(m, cps_.size() - 1);
  else
    after(m, reason, facts.watch);
  return reason;
}

void History::clear() {
  cps_.clear();
  for (std::vector<uint8_t>& c : copies_) c.clear();
  bytes_ = 0;
}

}  // namespace kmx

// ---------------------------------------------------------------------------
// The backend's side

namespace kmx {

uint32_t PcBackend::recorded(bool trace, std::optional<uint32_t> until, RunControl& rc) {
  history_->before(*m_, trace ? History::Kind::Trace : History::Kind::Run);
  // Exceptions that a kernel's own gates take are delivered in the
  // request (kernel.cpp).
  const uint32_t reason = stopped(with_delivery([&] { return trace ? m_->trace(rc) : m_->run(until, rc); }, trace, until, rc));
  history_->after(*m_, reason, facts_.watch);
  return reason;
}

PcBackend::HistoryUse PcBackend::history_use() const { return {history_->bytes(), history_->checkpoints(), history_->dropped()}; }

std::string PcBackend::reverse_refusal() { return history_->refusal(); }
uint32_t PcBackend::reverse_trace(RunControl& rc) { return history_->back_one(*m_, rc, facts_); }
uint32_t PcBackend::reverse_run(RunControl& rc) { return history_->back_to_hit(*m_, rc, facts_); }

}  // namespace kmx
