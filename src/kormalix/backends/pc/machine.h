// The emulated PC as one board: the processor and the devices it reaches
// through ports, services and interrupt lines. Internal to the pc backend.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kormalix/backends/pc/clock.h"
#include "kormalix/backends/pc/cpu.h"
#include "kormalix/backends/pc/image.h"
#include "kormalix/backends/pc/kernel.h"
#include "kormalix/backends/pc/keyboard.h"
#include "kormalix/backends/pc/layout.h"
#include "kormalix/backends/pc/pc_backend.h"
#include "kormalix/backends/pc/pic.h"
#include "kormalix/backends/pc/session_log.h"
#include "kormalix/backends/pc/vga.h"

namespace kmx {

class MachineMemory;

namespace pc {

// Where the target's parts go: read and placed before the engine opens.
struct Placement {
  Image image;
  std::vector<uint8_t> data;  // the data file, if any
  bool has_data = false;
  uint32_t stack_low = 0, stack_top = 0;
  uint32_t file_base = 0, heap_base = 0;
};

}  // namespace pc

class PcBackend::Machine final : public pc::Board {
 public:
  explicit Machine(const BackendOptions& o);
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  Registers registers() { return cpu_.registers(); }
  SystemInfo system() const { return SystemInfo{0, heap_base_, heap_top_, heap_cur_, file_base_, vga_.mode}; }
  uint16_t take_irqs() { return std::exchange(pic_.seen, uint16_t{0}); }
  uint32_t initial_data_address() const { return initial_data_; }
  void read_memory(uint32_t address, std::span<uint8_t> out) { cpu_.read_memory(address, out); }
  uint32_t trace(RunControl& rc);
  uint32_t run(std::optional<uint32_t> until, RunControl& rc);
  void set_breakpoints(std::vector<uint32_t> a) { cpu_.set_breakpoints(std::move(a)); }
  std::string set_watchpoints(std::vector<Watchpoint> w) { return cpu_.set_watchpoints(std::move(w)); }
  std::optional<size_t> watch_hit() const { return cpu_.watch_hit(); }
  pc::Cpu& cpu() { return cpu_; }
  const pc::DebugPort& debug_port() const { return debug_port_; }
  bool present(uint32_t address) { return cpu_.present(address); }
  void show(int view, MachineMemory& m);  // views.cpp

  bool ended() const { return cpu_.ended(); }
  uint8_t exit_status() const { return cpu_.exit_status(); }
  uint64_t instructions() const { return cpu_.instructions(); }
  uint64_t ticks() const { return timer_.ticks; }
  void use_clock(const pc::Clock& c) { clock_.use(c); }

  // Everything but memory, for a checkpoint (history.cpp); the memory the
  // history compares reaches up to memory_extent().
  struct State;
  std::unique_ptr<State> save_state();
  void restore_state(const State& s);
  uint32_t memory_extent() const { return heap_cur_; }
  // Told before and after each input from outside the instruction count
  // (a tick, keys, a line delivered, a sleep's tick; and every few time
  // slices) while a history records: `begin` notes the state before, `done`
  // that the input is in.
  struct Recorder {
    virtual void begin(Machine& m) = 0;
    virtual void done(Machine& m) = 0;
    virtual void cancel(Machine& m) = 0;  // nothing came after all

   protected:
    ~Recorder() = default;
  };
  void record_inputs(Recorder* r) { recorder_ = r; }
  // A replayable session: every input from outside the instruction count
  // (keys, breaks, the rounds of a sleep that real time decides) recorded
  // into the log, or taken from it at the same counts (session_inputs.cpp).
  void use_session(SessionLog* s);
  // The break key between the deliveries of a kernel's exceptions
  // (kernel.cpp), looked for when `look` (a time slice went by), or in a
  // replay where it was recorded.
  bool delivery_break(RunControl& rc, bool look);

  // pc::Board
  void serve(uint32_t vector) override;  // services.cpp
  uint32_t in(uint32_t port, int size) override;
  void out(uint32_t port, int size, uint32_t value) override;
  std::optional<uint32_t> service_lines(RunControl& rc, bool poll_user) override;
  std::optional<uint32_t> wait_for_key(RunControl& rc) override;
  std::optional<uint32_t> halt(bool stepping, RunControl& rc) override;

