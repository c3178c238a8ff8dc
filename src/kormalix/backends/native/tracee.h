// One i386 program as a real process under ptrace: started stopped on its
// own terminal, killed and reaped when the object goes.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/user.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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
  };
  Kind kind = Kind::Other;
  int sig = 0;
  int code = 0;
  siginfo_t info{};
};

class Tracee {
 public:
  // Forks, makes the child the session leader of the terminal `tty` with it
  // as standard input, output and error, and executes the program under
  // PTRACE_SEIZE, stopped at its first instruction. Throws LoadError.
  // `input`, when not -1, becomes the program's standard input instead of
  // the terminal (its output stays on the terminal).
  Tracee(const std::string& path, const std::vector<std::string>& args, const std::string& tty, int input = -1);
  // Seizes the running process `pid` and stops it where it is (see
  // tracee_attach.cpp); at the end it is let go, not killed. Throws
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
  bool attached() const { return attached_; }
  // Lets an attached process go on from where it stands, with `sig` (the
  // program's own signal that it stopped at, or 0); a process that runs is
  // stopped first. Nothing for a process the host started.
  void detach(int sig);

  // The registers of the stopped process (read once per stop).
  const user_regs_struct& regs();
  void set_eip(uint32_t eip);

  // Reads memory; false when not all of it could be read.
  bool read(uint32_t address, std::span<uint8_t> out);
  // Reads memory page by page; the bytes of unreadable pages are `fill`.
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
  void resume(How how, int sig);
  // The next event, without blocking (nothing while it runs).
  // With `siginfo` false the siginfo of a SIGTRAP stop is not fetched: the
  // caller knows it is the end of a single step.
  std::optional<Event> poll_event(bool siginfo = true);
  Event wait_event(bool siginfo = true);
  // Asks the running process to stop; the stop comes as an Interrupt event.
  void interrupt();

  // Keeps the stopped process on processor `cpu` until unpin(): a step on
  // the tracer's own processor is a switch between the two, not a wake-up
  // of another processor. False when it could not be done.
  bool pin(int cpu);
  // Gives the process back the processors it had before pin().
  void unpin();

  // Called at an Exec event: finishes the execve call.
  void settle_after_exec();

  // The auxiliary vector entry `type` of the program, if any.
  std::optional<uint32_t> aux_value(uint32_t type);
  std::string proc_file(const char* name) const;

 private:
  Event decode(int status, bool siginfo);
  void open_memory();
  void reap();

  pid_t pid_ = -1;
  bool attached_ = false;
  UniqueFd mem_;
  user_regs_struct regs_{};
  bool regs_valid_ = false;
  int pinned_cpu_ = -1;
  cpu_set_t own_cpus_{};
};

}  // namespace kmx::native
