// The remote backend: the target is whatever a GDB remote-protocol stub
// holds (gdbserver, qemu-user, QEMU's PC, any other stub), reached through
// RspClient. The machines built on a stub derive from it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kormalix/backend.h"
#include "kormalix/instruction_facts.h"
#include "kormalix/backends/common/signal_ledger.h"
#include "kormalix/backends/common/terminal.h"
#include "kormalix/backends/remote/rsp_client.h"
#include "kormalix/backends/remote/stub.h"

namespace kmx::remote {

// What the backend talks to, and what it owns for the session.
struct Link {
  std::unique_ptr<PrivateDir> dir;     // the stub's sockets; removed last
  std::unique_ptr<StubProcess> stub;   // null for a stub that someone else started
  std::unique_ptr<common::Terminal> term;  // the program's terminal (without a pty for --connect)
  UniqueFd held;                       // a descriptor kept open for the stub's sake (its protocol pty)
  std::unique_ptr<RspClient> client;
  bool local_process = false;          // the target is a process of this machine that /proc shows
  bool run_to_entry = false;           // a program we started: run it to its own entry point first
  bool signal_breaks = false;          // the stub reads nothing while the target runs: SIGINT to it breaks in
};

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
  // Text cells of the program's views (0 its screen, 1 its last lines).
  void show_terminal(int view, MachineMemory& m);
  RspClient& client() { return *link_.client; }
  bool ended() const { return ended_; }
  // A hardware breakpoint at `address` and a continue, for a machine that
  // must reach its first instruction; false when it stopped elsewhere.
  bool run_to_first(uint32_t address);

 private:
  class GoTo;
  struct Stop {
    char kind = 'S';  // 'S' a signal, 'W' exited, 'X' killed, 'B' our break, 'D' the stub went away
    int sig = 0;      // the host's signal number (W: the exit status)
    bool swbreak = false;
  };
  enum class How { Step, Continue };
  // `keep`: the memory that the step writes, when the rest of what was read
  // at this stop stays true after it (null: all of it is read again).
  // `keeps_system`: the step cannot have moved the program break or the
  // mappings (no system call, no signal), so the system pane stays.
  Stop resume(How how, int sig, RunControl* rc, const MemoryWrites* keep = nullptr, uint32_t old_esp = 0, bool keeps_system = false);
  Stop parse_stop(const std::string& reply, bool interrupted);
  void break_in();
  uint32_t report(const Stop& s);
  uint32_t step(RunControl& rc, bool& done);
  void lost(const std::string& why);
  std::optional<uint32_t> read32(uint32_t address);
  void set_eip(uint32_t eip);
  // Inserts or removes the go-to breakpoint; false when no way works.
  bool plant(uint32_t address, bool insert);
  std::optional<uint32_t> auxv_entry();
  // A file of the target's process as /proc shows it ("maps", "stat"):
  // from this machine for a process of ours, else through the stub's own
  // file access (vFile, which gdbserver offers) when the stub's process id
  // is known; nullopt when neither can read it.
  std::optional<std::string> process_file(const std::string& name);
  std::optional<std::string> stub_file(const std::string& path);
  struct Range {
    uint32_t address;
    uint32_t size;
  };
  // Reads the ranges into the cache, with the registers and the number of
  // threads too when asked, in as few round trips as the stub allows.
  void fetch(const std::vector<Range>& ranges, bool with_registers, bool count_threads = false, bool machine_asks = false);
  bool cached(uint32_t address, std::span<uint8_t> out) const;
  // Drops the kept bytes of a range (they changed).
  void forget(uint32_t address, uint32_t size);
  // The parts of [address, address + size + ahead) that the cache lacks,
  // when [address, address + size) lacks any.
  void gaps(uint32_t address, uint32_t size, uint32_t ahead, std::vector<Range>& out) const;
  // After a stop: what the next screen reads, fetched together. `kept`:
  // the memory of the last stop was kept across a step that wrote these.
  void prefetch(const std::string& stop_reply, const MemoryWrites* kept = nullptr, uint32_t old_esp = 0);
  void parse_registers(const std::string& g);

  Link link_;
  UniqueFd epoll_;
  bool vcont_ = false;
  std::optional<Registers> regs_;  // as of this stop
  std::map<uint32_t, std::vector<uint8_t>> pages_;  // memory as of this stop by start address (FFh where unreadable)
  int threads_ = 0;          // the target's threads as last counted: 0 not known since it last ran, 1, 2 more; -1 the stub cannot tell
  bool flat_user_ = false;   // the code runs at privilege 3 with one data selector in DS, ES and SS
  bool holds_a_process_ = false;  // the stub offers a process's auxiliary vector: not a whole machine
  std::optional<uint32_t> data_window_;             // where the data window was at the last stop
  Registers last_regs_;
  uint16_t irqs_ = 0;
  bool ended_ = false;
  uint32_t end_result_ = 0;
  std::string lost_why_;  // why the stub went away, told at the end
  common::SignalLedger signals_;
  int pid_ = 0;  // the target process, for /proc (local processes only)
  int stub_pid_ = 0;  // the target's process id on the stub's machine, as the stub tells it (0: none)
  bool vfile_ = true;  // the stub may offer vFile: false once it said it does not
  std::optional<SystemInfo> system_;  // as of this stop, kept across steps that enter no kernel
  std::optional<SystemInfo> last_system_;  // the last one read, shown once the target has ended
  int bp_way_ = 0;  // 0 Z0, 1 Z1, 2 INT3 written with M, 3 none works
  uint8_t bp_saved_ = 0;
};

std::unique_ptr<Backend> make_remote_backend(const BackendOptions& options);

// Connects to the socket of a stub of ours once it listens (within 5 s);
// throws LoadError when it ends first or the time runs out.
UniqueFd connect_when_ready(const std::string& address, StubProcess& stub);

// The remote protocol's signal numbers (GDB's own) as the host's.
int host_signal(int gdb_signal);
int gdb_signal(int host_signal);

}  // namespace kmx::remote
