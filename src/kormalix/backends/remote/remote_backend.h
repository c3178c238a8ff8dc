// The remote backend: the target is whatever a GDB remote-protocol stub
// holds (gdbserver, qemu-user, QEMU's PC, any other stub), reached through
// the layers of this folder: packets (packet.h), their sending and the
// wait for replies (rsp_client.h), the typed requests (stub_client.h), and
// here the process: its stops, steps, runs and breakpoints. What it reads
// is kept in a MemoryCache, stops are translated by stop_translation.h and
// the views come from process_view.h. The machines built on a stub derive
// from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kormalix/backend.h"
#include "kormalix/instruction_facts.h"
#include "kormalix/backends/common/read_wait.h"
#include "kormalix/backends/common/signal_ledger.h"
#include "kormalix/backends/remote/memory_cache.h"
#include "kormalix/backends/remote/points.h"
#include "kormalix/backends/remote/process_view.h"
#include "kormalix/backends/remote/rsp_client.h"
#include "kormalix/backends/remote/stop_translation.h"
#include "kormalix/backends/remote/stub.h"
#include "kormalix/backends/remote/stub_client.h"
#include "kormalix/backends/remote/target_description.h"
#include "kormalix/symbols/symbols.h"

namespace kmx::remote {

// How a breakpoint is planted: a software one (Z0), a hardware one (Z1),
// or INT3 written with M and the byte put back when it is removed.
enum class BreakpointWay { Z0, Z1, WrittenInt3 };
// The way to try where `way` got `answer` to an insert: after Z0, refused
// here or unknown to the stub, a hardware breakpoint may still do; after
// Z1 unknown to the stub, INT3 written. Z1 refused here, or INT3 not
// written: none (nullopt). A way that the stub does not know is skipped
// from then on (its answer is taken as Unsupported without asking), so
// only that changes the way for the session; a refusal is of one address.
std::optional<BreakpointWay> next_way(BreakpointWay way, Answer answer);

class RemoteBackend : public Backend {
 public:
  explicit RemoteBackend(Link link);  // throws LoadError
  ~RemoteBackend() override;

  Registers registers() override;
  SystemInfo system() override;
  uint16_t take_irqs() override { return std::exchange(irqs_, 0); }
  uint32_t initial_data_address() override { return registers().esp; }
  void read_memory(uint32_t address, std::span<uint8_t> out) override;
  void read_windows(std::span<const MemoryWindow> windows) override;
  uint32_t trace(RunControl& rc) override;
  uint32_t run_to(uint32_t address, RunControl& rc) override;
  uint32_t run(RunControl& rc) override;
  void show(int view, MachineMemory& m) override;
  std::string end_description() const override { return end_text_; }

  uint32_t resolve(const std::string& where) override;
  void set_breakpoints(std::vector<uint32_t> addresses) override;
  std::string set_watchpoints(std::vector<Watchpoint> w) override;
  StopFacts stop_facts() override;
  std::string set_register(const std::string& name, uint32_t value) override;
  std::string write_memory(uint32_t address, std::span<const uint8_t> bytes) override;
  std::vector<MachineRegister> machine_registers() override;
  std::string describe(uint32_t address) override;
  std::vector<std::string> symbol_names(const std::string& prefix, size_t max) override;
  std::optional<SourcePlace> source_place(uint32_t address) override;
  std::vector<CallFrame> backtrace(int max) override;
  std::string restart() override;
  // Backwards through the stub's bs and bc, where its qSupported reply
  // offers ReverseStep+ and ReverseContinue+ (remote_reverse.cpp).
  std::string reverse_refusal() override;
  uint32_t reverse_trace(RunControl& rc) override;
  uint32_t reverse_run(RunControl& rc) override;

