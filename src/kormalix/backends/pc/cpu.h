// The processor of the emulated PC: the Unicorn engine in 32-bit protected
// mode with flat segments and identity paging, its registers and memory as
// the target sees them, and stepping and running with the hook that counts
// the instructions (the timer's clock). Everything that is not the
// processor (ports, services, interrupt lines, waiting) it asks of a Board.
#pragma once

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <utility>

#include "kormalix/backend.h"
#include "kormalix/backends/pc/constants.h"
#include "kormalix/backends/pc/layout.h"
#include "kormalix/kernel/paging.h"

namespace kmx::pc {

struct Timer;
struct InterruptController;

// The engine's number of a register the debugger shows (eax ebx ecx edx esi
// edi esp ebp eip eflags, lower case); nothing for another name.
std::optional<int> shown_register(std::string_view name);

// The rest of the PC, as the processor reaches it.
class Board {
 public:
  // A software interrupt to a service of the host (INT 21h, 10h or 16h).
  virtual void serve(uint32_t vector) = 0;
  virtual uint32_t in(uint32_t port, int size) = 0;
  virtual void out(uint32_t port, int size, uint32_t value) = 0;
  // At a boundary between instructions: the ticks that came due, the user's
  // keys, and at most one interrupt delivered to the target.
  virtual std::optional<uint32_t> service_lines(RunControl& rc, bool poll_user) = 0;
  // INT 16h waits for a key; the INT is executed again once one is there.
  virtual std::optional<uint32_t> wait_for_key(RunControl& rc) = 0;
  // HLT: the processor sleeps until the next interrupt.
  virtual std::optional<uint32_t> halt(bool stepping, RunControl& rc) = 0;

 protected:
  ~Board() = default;
};

class Cpu {
 public:
  enum class Cause { None, Event, Slice, Exception, End, WaitKey, Stepped, Handler, Magic };

  // A run gives the host control back after this much real time, whatever
  // the code, so that it serves the display, the keys and the signals.
  static constexpr int64_t kSliceNanoseconds = 5'000'000;

  // Opens the engine with the whole address space mapped, the descriptor
  // tables loaded and the host's pages (descriptor tables, VGA window,
  // frame buffer) present; the timer and the interrupt controller tell the
  // block hook when to stop. Set-up goes on with map_range for the target's
  // own memory, enable_paging, load, and start.
  Cpu(const Timer& timer, const InterruptController& pic);
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  void enable_paging();
  // Writes bytes of the image or the data file; throws on failure.
  void load(uint32_t address, const void* data, size_t n, const char* what);
  // Installs the hooks and saves the state every run starts from.
  void start(Board& board);

  uint32_t get(int id);
  void set(int id, uint32_t v);
  // Any register of the engine, `out.size()` bytes of it: false when the
  // engine does not give it in this mode.
  bool read_register(int id, std::span<uint8_t> out);
  void set_flag(uint32_t flag, bool on) {
    const uint32_t f = get(UC_X86_REG_EFLAGS);
    set(UC_X86_REG_EFLAGS, on ? f | flag : f & ~flag);
  }
  Registers registers();
  std::vector<MachineRegister> machine_registers();

  // Paging and memory.
  void map_page(uint32_t address, uint32_t flags);
  void map_range(uint32_t address, uint64_t size, uint32_t flags);
  bool present(uint32_t address);
  // Writes through the page tables: false when a page is not present.
  bool write_target(uint32_t address, const void* data, size_t n);
  // Reads through the page tables; absent pages read as FFh.
  void read_memory(uint32_t address, std::span<uint8_t> out);
  // The machine's memory as the host holds it (the engine works on it in
  // place): physical [0, kRamEnd) and the linear frame buffer.
  std::span<uint8_t> ram() { return {ram_.get(), kRamEnd}; }
  std::span<uint8_t> frame_buffer() { return {lfb_.get(), kLfbSize}; }
  // Memory of the host's own (frame buffers, the IDT), past the page tables.
  void read_physical(uint32_t address, std::span<uint8_t> out);
  void write_physical(uint32_t address, const void* data, size_t n);
  // Blocks translated from [address, address + n) are translated again.
  void forget_code(uint64_t address, uint64_t n);
  void clear_physical(uint32_t address, uint32_t size);

