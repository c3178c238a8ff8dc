// One i386 program as a real process under ptrace: started stopped on its
// own terminal, killed and reaped when the object goes.
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/user.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kormalix/backends/native/debug_registers.h"
#include "kormalix/unique_fd.h"

namespace kmx::native {

// What the process did when it last stopped or ended, as waitpid told.
struct Event {
  enum class Kind {
    Signal,     // a signal-delivery stop; `info` is the signal's
    Interrupt,  // the stop that interrupt() asked for (or a stale one)
    Exec,       // it started a new program
    Exited,     // it ended; `code` is its exit status
    Killed,     // a signal ended it; `sig`
    Other,      // any other ptrace stop; resume and go on
    // Another thread stopped at a trap (an INT3, a debug register): it
    // stands stopped until the backend makes it the thread of the
    // requests (take_focus) or lets it go on with its signal (release).
    ThreadTrap,
    // Another thread's fault or abort() (common::stops_at_other_thread):
    // held as a ThreadTrap is, its signal not yet delivered.
    ThreadSignal,
  };
  Kind kind = Kind::Other;
  int sig = 0;
  int code = 0;
  siginfo_t info{};
  pid_t thread = 0;  // of a ThreadTrap or ThreadSignal
};

// Forks and vforks of the program are traced so that their children can
// be let go without the breakpoints (see Tracee::set_patches).
inline constexpr int kForkOptions = PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEVFORKDONE;

class Tracee {
 public:
  // Forks, makes the child the session leader of the terminal `tty` with it
  // as standard input, output and error, and executes the program under
  // PTRACE_SEIZE, stopped at its first instruction. Throws LoadError.
  // `input`, when not -1, becomes the program's standard input instead of
  // the terminal (its output stays on the terminal).
  Tracee(const std::string& path, const std::vector<std::string>& args, const std::string& tty, int input = -1);
  // Seizes the running process `pid` and stops it where it is (see
  // attach.cpp); at the end it is let go, not killed. Throws
  // LoadError naming the reason it cannot be attached to.
  struct Running {
    pid_t pid;
  };
  explicit Tracee(Running running);
  ~Tracee();
  Tracee(const Tracee&) = delete;
  Tracee& operator=(const Tracee&) = delete;

  pid_t pid() const { return pid_; }
  bool alive() const { return pid_ > 0; }
  // Lets an attached process go on from where it stands, with `sig` (the
  // program's own signal that it stopped at, or 0); a process that runs is
  // stopped first. Nothing for a process the host started.
  void detach(int sig);

  // The thread whose stops are the requests' (the first one, until
  // another thread's trap is taken: take_focus).
  pid_t thread() const { return tid_; }
  // Another thread's trap (a ThreadTrap event) becomes the requests':
  // the thread that was theirs is stopped and waits for the next request.
  void take_focus(pid_t tid);
  // Stops the program's other threads after a run (as gdb's all-stop):
  // they stand, and their new threads with them, until the next run, so
  // that none passes a breakpoint while the breakpoints are out.
  void stop_others();
  // Lets a thread of a ThreadTrap event go on with `sig`.
  void release(pid_t tid, int sig);
  // EIP of a stopped thread of the program.
  std::optional<uint32_t> thread_eip(pid_t tid);

  // The registers of the stopped thread (read once per stop).
  const user_regs_struct& regs();
  void set_eip(uint32_t eip);
  void set_regs(const user_regs_struct& r);
  // The x87 and SSE state (FXSAVE's layout); false when it cannot be read.
  bool fx_state(user_fpregs_struct& out);
  // The base of the segment of `selector` (a TLS entry of the thread's
  // GDT); nothing for a selector that names none.
  std::optional<uint32_t> segment_base(uint16_t selector);

  // The INT3 bytes that the backend has put in the program's code, with
  // the bytes they replace: a child that the program forks gets them out
  // of its copy of the memory and goes its own way (it is let go); while
  // a vfork child borrows the program's memory they are out, and back at
  // the end of the vfork. A thread stopped at one of them that is taken
  // out is put back before it and will meet it again.
  struct Patch {
    uint32_t address;
    uint8_t saved;
  };
  void set_patches(std::vector<Patch> patches);
  const std::vector<Patch>& patches() const { return patches_; }

  // The debug registers of every thread of the program, new threads too.
  // Empty when set, else why not in words.
  std::string set_debug_registers(const DebugRegisterValues& v);
  // DR6 of the stopped thread, cleared for the next stop (0 unless debug
  // registers are set).
  uint32_t take_dr6();