 private:
  explicit Machine(pc::Placement p);

  // services.cpp
  void dos();
  void video();
  void keyboard_bios();

  std::optional<uint32_t> lines(RunControl& rc, bool poll_user, bool* keys = nullptr);
  bool keys_in_lines_ = false;
  static constexpr int kSlicesPerCheckpoint = 4;
  std::optional<bool> sleep_to_tick(RunControl& rc);
  std::optional<uint32_t> idle_tick(RunControl& rc);

  void key_arrived(Key k);
  bool take_user_keys(RunControl& rc, InputPlace p) { return give_keys(outside_keys(rc, p)); }
  bool give_keys(const std::vector<Key>& keys) {
    if (recorder_ && !keys.empty() && !in_lines_) recorder_->begin(*this);
    for (const Key k : keys) key_arrived(k);
    if (recorder_ && !keys.empty() && !in_lines_) recorder_->done(*this);
    return !keys.empty();
  }
  // session_inputs.cpp: what the user gives at place `p` (from the log
  // in a replay, which the user's own keys do not change), recorded.
  bool replaying() const { return session_ != nullptr && session_->replaying(); }
  bool recording() const { return session_ != nullptr && session_->recording(); }
  void diverged(std::string words);
  bool stop_diverged_ = false;  // the replay went elsewhere: the request stops
  bool outside_break(RunControl& rc, InputPlace p, int timeout_ms = 0);
  std::vector<Key> outside_keys(RunControl& rc, InputPlace p);
  bool outside_wanted(RunControl& rc, const std::string& where);
  std::optional<bool> replay_sleep(RunControl& rc);
  void recorded_sleep(std::vector<Key> keys, bool due);
  // The replay's next input in its place at this count, once taken.
  const SessionEvent* replayed(InputPlace p);
  void take_replayed();
  // A run stopped at a recorded slice's count found no input there.
  void check_forced_stop();
  SessionLog* session_ = nullptr;
  Recorder* recorder_ = nullptr;
  bool in_lines_ = false;  // within service_lines, which tells the recorder itself
  int slices_ = 0;         // time slices since the recorder was last told
  void update_deliverable() {
    pic_.update();
    cpu_.arm_block_hook();
  }

  // The devices come before the processor, which refers to the timer and
  // the interrupt controller.
  pc::Timer timer_;
  pc::InterruptController pic_;
  pc::Keyboard keyboard_;
  pc::Vga vga_;
  pc::DebugPort debug_port_;
  pc::Cpu cpu_{timer_, pic_};

  // The run time: real time while a request lets the target execute,
  // stopped while the debugger has the screen. The timer's schedule of
  // sleeping counts in it.
  class RunClock {
   public:
    explicit RunClock(const pc::Clock& c) : clock_(&c) {}
    int64_t now() const { return total_ + (since_ ? clock_->now_ns() - *since_ : 0); }
    void use(const pc::Clock& c) { clock_ = &c; }
    class Running {
     public:
      explicit Running(RunClock& c) : c_(c) { c_.since_ = c_.clock_->now_ns(); }
      ~Running() {
        c_.total_ += c_.clock_->now_ns() - *c_.since_;
        c_.since_.reset();
      }
      Running(const Running&) = delete;
      Running& operator=(const Running&) = delete;

     private:
      RunClock& c_;
    };

   private:
    const pc::Clock* clock_;  // not owned: outlives the machine
    int64_t total_ = 0;
    std::optional<int64_t> since_;  // the clock when the running began
  };
  RunClock clock_{pc::steady_clock()};
  bool halted_ = false;          // a break ended a HLT: the next run sleeps on
  bool scheduled_tick_ = false;  // the tick being served fell on the schedule
  bool keys_ = false;            // the last sleep_to_tick took keys

  // Memory
  uint32_t heap_base_ = 0, heap_top_ = pc::kRamEnd, heap_cur_ = 0, file_base_ = 0;
  uint32_t initial_data_ = 0;
};

}  // namespace kmx
