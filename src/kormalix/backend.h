// The backends that run the target: a small interface that the host's
// request server drives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kormalix/keys.h"
#include "machine/block.h"

namespace kmx {

class MachineMemory;

// The target cannot be loaded: the message names the file and the reason.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Registers {
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, esp = 0, ebp = 0;
  uint32_t eip = 0;
  uint32_t eflags = 0;
};

// The facts about the host and the target that the system pane shows.
struct SystemInfo {
  uint32_t sys_type = 0;
  uint32_t heap_base = 0;
  uint32_t heap_top = 0;
  uint32_t heap_cur = 0;
  uint32_t file_base = 0;
  uint16_t mode = kTargetNoVideo;  // a kTarget value of machine/block.h
};

// What a request that runs the target sees of the user while it runs.
class RunControl {
 public:
  virtual ~RunControl() = default;
  // Waits up to timeout_ms (0: only looks) for the user's input, returning
  // early when `fd` (if not -1) is readable. True when the break key was
  // pressed; keys typed for the target are queued for take_keys().
  virtual bool poll(int timeout_ms, int fd = -1) = 0;
  // Keys typed during the request, other than the break key, in order.
  virtual std::vector<Key> take_keys() = 0;
  // True once poll() returned true because the session ends (a signal to
  // the host, the debugger gone, the display closed) rather than for the
  // break key. The backend stops the target as for the break key; the
  // host then ends the session right after the request.
  virtual bool ending() const { return false; }
  // The backend found the target waiting for input that only the user can
  // give; `where` names the wait ("a read of its terminal at EIP ...").
  // True when none can come (a key script with no key left for the
  // target): the backend then stops it as for the break key, and the
  // session ends with an error that names the wait.
  virtual bool input_wanted(const std::string& where) {
    (void)where;
    return false;
  }
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual Registers registers() = 0;
  virtual SystemInfo system() = 0;
  // Interrupt lines that fired since the last call (bit n: line n).
  virtual uint16_t take_irqs() { return 0; }
  // The data window's address when the debugger first links up.
  virtual uint32_t initial_data_address() { return 0; }
  // Reads target memory. Bytes that cannot be read are filled as the
  // backend documents; this never fails.
  virtual void read_memory(uint32_t address, std::span<uint8_t> out) = 0;
  // Reads several windows of target memory, as read_memory does each; a
  // backend that can fetch them together overrides it.
  struct MemoryWindow {
    enum class Which { Code, Stack, Data };  // the debugger's windows: from EIP, from ESP, and its data window
    Which which;
    uint32_t address;
    std::span<uint8_t> out;
  };
  virtual void read_windows(std::span<const MemoryWindow> windows) {
    for (const MemoryWindow& w : windows) read_memory(w.address, w.out);
  }

  // The three requests that move the target; each returns the stop reason.
  virtual uint32_t trace(RunControl& rc) = 0;
  virtual uint32_t run_to(uint32_t address, RunControl& rc) = 0;
  virtual uint32_t run(RunControl& rc) = 0;

  // Puts view n of the target's screen into the machine, in the video mode
  // that the debugger has just set.
  virtual void show(int view, MachineMemory& m) = 0;

  // The address of a place in the target (--start, --break): a symbol,
  // SYMBOL+OFFSET, 0xADDRESS or FILE:LINE. Throws LoadError naming it when
  // nothing matches. A backend without symbols takes addresses only.
  virtual uint32_t resolve(const std::string& where);
  // Runs and go-tos stop at each of these addresses as at an INT3 there:
  // stop reason 3 with EIP at the address. Replaces the earlier set.
  virtual void set_breakpoints(std::vector<uint32_t> addresses) { (void)addresses; }
  // How the target ended, in words ("exited with status 3", "killed by
  // SIGSEGV sent by process 1234"), once it has; empty while it lives.
  virtual std::string end_description() const { return {}; }
};

struct BackendOptions {
  std::string target;                    // the program or image to load
  std::vector<std::string> args;         // its arguments
  std::optional<std::string> data_file;  // --data FILE
  std::optional<std::string> start;      // --start WHERE; none: the entry point
  std::vector<std::string> breaks;       // --break WHERE, each
  std::optional<std::string> stdin_file;  // --stdin FILE: the program's standard input
  std::optional<std::string> connect;    // --connect ADDRESS: a stub that is already running
  std::string stub;                      // --stub NAME: the stub the host starts for the program
  std::optional<std::string> boot;       // --boot DEVICE: "disk" or "floppy", the target a raw image (qemu)
};

// Resolves the places of `o` on the backend just made, runs the target to
// its start and sets its breakpoints; throws LoadError when a place
// matches nothing. The stop reason of the run to the start (kStopOrdinary
// when it got there, or there was none). `rc` serves the user on the way
// (the host shows the program's screen and takes keys for it); without
// it nobody can type, and a signal to the host is the only break, which
// throws LoadError.
uint32_t go_to_start(Backend& b, const BackendOptions& o);
uint32_t go_to_start(Backend& b, const BackendOptions& o, RunControl& rc);
// Resolves every place of `o` without moving the target: a LoadError for
// one that matches nothing, before anything is shown.
void check_places(Backend& b, const BackendOptions& o);

struct BackendEntry {
  std::string name;
  std::string summary;
  std::function<std::unique_ptr<Backend>(const BackendOptions&)> make;  // throws LoadError
  // Attaches to a running process by its id (--attach); empty for a
  // backend that cannot. Throws LoadError.
  std::function<std::unique_ptr<Backend>(int pid)> attach = {};
  // Its targets read a standard input (--stdin).
  bool takes_stdin = false;
  // It reaches its target through a stub: one already running (--connect)
  // or one that it starts (--stub).
  bool takes_stub = false;
  // It boots a disk or floppy image (--boot).
  bool boots = false;
  // Its targets are given a data file (--data) by the machine's services.
  bool takes_data = false;
};

}  // namespace kmx
