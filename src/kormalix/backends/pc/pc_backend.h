// The pc backend: the target runs on an emulated PC whose processor is the
// Unicorn engine, with a VGA (mode 13h with its palette, a 320 x 200
// hi-colour mode), a timer and a keyboard on interrupt lines 0 and 1, and a
// few services (end, heap, interrupt handlers, video modes, keys, a data
// file). See the README for the target's side of the interface.
#pragma once

#include <cstddef>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kormalix/backend.h"
#include "kormalix/kernel/exceptions.h"
#include "kormalix/symbols/symbols.h"

namespace kmx {

namespace pc {
class Clock;
class History;
}

class PcBackend final : public Backend {
 public:
  // Loads the image (and the data file); throws LoadError.
  explicit PcBackend(const BackendOptions& options);
  // The same, with the timer's sleeping counted in `clock` (which outlives
  // the backend) instead of the steady clock: for tests.
  PcBackend(const BackendOptions& options, const pc::Clock& clock);
  ~PcBackend() override;
  PcBackend(const PcBackend&) = delete;
  PcBackend& operator=(const PcBackend&) = delete;

  Registers registers() override;
  SystemInfo system() override;
  uint16_t take_irqs() override;
  uint32_t initial_data_address() override;
  void read_memory(uint32_t address, std::span<uint8_t> out) override;
  uint32_t trace(RunControl& rc) override;
  uint32_t run_to(uint32_t address, RunControl& rc) override;
  uint32_t run(RunControl& rc) override;
  void show(int view, MachineMemory& m) override;
  // Symbols come from the image when it is an ELF file (places.cpp).
  uint32_t resolve(const std::string& where) override;
  void set_breakpoints(std::vector<uint32_t> addresses) override;
  // Watchpoints of any length, on the target's memory and the frame
  // buffers (cpu_watchpoints.cpp).
  std::string set_watchpoints(std::vector<Watchpoint> w) override;
  StopFacts stop_facts() override { return facts_; }
  std::string set_register(const std::string& name, uint32_t value) override;
  // The target's memory and the video memory, through the page tables.
  std::string write_memory(uint32_t address, std::span<const uint8_t> bytes) override;
  std::vector<MachineRegister> machine_registers() override;
  std::string describe(uint32_t address) override;
  std::vector<std::string> symbol_names(const std::string& prefix, size_t max) override;
  std::optional<SourcePlace> source_place(uint32_t address) override;
  std::vector<CallFrame> backtrace(int max) override;
  // The image and the data file read again into a new machine.
  std::string restart() override;
  std::string end_description() const override;
  // Kernel debugging (kernel.cpp): every exception stops the target, the
  // tables and page tables of the engine's registers, the data window on
  // physical memory, the debug port; views of text for a target that set
  // no video mode.
  std::string catch_exceptions(std::vector<int> vectors) override;
  std::vector<std::string> system_tables() override;
  std::vector<std::string> page_walk(uint32_t linear) override;
  std::string set_physical_memory(bool physical) override;
  std::string debug_port_text() override;
  void read_windows(std::span<const MemoryWindow> windows) override;
  // Backwards through the history of checkpoints (history.h).
  std::string reverse_refusal() override;
  uint32_t reverse_trace(RunControl& rc) override;
  uint32_t reverse_run(RunControl& rc) override;

  // What the target's end (INT 21h AH=4Ch) left, once it ended.
  bool ended() const;
  uint8_t exit_status() const;
  // Instructions emulated so far (the clock of the timer).
  uint64_t instructions() const;
  // Timer ticks so far.
  uint64_t ticks() const;
  // The history's bytes and checkpoints now, and whether older ones went
  // for its budget.
  struct HistoryUse {
    uint64_t bytes = 0;
    size_t checkpoints = 0;
    bool dropped = false;
  };
  HistoryUse history_use() const;

 private:
  class Machine;
  friend class pc::History;
  // A forward request with its checkpoint before it and its stop after.
  uint32_t recorded(bool trace, std::optional<uint32_t> until, RunControl& rc);  // history.cpp
  // The facts of the stop of a request that ends with `reason`.
  uint32_t stopped(uint32_t reason);
  // The image's symbols, read when first asked for; null for an image
  // without them (a flat binary), with the reason in symbols_error_.
  const symbols::Table* symbols();
  // kernel.cpp
  std::optional<kernel::ExceptionEvent> exception_event(uint32_t reason);
  // The exception of stop `reason` delivered to the guest's handler:
  // nothing then, else the stop (the triple fault's is #DF's vector).
  std::optional<uint32_t> deliver(uint32_t reason);
  uint32_t with_delivery(const std::function<uint32_t()>& request, bool step, std::optional<uint32_t> until, RunControl& rc);
  bool show_text_view(int view, MachineMemory& m);

  BackendOptions options_;
  const pc::Clock* clock_ = nullptr;  // not owned; null: the steady clock
  std::unique_ptr<Machine> m_;
  std::unique_ptr<symbols::Table> symbols_;
  std::optional<std::string> symbols_error_;
  StopFacts facts_;
  // The exceptions of the last stop, oldest first (more than one: the
  // deliveries that raised the next), and whether they ended in a triple
  // fault; why the guest's gate was not used.
  std::vector<kernel::ExceptionEvent> chain_;
  bool triple_fault_ = false;
  std::string refused_;
  std::bitset<32> caught_;  // the exceptions that stop a kernel with its own IDT
  bool physical_ = false;      // the data window reads physical memory
  uint32_t data_address_ = 0;  // the data window's, as last read
  std::unique_ptr<pc::History> history_;
};

// The backend's entry for the host (pc_module.cpp): the make of it loads
// the module kormalix-pc.so, once for the process, and calls its factory.
BackendEntry pc_backend_entry();

}  // namespace kmx

// The module's one entry point, found with dlsym under its C name. No
// exception crosses it: when the image cannot be loaded it returns nullptr
// with the reason in `error` (at most `size` bytes with its terminating
// zero) and `*load_error` set when that is a LoadError (the user's file),
// cleared for any other failure.
// Ownership: a non-null result is a new backend that the caller owns from
// then on; it puts it into a std::unique_ptr<Backend> at once, which deletes
// it through Backend's virtual destructor (code of the module, which stays
// loaded for as long as the process runs).
extern "C" kmx::Backend* kmx_pc_backend_create(const kmx::BackendOptions* options, char* error, std::size_t size,
                                              int* load_error) noexcept;