 protected:
  // Keys typed while the target runs: into the program's terminal.
  virtual void forward_keys(RunControl& rc);
  // Called after the target stopped (not after it ended).
  virtual void stopped() {}
  // Whether memory read at a stop may be kept across a step of an
  // instruction that changes none of it (or only bytes it names). A machine
  // whose devices write memory on their own says no.
  virtual bool steps_keep_memory() const { return true; }
  // Requests of the machine's own asked with every stop's registers, in
  // the same round trip, and their replies (a monitor command's reply is
  // the text of its output).
  virtual std::vector<std::string> stop_requests() { return {}; }
  virtual void stop_replies(const std::vector<std::string>& /*replies*/) {}
  bool ended() const { return ended_; }
  // Asked now and then while the target runs with the user able to type
  // (a run, a go-to, a step): why it can never stop by itself, in words,
  // or empty. Words end the wait: the target is broken into and the stop
  // (a break) carries them as its stop_facts().words.
  virtual std::string stuck() { return {}; }
  // Reads physical memory through the stub's physical memory mode (QEMU's
  // Qqemu.PhyMemMode), past the cache; false when the stub refuses a part.
  bool read_physical(uint32_t address, std::span<uint8_t> out);
  // A hardware breakpoint at `address` and a continue, for a machine that
  // must reach its first instruction; false when it stopped elsewhere.
  bool run_to_first(uint32_t address);
  // The machine was started again under the same stub (a reset): what was
  // known of the last stop, the breakpoints and the watchpoints are gone.
  void forget_the_target();

 private:
  class GoTo;
  enum class How { Step, Continue };
  // A continue with the user's breakpoints and watchpoints planted (and
  // `target`, a go-to's own, when given), stepping first off a breakpoint
  // at EIP. `hit`: the stop reason of a breakpoint (3) or a watchpoint (1)
  // that made the stop; `at_target`: the stop is the go-to's.
  struct Went {
    Stop stop;
    std::optional<uint32_t> hit;
    bool at_target = false;
  };
  Went go_on(int sig, RunControl& rc, std::optional<uint32_t> target = std::nullopt);
  // Plants the user's watchpoints (`breaks` false) or breakpoints in one
  // round trip (a second for those that fall back to another type);
  // lift_points() takes all that were planted out again.
  std::string plant_points(bool breaks);  // why one could not be planted, or empty
  void lift_points();
  // The classification of a continue's stop: a watchpoint's or a
  // breakpoint's, noted in facts_.
  std::optional<uint32_t> hit_of(const Stop& s);
  Went run_by_steps(int sig, RunControl& rc, std::optional<uint32_t> target);
  const std::vector<RegisterDescription>& description();
  const symbols::Table* symbol_table();
  RspClient& client() { return *link_.client; }
  // `keep`: the memory that the step writes, when the rest of what was read
  // at this stop stays true after it (null: all of it is read again).
  // `keeps_system`: the step cannot have moved the program break or the
  // mappings (no system call, no signal), so the system pane stays.
  Stop resume(How how, int sig, RunControl* rc, const MemoryWrites* keep = nullptr, uint32_t old_esp = 0, bool keeps_system = false);
  void break_in();
  uint32_t report(const Stop& s);
  uint32_t step(RunControl& rc, bool& done);
  void lost(const std::string& why);
  // The stop reply said the target ended (W or X): from here on nothing is
  // sent for it.
  void ended_with(const Stop& s);
  bool input_cannot_come(RunControl& rc);
  std::optional<uint32_t> read32(uint32_t address);
  void set_eip(uint32_t eip);
  // Plants a breakpoint, trying the ways from `from` on (see next_way);
  // the way it took, or nullopt when none works.
  std::optional<BreakpointWay> plant(uint32_t address, BreakpointWay from = BreakpointWay::Z0);
  void unplant(uint32_t address, BreakpointWay way);
  std::optional<uint32_t> auxv_entry();
  // Reads the ranges into the cache, with the registers and the number of
  // threads too when asked, in as few round trips as the stub allows.
  void fetch(const std::vector<Range>& ranges, bool with_registers, bool count_threads = false, bool machine_asks = false);
  // After a stop: what the next screen reads, fetched together. `kept`:
  // the memory of the last stop was kept across a step that wrote these.
  void prefetch(const std::string& stop_reply, const MemoryWrites* kept = nullptr, uint32_t old_esp = 0);
  void take_registers(const std::string& g);