  // Execution.
  uint32_t trace(RunControl& rc);
  uint32_t run(std::optional<uint32_t> until, RunControl& rc);
  // Runs stop at these addresses, before their instructions, as at an INT3
  // there (cpu_breakpoints.cpp).
  void set_breakpoints(std::vector<uint32_t> addresses);
  bool at_breakpoint(uint32_t eip) const { return std::binary_search(breaks_.begin(), breaks_.end(), eip); }
  // The magic breakpoint, xchg bx,bx: runs stop before it, found in each
  // block the engine translates (cpu_kernel.cpp). On unless switched off.
  void set_magic_break(bool on) { magic_on_ = on; }
  bool at_magic(uint32_t eip) const { return std::binary_search(magic_.begin(), magic_.end(), eip); }
  // A breakpoint, or a magic breakpoint that is still there: one written
  // over since it was found is forgotten (magic_dropped_ set).
  bool stops_at(uint32_t eip) { return at_breakpoint(eip) || magic_here(eip); }
  // The target's own paging (cpu_kernel.cpp): a kernel that loaded CR3
  // with its own page directory, or turned paging off. Its linear memory
  // is read and written through its own tables then.
  bool target_paging();
  kernel::PagingRegisters paging_registers();
  // Physical memory of the engine: false where none is.
  bool read_engine_physical(uint64_t address, std::span<uint8_t> out);
  // Traces, runs and go-tos stop right after an instruction that made an
  // access that one of these sees, with the debug trap (cpu_watchpoints.cpp).
  // Empty when set, else why not (the earlier set then kept).
  std::string set_watchpoints(std::vector<Watchpoint> w);
  // The watchpoint (its index) that the last request stopped for.
  std::optional<size_t> watch_hit() const { return watch_hit_; }
  // Pushes EFLAGS, CS and EIP and enters a handler with IF and TF clear;
  // the vector of the fault when the stack cannot take the frame.
  std::optional<uint32_t> enter_handler(uint32_t handler);
  uint32_t fault(uint32_t vector);
  void stop(Cause c) {
    cause_ = c;
    uc_emu_stop(uc_.get());
  }
  // The engine is to go back `bytes` once it returned (see rewind_).
  void rewind(uint32_t bytes) { rewind_ = bytes; }
  // The target ended (INT 21h AH=4Ch).
  void end(uint8_t status) {
    ended_ = true;
    exit_status_ = status;
    stop(Cause::End);
  }
  // Time passes without instructions, up to instruction count `n`.
  void idle_until(uint64_t n) { icount_ = std::max(icount_, n); }
  void arm_block_hook();

  // A replayed session's next input that a run's time slice took: runs
  // stop at the block boundary at count `n` as at that slice's end
  // (kNoForcedStop: none), and take_forced_stop() is true once after.
  static constexpr uint64_t kNoForcedStop = ~uint64_t{0};
  void force_stop_at(uint64_t n) {
    forced_at_ = n;
    arm_block_hook();
  }
  bool take_forced_stop() { return std::exchange(forced_, false); }
  // True once after a run returned because its time slice was over.
  bool take_slice_end() { return std::exchange(slice_ended_, false); }
  bool slice_pending() const { return slice_ended_; }

  bool stepping() const { return stepping_; }
  bool ended() const { return ended_; }
  uint8_t exit_status() const { return exit_status_; }
  uint64_t instructions() const { return icount_; }
  uint32_t cr2() const { return cr2_; }
  // The guest's CR2, as a page fault delivered to it sets it.
  void set_cr2(uint32_t value);

  // The processor as a checkpoint keeps it: the engine's registers (the
  // system ones too) and the counts of the host's (history.cpp).
  struct State;
  void save_state(State& s);
  void restore_state(const State& s);
  // Goes over a stretch of the history that took nothing from outside
  // (history.cpp): runs without the board's events up to the block that
  // reaches instruction count `end` (false when the engine stopped for
  // anything else), and steps one instruction without them.
  bool replay_to_last_block(uint64_t end);
  std::optional<uint32_t> replay_step(RunControl& rc) { return step(rc); }
  // The count at the start of the block before the one it stopped at.
  uint64_t replay_previous() const { return replay_previous_; }

  // The points as set.
  const std::vector<uint32_t>& breakpoints() const { return breaks_; }
  const std::vector<Watchpoint>& watchpoints() const { return watches_; }
  // While one lives, the machine's watchpoints are set aside: their pages'
  // bits given back, so that a stretch runs again without the page faults
  // (and the steps they make) that were not in it (cpu_replay.cpp).
  class WatchesAside {
   public:
    explicit WatchesAside(Cpu& c);
    ~WatchesAside();
    WatchesAside(const WatchesAside&) = delete;
    WatchesAside& operator=(const WatchesAside&) = delete;
    const std::vector<Watchpoint>& watches() const { return watches_; }