  // Reads memory; false when not all of it could be read.
  bool read(uint32_t address, std::span<uint8_t> out);
  // Reads memory as the program may read it, in one system call; should
  // that come short, page by page, and the bytes of pages it cannot read
  // (no mapping, no read access) are `fill`.
  void read_filled(uint32_t address, std::span<uint8_t> out, uint8_t fill);
  // Reads several pieces in one system call; false unless all of them
  // could be read (the caller then reads them one by one).
  struct Piece {
    uint32_t address;
    std::span<uint8_t> out;
  };
  bool read_all(std::span<const Piece> pieces);
  bool write(uint32_t address, std::span<const uint8_t> bytes);
  std::optional<uint32_t> read32(uint32_t address);

  enum class How { Step, Continue };
  // Resumes the process with `sig` (0: none). A SIGTRAP that the program
  // blocks is let through while it runs, and blocked again at its stop
  // (see keep_trap_open).
  void resume(How how, int sig);
  // The next event, without blocking (nothing while it runs).
  std::optional<Event> poll_event();
  // The next event within timeout_ms; nothing when it did not come or when
  // a signal asks the host to stop. Looks every millisecond: for the waits
  // of the start and of an exec, not for the requests' (the backend's own
  // wait is woken by SIGCHLD).
  std::optional<Event> wait_event(int timeout_ms);
  // Asks the running process to stop; the stop comes as an Interrupt event.
  void interrupt();
  // Called at the Interrupt event that stopped a single step: the trap of
  // a step that the stop overtook at the end of a system call (a read
  // that the break key interrupted) is taken out of the process's queue,
  // as gdb leaves an interrupted step: the process stands where it was,
  // with nothing pending for the next request or a detach. Nothing, or
  // the process's end when it ended meanwhile.
  std::optional<Event> drop_step_trap();
  // Kills the process; its end comes as the next event.
  void kill_now();
  // Kills the process and reaps it and its threads at once: nothing is
  // left of it, and alive() is false.
  void end_now();

  // Called at an Exec event: finishes the execve call.
  void settle_after_exec();

  // The auxiliary vector entry `type` of the program, if any.
  std::optional<uint32_t> aux_value(uint32_t type);
  std::string proc_file(const char* name) const;

 private:
  Event decode(int status);
  // A ptrace request of the stopped process, or of its stopped thread
  // `thread`. False when it is gone or no longer stopped (ESRCH: killed
  // from outside); the process's end is then its next event. Any other
  // failure is a fault of the host's: it throws, naming the request, the
  // process or thread and the error.
  bool request(int req, const char* name, void* addr, void* data, pid_t thread = 0);
  void lost();
  void service_threads();
  // A status of another thread, as waitpid told it: a new thread, a fork,
  // a trap (held), a signal (delivered). With `park` a thread that stopped
  // stays stopped until the next resume.
  void thread_status(pid_t tid, int status, bool park);
  // Stops a running thread of the program and waits (briefly) for its
  // stop, which is dealt with as thread_status(park) does.
  void stop_thread(pid_t tid);
  bool focus_gone();
  // poll_event, with other threads' traps or without them (they stay held).
  std::optional<Event> next_event(bool thread_traps);
  void let_child_go(pid_t child, bool vfork);
  void new_process_event(pid_t tid, int event);
  std::optional<int> status_soon(pid_t tid, bool& gone);
  void forget_others();
  void put_patches(bool in);
  std::string apply_debug_registers(pid_t tid);
  void forget_thread(pid_t tid);
  void keep_trap_open(How how, int sig);
  void close_trap();
  void open_memory();
  void reap();

  pid_t pid_ = -1;
  bool attached_ = false;
  UniqueFd mem_;
  user_regs_struct regs_{};
  bool regs_valid_ = false;
  pid_t tid_ = -1;               // the thread of the requests
  std::vector<pid_t> threads_;  // the program's other threads
  struct Parked {
    pid_t tid;
    int sig;
  };
  std::vector<Parked> parked_;     // of those, stopped until the next resume (then given `sig`)
  std::vector<Event> held_;        // of those, stopped at a trap that the backend has not yet seen
  std::vector<pid_t> debug_due_;   // of those, with debug registers to be set at their next stop
  std::optional<int> leader_end_;  // the first thread's end, seen while another was the requests'
  std::vector<Patch> patches_;
  bool hold_others_ = false;  // the other threads stand until the next run
  bool patches_lent_ = false;  // out while a vfork child runs in the program's memory
  DebugRegisterValues debug_;
  // The first thread's blocked signals, as of its last stop (see
  // keep_trap_open).
  uint64_t blocked_ = 0;
  bool blocked_known_ = false;
  bool plain_step_ = false;   // the last resume was a step without a signal
  bool trap_opened_ = false;  // SIGTRAP was taken out of its mask for the run
};

}  // namespace kmx::native
