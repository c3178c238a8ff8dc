// The native backend's class, which the files of its parts share:
//   native_backend.cpp  the load, the registers and memory, the requests
//                       and the stop reasons of what came back;
//   waits.cpp           resuming the program and the wait of every request;
//   breakpoints.cpp     the user's breakpoints and the go-to's, planted
//                       while the program runs, and the watchpoints in
//                       the debug registers;
//   edits.cpp           the registers and memory that the host changes,
//                       the registers beyond the debugger's eight,
//                       starting the program again, and its core file;
//   symbols.cpp         the program's symbols and the places they name;
//   views.cpp           the host's views of the program.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kormalix/backend.h"
#include "kormalix/backends/common/read_wait.h"
#include "kormalix/backends/common/signal_ledger.h"
#include "kormalix/backends/common/terminal.h"
#include "kormalix/backends/native/debug_registers.h"
#include "kormalix/backends/native/keeper.h"
#include "kormalix/backends/native/tracee.h"
#include "kormalix/symbols/symbols.h"
#include "kormalix/unique_fd.h"
#include "machine/look_streak.h"

namespace kmx::native {

// While the program loads nobody can press a key; only a signal to the
// host stops the wait.
class LoadControl final : public RunControl {
 public:
  bool poll(int timeout_ms, int fd) override;
  std::vector<Key> take_keys() override { return {}; }
};

// How a wait looks for a single step's end before it sleeps, by the
// processors the host may use (see waits.cpp): for `longest`; with
// `keep_processor` the program's processor is kept awake between steps;
// with `give_way` each look yields the host's processor.
struct StepLook {
  std::chrono::microseconds longest;
  bool keep_processor;
  bool give_way;
  bool operator==(const StepLook&) const = default;
};
StepLook step_look_for(int processors);
StepLook step_look_for_host();

class NativeBackend final : public Backend {
 public:
  explicit NativeBackend(const BackendOptions& o);
  // A process that runs already (see attach.cpp).
  explicit NativeBackend(Tracee::Running running);
  // A process that the host attached to is let go with its own signal.
  ~NativeBackend() override {
    if (tracee_) tracee_->detach(signals_.pending());
  }

  Registers registers() override;
  SystemInfo system() override;
  uint16_t take_irqs() override { return std::exchange(irqs_, 0); }
  uint32_t initial_data_address() override;
  void read_memory(uint32_t address, std::span<uint8_t> out) override;
  bool try_read_memory(uint32_t address, std::span<uint8_t> out) override;
  void read_windows(std::span<const MemoryWindow> windows) override;
  uint32_t trace(RunControl& rc) override;
  uint32_t run_to(uint32_t address, RunControl& rc) override;
  uint32_t run(RunControl& rc) override;
  void show(int view, MachineMemory& m) override;
  uint32_t resolve(const std::string& where) override;
  std::optional<uint32_t> symbol_address(const std::string& name) override;
  void set_breakpoints(std::vector<uint32_t> addresses) override;
  std::string set_watchpoints(std::vector<Watchpoint> w) override;
  StopFacts stop_facts() override { return facts_; }
  std::string set_register(const std::string& name, uint32_t value) override;
  std::string write_memory(uint32_t address, std::span<const uint8_t> bytes) override;
  std::vector<MachineRegister> machine_registers() override;
  std::string describe(uint32_t address) override;
  std::vector<std::string> symbol_names(const std::string& prefix, size_t max) override;
  std::optional<SourcePlace> source_place(uint32_t address) override;
  std::vector<CallFrame> backtrace(int max) override;
  std::string restart() override;
  SavedCore write_core(const std::string& path) override;
  std::string end_description() const override { return end_text_; }

 private:
  // What a resumed target came back with.
  struct Outcome {
    enum class Kind { Signal, Break, Exec, Ended } kind;
    int sig = 0;
    siginfo_t info{};
    std::optional<size_t> watch;  // the watchpoint whose debug register fired at this trap
  };