  Link link_;
  StubClient stub_;
  MemoryCache memory_;   // memory as of this stop
  ProcessView process_;
  UniqueFd epoll_;
  std::optional<Registers> regs_;  // as of this stop
  int threads_ = 0;          // the target's threads as last counted: 0 not known since it last ran, 1, 2 more; -1 the stub cannot tell
  bool flat_user_ = false;   // the code runs at privilege 3 with one data selector in DS, ES and SS
  bool holds_a_process_ = false;  // the stub offers a process's auxiliary vector: not a whole machine
  std::optional<uint32_t> data_window_;             // where the data window was at the last stop
  Registers last_regs_;
  uint16_t irqs_ = 0;
  bool ended_ = false;
  std::string stop_thread_;  // the thread of the last stop as the stub named it; a step steps it alone
  uint32_t end_result_ = 0;
  std::string lost_why_;  // why the stub went away, told at the end
  std::string end_text_;  // how the target ended ("exited with status 3"), once it has
  common::InputWatch input_watch_;  // whether the program waits for input from its terminal
  int reader_pid_ = 0;    // the process of this machine whose reads are the program's (0: none known)
  bool reader_is_program_ = false;  // that process is the program itself (gdbserver's), not an emulator
  common::SignalLedger signals_;
  std::optional<SystemInfo> system_;  // as of this stop, kept across steps that enter no kernel
  std::optional<SystemInfo> last_system_;  // the last one read, shown once the target has ended
  uint8_t bp_saved_ = 0;  // the byte that a written INT3 replaced
  bool backwards_ = false;      // resumes go backwards (bs, bc) for the request being served
  bool may_go_back(const char* feature, const char* how);  // remote_reverse.cpp
  std::string last_stop_reply_;  // the stop reply of the last resume, as the stub sent it

  struct Planted {
    PointType type;
    uint32_t address;
    uint32_t length;
  };
  std::vector<uint32_t> breakpoints_;   // the user's
  std::vector<Watchpoint> watchpoints_;
  std::vector<Planted> planted_;        // in the stub while the target runs
  std::vector<size_t> stepped_;         // the watchpoints that the stub cannot watch, watched by stepping (of the last plant)
  StopFacts facts_;                     // of the last stop
  std::string point_trouble_;           // why a point of the user's was not planted for the last request, told after its words
  std::string g_;                       // the last `g` reply: every register the stub gives
  std::optional<std::vector<RegisterDescription>> description_;  // read when first asked for
  std::unique_ptr<symbols::Table> symbols_;
  bool symbols_tried_ = false;
  std::string symbols_files_;           // the files mapped when the symbols were read (a process of this machine)
  uint32_t symbol_bias_ = 0;            // where a position-independent program runs, less its link address (qemu-user)
};

// A machine whose stub the host started: restart() ends the stub and
// starts it again on the same program, arguments and standard input.
// Everything else is the machine's.
class RestartingBackend final : public Backend {
 public:
  RestartingBackend(BackendOptions options, std::unique_ptr<Backend> first) : options_(std::move(options)), b_(std::move(first)) {}
  Registers registers() override { return b_->registers(); }
  SystemInfo system() override { return b_->system(); }
  uint16_t take_irqs() override { return b_->take_irqs(); }
  uint32_t initial_data_address() override { return b_->initial_data_address(); }
  void read_memory(uint32_t address, std::span<uint8_t> out) override { b_->read_memory(address, out); }
  void read_windows(std::span<const MemoryWindow> windows) override { b_->read_windows(windows); }
  uint32_t trace(RunControl& rc) override { return b_->trace(rc); }
  uint32_t run_to(uint32_t address, RunControl& rc) override { return b_->run_to(address, rc); }
  uint32_t run(RunControl& rc) override { return b_->run(rc); }
  void show(int view, MachineMemory& m) override { b_->show(view, m); }
  uint32_t resolve(const std::string& where) override { return b_->resolve(where); }
  void set_breakpoints(std::vector<uint32_t> addresses) override { b_->set_breakpoints(std::move(addresses)); }
  std::string set_watchpoints(std::vector<Watchpoint> w) override { return b_->set_watchpoints(std::move(w)); }
  StopFacts stop_facts() override { return b_->stop_facts(); }
  std::string set_register(const std::string& name, uint32_t value) override { return b_->set_register(name, value); }
  std::string write_memory(uint32_t address, std::span<const uint8_t> bytes) override { return b_->write_memory(address, bytes); }
  std::vector<MachineRegister> machine_registers() override { return b_->machine_registers(); }
  std::string describe(uint32_t address) override { return b_->describe(address); }
  std::optional<SourcePlace> source_place(uint32_t address) override { return b_->source_place(address); }
  std::vector<CallFrame> backtrace(int max) override { return b_->backtrace(max); }
  std::string end_description() const override { return b_->end_description(); }
  std::string restart() override;

 private:
  BackendOptions options_;
  std::unique_ptr<Backend> b_;
};

std::unique_ptr<Backend> make_remote_backend(const BackendOptions& options);

}  // namespace kmx::remote
