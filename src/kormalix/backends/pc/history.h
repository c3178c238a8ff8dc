// The emulated PC's history: a checkpoint of the whole machine before each
// request that moves it and, within runs, after each input from outside
// the instruction count (the processor's registers, the system ones too,
// the interrupt controller, timer, keyboard, VGA and the services' state),
// and of memory only the pages that changed since the last checkpoint,
// found by comparing them page by page with a copy of memory as of that
// checkpoint (this kernel has no soft-dirty page bits; see the README for
// the ways measured). Each checkpoint keeps the pages as they were at it
// that the stretch after it changed, so going back is copying pages in;
// into a stretch, running it again from its checkpoint. Oldest checkpoints
// go first when the history outgrows its budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kormalix/backend.h"
#include "kormalix/backends/pc/cpu.h"
#include "kormalix/backends/pc/machine.h"

namespace kmx::pc {

class History final : public PcBackend::Machine::Recorder {
 public:
  // `budget`: bytes of pages (and the copy they are compared with) the
  // history may hold; 0 turns it off.
  explicit History(uint64_t budget);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Why the machine cannot go back now, or empty.
  std::string refusal() const;

  // Around each forward request: the checkpoint before it, and its stop
  // after it. Within a request the machine tells of each input from
  // outside (see Machine::Recorder): the stretch before it ends there, and
  // a checkpoint after it starts the next, so that no stretch holds an
  // input and each can be run again from its checkpoint to any
  // instruction in it.
  enum class Kind { Trace, Run };
  void before(PcBackend::Machine& m, Kind k);
  void after(PcBackend::Machine& m, uint32_t reason, std::optional<size_t> watch);
  void begin(PcBackend::Machine& m) override;
  void done(PcBackend::Machine& m) override;
  void cancel(PcBackend::Machine& m) override;
  // Runs with watchpoints touch the watched pages in ways the stretch's
  // run again does not follow: those stretches are not gone into.
  void set_watching(bool on) { watching_ = on; }

  // The two ways back; each returns the stop reason and fills `facts`.
  uint32_t back_one(PcBackend::Machine& m, RunControl& rc, StopFacts& facts);
  uint32_t back_to_hit(PcBackend::Machine& m, RunControl& rc, StopFacts& facts);

  void clear();
  size_t checkpoints() const { return cps_.size(); }
  uint64_t bytes() const { return bytes_; }
  bool dropped() const { return dropped_; }

 private:
  struct Page {
    int part;  // of part()
    uint32_t offset;
    std::vector<uint8_t> bytes;
  };
  struct Checkpoint {
    std::unique_ptr<PcBackend::Machine::State> state;
    std::vector<Page> undo;  // pages as they were here, of those the request changed
    Kind kind = Kind::Trace;
    uint32_t reason = 0;     // the request's stop
    std::optional<size_t> watch;
    bool replayable = false;
    Registers start{};
    Registers end{};         // the registers the stretch ended with
    uint64_t icount = 0;     // at the checkpoint
    uint64_t end_icount = 0;
  };
  // Compares memory with the copy: the changed pages go to the undo of the
  // last checkpoint, and the copy becomes memory as it is.
  void sync(PcBackend::Machine& m);
  // Puts the machine back to checkpoint i and drops it and those after.
  void restore(PcBackend::Machine& m, size_t i);
  void trim();
  static void forget(PcBackend::Machine& m, size_t part, size_t offset);
  static constexpr int kParts = 2;
  std::span<uint8_t> part(PcBackend::Machine& m, int i);

  uint64_t budget_;
  uint64_t bytes_ = 0;
  std::vector<Checkpoint> cps_;  // oldest first
  // Memory as of the last checkpoint, by part().
  std::vector<uint8_t> copies_[kParts];
  bool dropped_ = false;  // older checkpoints went for the budget
  bool watching_ = false;
  struct Pending {
    Registers regs;
    uint64_t icount;
  };
  std::optional<Pending> pending_;  // the state before an input
  // Runs stretch `cps_.back()` again from its checkpoint to its end, or to
  // the instruction before it; false, with `facts` saying why, when it
  // cannot.
  bool replay(PcBackend::Machine& m, RunControl& rc, bool one_before, StopFacts& facts);
  // Back to the last checkpoint, made anew as it was, for its stretch to
  // run again.
  void reopen(PcBackend::Machine& m);
  // Runs the last stretch again with the points watched: the last point
  // met before its end (for the `newest`, the present). Where it cannot,
  // `facts` says why and the machine is at the stretch's start.
  std::optional<Cpu::PointMet> last_point(PcBackend::Machine& m, RunControl& rc, Cpu::PointWatch& points, bool newest, StopFacts& facts);
  // Runs the last stretch again up to that point and stops there.
  uint32_t go_to_point(PcBackend::Machine& m, RunControl& rc, Cpu::PointWatch& points, const Cpu::PointMet& hit, StopFacts& facts);
};

}  // namespace kmx::pc
