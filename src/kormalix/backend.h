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
class SessionLog;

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

// A watchpoint: the target stops right after an instruction that wrote
// (Write), read (Read; on the debug registers a read or a write, as the
// processor can tell no read alone) or touched (Access) any of `length`
// bytes from `address`: the stop reason 1, the debug trap, as the real
// processor gives it.
struct Watchpoint {
  enum class Kind : uint8_t { Write, Read, Access };  // watch, rwatch, awatch
  Kind kind = Kind::Write;
  uint32_t address = 0;
  uint32_t length = 1;
  bool operator==(const Watchpoint&) const = default;
};

// What the machine knows of the last stop beyond its stop reason.
struct StopFacts {
  // The watchpoint (its index in the last set_watchpoints) whose access
  // made the stop.
  std::optional<size_t> watch;
  // The stop in the user's words where the machine knows more than the
  // reason's number: "SIGSEGV at 00000000 (read)", "SIGABRT raised by the
  // program itself", "exited with status 3". Empty for a stop the host
  // words itself (an ordinary stop, a breakpoint, a watchpoint).
  std::string words;
};

// A register beyond the debugger's eight, as the machine gives it: the
// segment registers, FS/GS base, the control registers, the x87 stack and
// its control words, the SSE registers and MXCSR.
struct MachineRegister {
  std::string group;           // "segment", "base", "control", "x87", "sse"
  std::string name;            // lower case as gdb names them: "cs", "fs_base", "cr0", "st0", "fctrl", "ftag", "xmm0", "mxcsr"
  std::vector<uint8_t> value;  // little-endian: 2 or 4 bytes, 10 for st0-st7, 16 for xmm0-xmm7
  bool operator==(const MachineRegister&) const = default;
};

// A source line of the target.
struct SourcePlace {
  std::string file;  // as the compiler recorded it, without its directories
  std::string path;  // where it is, as the line information names it (directory joined); may not exist here
  int line = 0;
  bool operator==(const SourcePlace&) const = default;
};

// One frame of a backtrace, the innermost first.
struct CallFrame {
  uint32_t pc = 0;
  std::string where;  // "function+0x1c", the mapping's name, or empty
  std::optional<SourcePlace> source;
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
  // Reads target memory as read_memory does, false when some of the bytes
  // cannot be read (the host's commands then say so); a machine that
  // cannot tell reads them as read_memory does and says true.
  virtual bool try_read_memory(uint32_t address, std::span<uint8_t> out) {
    read_memory(address, out);
    return true;
  }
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

  // Why the target cannot move at all (a core file), in words; empty when
  // it can. The host then keeps the keys and commands that would move it
  // from the debugger and says this instead.
  virtual std::string cannot_move() const { return {}; }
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
  // The address that a symbol (or SYMBOL+OFFSET) names, code or data, for
  // the host's expressions (`[counter]`, `watch counter`); nothing when it
  // names none. By default: resolve()'s answer.
  virtual std::optional<uint32_t> symbol_address(const std::string& name);
  // Runs and go-tos stop at each of these addresses as at an INT3 there:
  // stop reason 3 with EIP at the address. Replaces the earlier set.
  virtual void set_breakpoints(std::vector<uint32_t> addresses) { (void)addresses; }
  // The watchpoints of runs and go-tos (and of traces on the machines that
  // watch every instruction). Replaces the earlier set. Empty when they
  // are set, else why not in words ("4 debug registers: at most 4
  // watchpoints", "the stub refuses Z2"), the earlier set then kept.
  virtual std::string set_watchpoints(std::vector<Watchpoint> w) {
    return w.empty() ? std::string() : std::string("this machine has no watchpoints");
  }
  // The last stop as the machine knows it.
  virtual StopFacts stop_facts() { return {}; }
  // Changes one of the registers the debugger shows (eax ebx ecx edx esi
  // edi esp ebp eip eflags, lower case) for the next request: empty when
  // done, else why not in words.
  virtual std::string set_register(const std::string& name, uint32_t value) {
    (void)name;
    (void)value;
    return "this machine cannot change its registers";
  }
  // Writes target memory: empty when done, else why not ("cannot write
  // 4 bytes at 00000010").
  virtual std::string write_memory(uint32_t address, std::span<const uint8_t> bytes) {
    (void)address;
    (void)bytes;
    return "this machine cannot change its memory";
  }
  // Every register the machine gives beyond the debugger's eight.
  virtual std::vector<MachineRegister> machine_registers() { return {}; }
  // The symbols of the target, where the machine has them: "symbol+0x1c"
  // (empty when none), the source line, the backtrace from the stop (up
  // to `max` frames; without symbols, the chain of EBP).
  virtual std::string describe(uint32_t address) {
    (void)address;
    return {};
  }
  // The names of the target's symbols that begin with `prefix`, at most
  // `max` of them, for the command line's Tab; none where the machine
  // cannot list them.
  virtual std::vector<std::string> symbol_names(const std::string& prefix, size_t max) {
    (void)prefix;
    (void)max;
    return {};
  }
  virtual std::optional<SourcePlace> source_place(uint32_t address) {
    (void)address;
    return std::nullopt;
  }
  virtual std::vector<CallFrame> backtrace(int max) {
    (void)max;
    return {};
  }
  // Ends the target and starts it again as it was made (the same
  // arguments, at its entry point, the breakpoints and watchpoints of the
  // earlier one no longer set): empty when done, else why not in words.
  virtual std::string restart() { return "this machine cannot start its target again"; }