   private:
    Cpu& c_;
    std::vector<Watchpoint> watches_;
  };
  // A point met while a stretch of the history runs again: where its
  // count began, so that it can be found again (replay_to_last_block(mark)
  // stops there; from there it is the point numbered `nth`).
  struct PointMet {
    uint64_t mark = 0;
    uint32_t nth = 0;
    uint32_t address = 0;         // the instruction's, of a breakpoint
    std::optional<size_t> watch;  // a watchpoint's index; none: a breakpoint
  };
  // While one lives, runs again (replay_to_last_block, replay_step) note
  // each instruction executed at a breakpoint's address, before it, and
  // each access that a watchpoint sees, by the engine's hooks: a code hook
  // on each breakpoint's own address, and while watchpoints are set one on
  // memory. Neither changes the run's blocks or counts. The points are
  // those set when it was made; the watchpoints are set aside meanwhile.
  class PointWatch {
   public:
    explicit PointWatch(Cpu& c);
    ~PointWatch();
    PointWatch(const PointWatch&) = delete;
    PointWatch& operator=(const PointWatch&) = delete;
    // Points are numbered from the start of the block they are met in
    // (the engine counts a block's instructions as it enters it), or
    // after count_from(mark) from where the run is now, under that mark.
    void count_from(uint64_t mark);
    void count_by_block();
    // A breakpoint's instruction reached that is not executed again (HLT).
    void meet_break(uint32_t address) { meet(address, std::nullopt); }
    // The last point met, and those met under the mark now.
    const std::optional<PointMet>& last() const { return last_; }
    const std::optional<PointMet>& last_break() const { return last_break_; }
    uint32_t met() const { return n_; }
    // The least watchpoint that the accesses since begin_step() saw.
    void begin_step() { least_.reset(); }
    std::optional<size_t> least_watch() const { return least_; }

   private:
    static void on_code(uc_engine* uc, uint64_t address, uint32_t size, void* self);
    static void on_access(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value, void* self);
    void meet(uint32_t address, std::optional<size_t> watch);
    Cpu& c_;
    WatchesAside aside_;
    std::vector<uint32_t> breaks_;
    std::vector<uc_hook> hooks_;
    bool memory_hooked_ = false;
    std::optional<uint64_t> fixed_;
    uint64_t mark_ = ~uint64_t{0};
    uint32_t n_ = 0;
    std::optional<PointMet> last_, last_break_;
    std::optional<size_t> least_;
  };

 private:
  struct UcClose {
    void operator()(uc_engine* uc) const { uc_close(uc); }
  };
  struct UcContextFree {
    void operator()(uc_context* c) const { uc_context_free(c); }
  };

  // The hooks run inside the engine's C frames: nothing may be thrown
  // through them. A hook that fails keeps its exception here and stops the
  // engine; raise_hook_error() throws it once uc_emu_start has returned.
  template <class F>
  void guarded(F&& body) noexcept;
  void raise_hook_error();
  std::exception_ptr hook_error_;
  static void on_block(uc_engine* uc, uint64_t address, uint32_t size, void* self);
  static void on_interrupt(uc_engine* uc, uint32_t intno, void* self);
  static uint32_t on_in(uc_engine* uc, uint32_t port, int size, void* self);
  static void on_out(uc_engine* uc, uint32_t port, int size, uint32_t value, void* self);