  // The load: the program started and run to its entry point, as made
  // and as started again.
  void start();
  // Each request begins with no facts of the earlier stop.
  void begin_request();

  // The requests and their stops (native_backend.cpp).
  // The stop reason of an outcome other than a finished step or one of our
  // breakpoints.
  uint32_t report(const Outcome& o);
  bool step_done(const Outcome& o) const;
  uint32_t step(RunControl& rc, bool& done);
  void keep_code(uint32_t address, std::span<const uint8_t> bytes);

  // The waits (waits.cpp).
  void open_waits(int terminal);
  Outcome resume(Tracee::How how, int sig, RunControl& rc);
  Outcome resume_and_wait(Tracee::How how, int sig, RunControl& rc);
  Outcome wait_for_stop(Tracee::How how, RunControl& rc, bool quick);
  std::optional<Outcome> handle(const Event& ev, Tracee::How how, bool interrupted);
  void forward_keys(RunControl& rc);
  bool input_cannot_come(RunControl& rc);
  bool other_child_ended() const;

  // Breakpoints (breakpoints.cpp): the --break places and the go-to's
  // address, as INT3 bytes in the program only while it runs.
  using Planted = Tracee::Patch;
  bool planted_at(uint32_t address) const;
  bool at_breakpoint(uint32_t eip) const { return std::binary_search(breaks_.begin(), breaks_.end(), eip); }
  std::vector<Planted> plant_breakpoints(std::optional<uint32_t> also);
  void remove_breakpoints(const std::vector<Planted>& planted, const Outcome& o);
  // The breakpoint that the outcome stopped at, with EIP put back on it.
  bool stopped_at_breakpoint(const std::vector<Planted>& planted, const Outcome& o);
  uint32_t run_with_breakpoints(RunControl& rc);
  class GoTo;

  // Symbols (symbols.cpp): the --start and --break places, view 2's head.
  const symbols::Table& symbol_table();

  // Views (views.cpp).
  std::vector<std::string> where_head();
  void note_fault(const Outcome& o);

  // The program.
  BackendOptions options_;  // as it was made (none when attached)
  std::string path_;
  common::Terminal term_;
  std::unique_ptr<Tracee> tracee_;
  // Attached to a process that keeps its own terminal: views 0 and 1 show
  // this line, and keys typed during a run are not sent to it.
  bool attached_ = false;
  std::string output_line_;

  // Its stops.
  Registers last_regs_;
  uint16_t irqs_ = 0;
  common::SignalLedger signals_;
  bool ended_ = false;
  uint32_t end_result_ = kStopEnded;
  std::string end_text_;     // how it ended, in words
  StopFacts facts_;          // of the last stop
  siginfo_t last_signal_{};  // the last signal it was sent: who sent a fatal one
  pid_t signalled_pid_ = 0;  // the program's own pid when that signal came
  SystemInfo sys_;           // as of the last stop that may have changed it
  bool sys_stale_ = true;
  // The first bytes at EIP, as the last read of the code window found them.
  uint8_t code_at_eip_[16] = {};
  uint32_t code_eip_ = 0;
  bool code_cached_ = false;

  // The waits.
  UniqueFd sigfd_;
  UniqueFd epoll_;
  common::InputWatch input_watch_;  // whether it waits for input from its terminal
  bool stepped_icebp_ = false;  // the last step was of ICEBP (F1)
  StepLook look_{};             // for a step's end, before the wait
  LookStreak step_looks_;       // whether those looks find it in time
  std::unique_ptr<ProcessorKeeper> keeper_;  // made at the first step, where it pays

  // Breakpoints.
  std::vector<uint32_t> breaks_;  // sorted
  // Watchpoints, as the debug registers hold them.
  std::vector<DebugSlot> slots_;

  // Symbols.
  std::unique_ptr<symbols::Table> symbols_;  // made when first needed
  std::string symbols_files_;                // the files mapped when they were read
  std::string symbols_maps_;                 // the memory map as last read

  // Views.
  std::optional<uint32_t> fault_address_;  // of the page fault last reported
};

}  // namespace kmx::native