  // For kernels: runs and go-tos stop at the instruction that raised one of
  // these processor exceptions (all of 00h-1Fh when empty), before the
  // guest's handler runs, the vector, error code and CR2 in the stop's
  // words. Replaces the earlier set. Empty when set, else why not.
  virtual std::string catch_exceptions(std::vector<int> vectors) {
    (void)vectors;
    return "this machine cannot catch exceptions";
  }
  // The processor's system tables at this stop, as lines of at most 80
  // columns: GDTR, IDTR, LDTR and TR, the GDT, the IDT's gates, the TSS,
  // the page walk of the debugger's data address and the linter's
  // findings. Empty on a machine that has none.
  virtual std::vector<std::string> system_tables() { return {}; }
  // The walk of one linear address through the page tables of CR3, as
  // lines (`page ADDR`). Empty on a machine that has none.
  virtual std::vector<std::string> page_walk(uint32_t linear) {
    (void)linear;
    return {};
  }
  // The debugger's data window reads physical memory (true) or linear
  // memory (false); the code and stack windows stay linear. Empty when
  // done, else why not.
  virtual std::string set_physical_memory(bool physical) {
    return physical ? "this machine cannot read physical memory" : std::string();
  }
  // What the target wrote to the debug port (E9h) so far.
  virtual std::string debug_port_text() { return {}; }
  // Going backwards. Empty when the machine can go backwards now, else why
  // not in words. The two requests serve a trace and a run backwards
  // (back over a call and back out of a function are steps back, one
  // walk for every machine: backwards.h); their stop reasons are as
  // forward (a breakpoint hit on the way back 3, a watchpoint's 1) and
  // reaching the start of the history is an ordinary stop whose
  // stop_facts().words say "the start of the history". The defaults refuse
  // with reverse_refusal()'s words and do not move.
  static constexpr const char kHistoryStart[] = "the start of the history";  // the words of that stop
  virtual std::string reverse_refusal() { return "this machine cannot go backwards"; }
  virtual uint32_t reverse_trace(RunControl& rc) {
    (void)rc;
    return kStopOrdinary;
  }
  virtual uint32_t reverse_run(RunControl& rc) {
    (void)rc;
    return kStopOrdinary;
  }

  // Writes a core file of the target as it stands (gdb's gcore) to
  // `path`, or, when it is empty, to core.PID in the current directory as
  // gdb names it. The file written, or why not.
  struct SavedCore {
    std::string path;
    std::string error;
  };
  virtual SavedCore write_core(const std::string& path) {
    (void)path;
    return {{}, "this machine cannot write a core file"};
  }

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
  // Kernel debugging (qemu).
  bool catch_exceptions = false;  // --catch=exceptions: stop at every processor exception
  bool magic_break = true;        // --magic-break=off: xchg bx,bx runs on
  std::optional<std::string> record;  // --record FILE: QEMU's record of the run (qemu)
  std::optional<std::string> replay;  // --replay FILE: its replay (qemu)
  uint64_t history = uint64_t{256} << 20;  // --history SIZE: the bytes a machine's history of checkpoints may take; 0: none
  // --save-session, --replay-session (pc): the session's inputs recorded
  // into or replayed from this log (backends/pc/session_log.h); not owned,
  // outlives the backend.
  SessionLog* session = nullptr;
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
  // It catches a kernel's exceptions and stops at the magic breakpoint
  // (--catch, --magic-break).
  bool debugs_kernels = false;
  // Its sessions can be recorded and replayed (--save-session,
  // --replay-session).
  bool replays_sessions = false;
};

}  // namespace kmx