  static uint64_t block_key(uint64_t address, uint32_t size) { return uint64_t{size} << 32 | (address & 0xFFFF'FFFFu); }
  // The low bits of the address: the blocks of a loop lie side by side.
  static size_t block_slot(uint64_t address) { return address & (kBlockSlots - 1); }
  [[gnu::noinline]] void count_block(uint64_t address, uint32_t size);
  [[gnu::noinline]] void block_event(uint64_t address, uint32_t size);
  void replay_block(uint64_t address, uint32_t size);
  uint64_t forced_at_ = kNoForcedStop;
  bool forced_ = false;
  // A run again looks closer only near its end (cpu_replay.cpp).
  void arm_replay_hook();
  // The engine lets a deleted hook go only at the end of a run, and while
  // it has one every block it translates sends its loads and stores down
  // the slow path: an empty run (its exit where it begins) ends it, with
  // no trap flag to raise and nothing of the machine touched. False when
  // the engine failed.
  bool end_deleted_hooks() noexcept;
  uint64_t replay_end_ = 0;  // replaying up to this count (0: not)
  bool replay_reached_ = false;
  uint64_t replay_previous_ = 0;
  uint32_t replay_stop_ = 0;  // the block it stopped before

  void interrupt(uint32_t vector);
  // One instruction by the trap flag, the user's keys served while it waits
  // (INT 16h) but no interrupt line: the stop, if it made one.
  std::optional<uint32_t> step(RunControl& rc);
  // cpu_watchpoints.cpp
  static void on_watched_access(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value, void* self);
  // Writes the page table entries of the watched pages: withheld, or given
  // back for the engine to execute an instruction that touches them.
  void withhold_watched(bool on);
  // The page fault that stopped the engine was a watched page's.
  bool watch_fault();
  // One step with the watched pages given back and the memory hooks on
  // their ranges, for the time of the step.
  class WatchedStep {
   public:
    explicit WatchedStep(Cpu& c);
    ~WatchedStep();
    WatchedStep(const WatchedStep&) = delete;
    WatchedStep& operator=(const WatchedStep&) = delete;

   private:
    Cpu& c_;
    uint32_t eip_ = 0;
    uc_hook hook_ = 0;
  };
  uint32_t pte(uint32_t address);
  void write_pte(uint32_t address, uint32_t pte);
  // The engine from `begin` until `until` (0: its exits).
  uc_err emulate(uint64_t begin, uint64_t until);
  // The target's CR2: the address of its last page fault. The engine's own
  // CR2 says nothing once it returned: its page walks on the way out (and
  // those of a removal of blocks) leave it where they looked. (Nor can it
  // be written: Unicorn 2.1 takes a write of CR2 for one of CR3 as well.)
  uint32_t cr2_ = 0;
  // Starts the engine at `eip` for a run to `until` and the breakpoints.
  uc_err start_run(uint32_t eip, std::optional<uint32_t> until);
  // The stop of a run that reached a breakpoint other than `until`.
  std::optional<uint32_t> breakpoint_stop(uc_err e, std::optional<uint32_t> until);
  std::optional<uint32_t> after_slice(uc_err e, bool stepping, std::optional<uint32_t> until, RunControl& rc);
  void forget_fault();
  // cpu_kernel.cpp: a new block with a magic breakpoint not known yet
  // stops the engine before the block runs; true then.
  bool find_magic(uint64_t address, uint32_t size);
  // The addresses the engine's exits stop at: the breakpoints and the
  // magic breakpoints found, sorted.
  std::vector<uint32_t> exit_addresses() const;
  bool magic_here(uint32_t eip);
  bool magic_dropped_ = false;
  void read_paged(uint32_t address, std::span<uint8_t> out);
  bool write_paged(uint32_t address, const void* data, size_t n);

  const Timer& timer_;
  const InterruptController& pic_;
  Board* board_ = nullptr;

  struct Unmap {
    size_t size;
    void operator()(uint8_t* p) const { munmap(p, size); }
  };
  // Before the engine, which is closed first.
  std::unique_ptr<uint8_t, Unmap> ram_, lfb_;
  std::unique_ptr<uc_engine, UcClose> uc_;
  std::unique_ptr<uc_context, UcContextFree> clean_;

  Cause cause_ = Cause::None;
  uint32_t vector_ = 0;
  bool stepping_ = false;
  uint32_t step_trap_ = 0;  // the target's own trap flag during a step
  // Changes of EIP that a hook asks for are made once the engine returned:
  // the engine does not stop when a hook both moves EIP and stops it.
  uint32_t rewind_ = 0;
  uint32_t soft_handler_ = 0;
  bool ended_ = false;
  uint8_t exit_status_ = 0;
  uint64_t icount_ = 0;
  // The block hook looks closer only once icount_ reaches this: the next
  // tick, or at once while stepping, while an interrupt waits for IF, or
  // when the watchdog says the run's time slice is over.
  std::atomic<uint64_t> check_at_{kTickInstructions};
  // The time slice: while the engine runs, a thread of the host's waits for
  // slice_end_ and then sets check_at_ to 0, so that the next block hook
  // stops the run at a block boundary (the block neither runs nor counts:
  // the count stays exact). Nothing but the block hook stops the engine.
  class Watchdog {
   public:
    Watchdog(std::atomic<uint64_t>& check_at, std::atomic<bool>& over);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    void arm(int64_t deadline_ns);
    void disarm();

   private:
    void watch();
    std::atomic<uint64_t>& check_at_;
    std::atomic<bool>& over_;
    std::mutex mutex_;
    std::condition_variable wake_;
    int64_t deadline_ = 0;  // steady clock; 0: nothing runs
    bool quit_ = false;
    std::thread thread_;
  };
  std::atomic<bool> slice_over_{false};
  bool slice_ended_ = false;
  Watchdog watchdog_{check_at_, slice_over_};
  struct BlockCount {
    uint64_t key = ~uint64_t{0};
    uint32_t n = 0;
  };
  static constexpr size_t kBlockSlots = 4096;
  std::array<BlockCount, kBlockSlots> block_cache_{};
  std::vector<uint32_t> breaks_;  // sorted
  std::vector<uint32_t> magic_;   // sorted
  bool magic_on_ = true;
  std::vector<Watchpoint> watches_;
  std::map<uint32_t, uint32_t> watched_pages_;  // page number -> the bits it withholds
  std::optional<size_t> watch_hit_;
};

}  // namespace kmx::pc
