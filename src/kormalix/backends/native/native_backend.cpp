// The native backend: the target is a real i386 Linux process under
// ptrace, on a pseudo-terminal of the host's.
//
// Choices a user meets:
// * The program starts stopped at its own entry point (AT_ENTRY): for a
//   dynamic program the loader has run and the libraries are mapped.
//   Address space randomisation is off, so addresses repeat from run to run.
// * Memory that cannot be read shows as FFh bytes, page by page (FF FF does
//   not decode as an instruction, and it is what an empty bus reads as).
// * Trace is one hardware single step; go to puts a breakpoint (INT3) at
//   the address and continues; run continues. Breakpoint bytes are in the
//   program only while it runs.
// * A signal stops the target before its handler runs and is delivered
//   with the next request; timer signals and a few others that only tell
//   the program about its surroundings pass without a stop.
#include "kormalix/backends/native/native_backend.h"

#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <chrono>
#include <string>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <system_error>

#include "kormalix/backends/native/attach.h"
#include "kormalix/backends/common/constants.h"
#include "kormalix/backends/common/elf_check.h"
#include "kormalix/backends/common/go_to.h"
#include "kormalix/backends/common/memory_map.h"
#include "kormalix/backends/common/signal_ledger.h"
#include "kormalix/backends/common/stop_reason.h"
#include "kormalix/backends/common/terminal.h"
#include "kormalix/backends/common/text_view.h"
#include "kormalix/backends/native/tracee.h"
#include "kormalix/instruction_facts.h"
#include "kormalix/machine_memory.h"
#include "kormalix/signals.h"
#include "kormalix/symbols/symbols.h"
#include "machine/block.h"

namespace kmx {

namespace native {

using namespace common;

namespace {

constexpr int kSpins = 32;
constexpr int kQuickWaitMs = 5;
// How long a target that was asked to stop may take before the user's
// second break key, or the end of the session, kills it.
constexpr auto kStopGrace = std::chrono::milliseconds(500);

// SIGCHLD is held back while a request waits for the target, so that it
// arrives on the signal descriptor instead of being dropped.
class ChildSignalsHeld {
 public:
  ChildSignalsHeld() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &s, &old_);
  }
  ~ChildSignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  ChildSignalsHeld(const ChildSignalsHeld&) = delete;
  ChildSignalsHeld& operator=(const ChildSignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// While the program loads nobody can press a key; only a signal to the
// host stops the wait.
class LoadControl final : public RunControl {
 public:
  bool poll(int timeout_ms, int fd) override {
    pollfd fds[2] = {{fd, POLLIN, 0}, {signal_fd(), POLLIN, 0}};
    ::poll(fds, 2, timeout_ms);
    return signal_pending();
  }
  std::vector<Key> take_keys() override { return {}; }
};

// Where the program waits for input from its terminal: a read of a
// descriptor that is the terminal ("a read of its terminal, fd 0, at EIP
// ..."), from /proc/PID/syscall; empty when it waits for nothing of the
// kind. Waits in poll or select are not taken for one: they often have a
// timeout.
std::string terminal_read_wait(const Tracee& t, const std::string& terminal) {
  std::istringstream in(t.proc_file("syscall"));
  long nr = -1;
  std::string fd_arg, word, pc;
  if (!(in >> nr >> fd_arg)) return {};
  constexpr long kRead = 3, kReadv = 145, kPread = 180;
  if (nr != kRead && nr != kReadv && nr != kPread) return {};
  while (in >> word) pc = word;  // the last field is the program counter
  const long fd = std::strtol(fd_arg.c_str(), nullptr, 16);
  std::error_code ec;
  const auto link = std::filesystem::read_symlink("/proc/" + std::to_string(t.pid()) + "/fd/" + std::to_string(fd), ec);
  if (ec || link.string() != terminal) return {};
  char at[16];
  std::snprintf(at, sizeof at, "%08lXh", std::strtoul(pc.c_str(), nullptr, 16) & 0xFFFFFFFFul);
  return "a read of its terminal, fd " + std::to_string(fd) + ", at EIP " + at;
}

// "killed by SIGSEGV", and who sent the signal when another process did
// (the last signal the program was sent is the one that killed it).
std::string describe_kill(int sig, const siginfo_t& last) {
  const char* name = sigabbrev_np(sig);
  std::string s = "killed by " + (name != nullptr ? "SIG" + std::string(name) : "signal " + std::to_string(sig));
  if (last.si_signo == sig && last.si_code <= 0 && last.si_pid > 0) s += " sent by process " + std::to_string(last.si_pid);
  return s;
}

// The line after the program's last one in the output view (the view
// scrolls by one when that is past its bottom).
void add_end_line(std::vector<Cell>& cells, unsigned rows, const std::string& text) {
  const auto blank = [&](unsigned y) {
    return std::all_of(cells.begin() + y * kTextCols, cells.begin() + (y + 1) * kTextCols, [](const Cell& c) { return c.ch == ' '; });
  };
  unsigned at = rows;
  while (at > 0 && blank(at - 1)) --at;
  if (at == rows) {
    cells.erase(cells.begin(), cells.begin() + kTextCols);
    cells.resize(rows * kTextCols);
    at = rows - 1;
  }
  for (unsigned x = 0; x < kTextCols; ++x) cells[at * kTextCols + x] = Cell{x < text.size() ? static_cast<uint8_t>(text[x]) : uint8_t{' '}, 0x07};
}

// Looking for a step's end pays only where the target can run meanwhile on
// another processor: on one, every look takes its time from the target.
// The program's own processors are left as it sets them.
int spins_for_host() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
  return CPU_COUNT(&cpus) > 1 ? kSpins : 0;
}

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
  void read_windows(std::span<const MemoryWindow> windows) override;
  uint32_t trace(RunControl& rc) override;
  uint32_t run_to(uint32_t address, RunControl& rc) override;
  uint32_t run(RunControl& rc) override;
  void show(int view, MachineMemory& m) override;
  uint32_t resolve(const std::string& where) override;
  void set_breakpoints(std::vector<uint32_t> addresses) override;
  std::string end_description() const override { return end_text_; }

 private:
  // What a resumed target came back with.
  struct Outcome {
    enum class Kind { Signal, Break, Exec, Ended } kind;
    int sig = 0;
    siginfo_t info{};
  };
  Outcome resume(Tracee::How how, int sig, RunControl& rc);
  Outcome wait_for_stop(Tracee::How how, RunControl& rc, bool quick);
  std::optional<Outcome> handle(const Event& ev, Tracee::How how, bool interrupted);
  void open_waits(int terminal);
  void forward_keys(RunControl& rc);
  bool input_cannot_come(RunControl& rc);
  bool other_child_ended() const;
  // The stop reason of an outcome other than a finished step or one of our
  // breakpoints.
  uint32_t report(const Outcome& o);
  bool step_done(const Outcome& o) const;
  uint32_t step(RunControl& rc, bool& done);
  void keep_code(uint32_t address, std::span<const uint8_t> bytes);
  class GoTo;

  // Symbols and breakpoints (the --start and --break places, view 2's head).
  const symbols::Table& symbol_table();
  std::vector<std::string> where_head();
  bool at_breakpoint(uint32_t eip) const { return std::binary_search(breaks_.begin(), breaks_.end(), eip); }
  struct Planted {
    uint32_t address;
    uint8_t saved;
  };
  std::vector<Planted> plant_breakpoints(std::optional<uint32_t> also);
  void remove_breakpoints(const std::vector<Planted>& planted, const Outcome& o);
  // The breakpoint that the outcome stopped at, with EIP put back on it.
  bool stopped_at_breakpoint(const std::vector<Planted>& planted, const Outcome& o);
  uint32_t run_with_breakpoints(RunControl& rc);
  void note_fault(const Outcome& o);

  std::string path_;
  Terminal term_;
  std::unique_ptr<Tracee> tracee_;
  UniqueFd sigfd_;
  UniqueFd epoll_;

  Registers last_regs_;
  uint16_t irqs_ = 0;
  SignalLedger signals_;
  bool ended_ = false;
  uint32_t end_result_ = kStopEnded;
  std::string end_text_;   // how it ended, in words
  siginfo_t last_signal_{};  // the last signal it was sent: who sent a fatal one
  // The first bytes at EIP, as the last read of the code window found them.
  uint8_t code_at_eip_[16] = {};
  uint32_t code_eip_ = 0;
  bool code_cached_ = false;
  SystemInfo sys_;  // as of the last stop that may have changed it
  std::chrono::steady_clock::time_point read_wait_looked_{};
  int read_waits_ = 0;  // looks in a row that found it reading its terminal
  bool sys_stale_ = true;

  std::unique_ptr<symbols::Table> symbols_;  // made when first needed
  std::string symbols_files_;                // the files mapped when they were read
  std::string symbols_maps_;                 // the memory map as last read
  std::vector<uint32_t> breaks_;             // sorted
  std::optional<uint32_t> fault_address_;    // of the page fault last reported
  // Attached to a process that keeps its own terminal: views 0 and 1 show
  // this line, and keys typed during a run are not sent to it.
  bool attached_ = false;
  std::string output_line_;
  bool stepped_icebp_ = false;  // the last step was of ICEBP (F1)
  int spins_ = 0;               // looks for a step's end before the wait
};

namespace {

// The file of --stdin, checked before the program starts. A FIFO is opened
// without waiting for a writer (with none the program reads an end of file).
UniqueFd open_input(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) throw LoadError(path + ": cannot open the standard input file: " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) throw LoadError(path + ": cannot read the standard input file: " + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw LoadError(path + ": cannot open the standard input file: " + std::strerror(EISDIR));
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    throw LoadError(path + ": cannot read the standard input file: " + std::strerror(errno));
  return fd;
}

}  // namespace

// The program's events (SIGCHLD through a signal descriptor) and, with
// `terminal`, its terminal's output, in the one set the waits watch.
void NativeBackend::open_waits(int terminal) {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGCHLD);
  sigfd_.reset(signalfd(-1, &s, SFD_NONBLOCK | SFD_CLOEXEC));
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!sigfd_ || !epoll_) throw std::system_error(errno, std::generic_category(), "cannot wait for the program");
  for (const int fd : {sigfd_.get(), terminal}) {
    if (fd < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot wait for the program");
  }
}

NativeBackend::NativeBackend(const BackendOptions& o) : path_(o.target), term_(true), spins_(spins_for_host()) {
  check_program(path_);
  open_waits(term_.master());
  const UniqueFd input = o.stdin_file ? open_input(*o.stdin_file) : UniqueFd();
  tracee_ = std::make_unique<Tracee>(path_, o.args, term_.slave_path(), input.get());

  // Run the dynamic loader up to the program's own entry point.
  const std::optional<uint32_t> entry = tracee_->aux_value(AT_ENTRY);
  if (entry && static_cast<uint32_t>(tracee_->regs().rip) != *entry) {
    uint8_t saved = 0;
    if (!tracee_->read(*entry, std::span(&saved, 1)) || !tracee_->write(*entry, std::span(&kInt3, 1)))
      throw LoadError(path_ + ": cannot reach the program's entry point");
    LoadControl lc;
    const Outcome out = resume(Tracee::How::Continue, 0, lc);
    if (tracee_->alive()) tracee_->write(*entry, std::span(&saved, 1));
    const bool at_entry = out.kind == Outcome::Kind::Signal && out.sig == SIGTRAP && out.info.si_code == SI_KERNEL &&
                          static_cast<uint32_t>(tracee_->regs().rip) == *entry + 1;
    if (!at_entry) {
      std::string why = path_ + ": the program stopped before its entry point";
      if (out.kind == Outcome::Kind::Ended) why = path_ + ": the program ended before its entry point";
      if (out.kind == Outcome::Kind::Break) why = path_ + ": interrupted while loading";
      const std::string said = term_.tail_text(3);
      if (!said.empty()) why += "; it wrote:\n" + said.substr(0, said.size() - 1);
      throw LoadError(why);
    }
    tracee_->set_eip(*entry);
  }
  irqs_ = 0;
  registers();
}

NativeBackend::NativeBackend(Tracee::Running running)
    : path_("process " + std::to_string(running.pid)), term_(false), attached_(true), spins_(spins_for_host()) {
  open_waits(-1);  // its terminal is its own
  tracee_ = std::make_unique<Tracee>(running);
  output_line_ = attached_output_line(running.pid);
  registers();
}

Registers NativeBackend::registers() {
  if (!tracee_->alive()) return last_regs_;
  const user_regs_struct& r = tracee_->regs();
  Registers out;
  out.eax = static_cast<uint32_t>(r.rax);
  out.ebx = static_cast<uint32_t>(r.rbx);
  out.ecx = static_cast<uint32_t>(r.rcx);
  out.edx = static_cast<uint32_t>(r.rdx);
  out.esi = static_cast<uint32_t>(r.rsi);
  out.edi = static_cast<uint32_t>(r.rdi);
  out.esp = static_cast<uint32_t>(r.rsp);
  out.ebp = static_cast<uint32_t>(r.rbp);
  out.eip = static_cast<uint32_t>(r.rip);
  out.eflags = static_cast<uint32_t>(r.eflags);
  last_regs_ = out;
  return out;
}

// The heap is the program break's: heap_base where it began, heap_cur the
// break (rounded up to its page: the kernel shows no finer), heap_top the
// next mapping above it, so that heap_top - heap_cur is the room to grow.
SystemInfo NativeBackend::system() {
  if (!sys_stale_ || !tracee_->alive()) return sys_;
  sys_stale_ = false;
  SystemInfo s;
  s.mode = kTargetNoVideo;
  {
    const std::vector<Region> regions = parse_maps(tracee_->proc_file("maps"));
    const std::optional<uint32_t> start_brk = parse_start_brk(tracee_->proc_file("stat"));
    const HeapFacts h = heap_facts(regions, start_brk.value_or(0), kTaskTop);
    s.heap_base = h.base;
    s.heap_cur = h.cur;
    s.heap_top = h.top;
  }
  sys_ = s;
  return s;
}

uint32_t NativeBackend::initial_data_address() {
  // The data window starts at the program's stack: its arguments and
  // environment are the first data it has.
  return registers().esp;
}

void NativeBackend::read_memory(uint32_t address, std::span<uint8_t> out) {
  if (!tracee_->alive()) {
    std::fill(out.begin(), out.end(), kUnreadable);
    return;
  }
  tracee_->read_filled(address, out, kUnreadable);
  keep_code(address, out);
}

// The windows of a stop come in one read; should any byte of them be
// unreadable, each is read page by page instead.
void NativeBackend::read_windows(std::span<const MemoryWindow> windows) {
  constexpr size_t kMax = 8;
  Tracee::Piece pieces[kMax];
  const size_t n = std::min(windows.size(), kMax);
  for (size_t i = 0; i < n; ++i) pieces[i] = {windows[i].address, windows[i].out};
  if (windows.size() > kMax || !tracee_->alive() || !tracee_->read_all(std::span(pieces, n))) {
    for (const MemoryWindow& w : windows) read_memory(w.address, w.out);
    return;
  }
  for (const MemoryWindow& w : windows) keep_code(w.address, w.out);
}

// The first bytes at EIP tell the next step whether it is a system call.
void NativeBackend::keep_code(uint32_t address, std::span<const uint8_t> bytes) {
  if (bytes.size() >= sizeof code_at_eip_ && address == static_cast<uint32_t>(tracee_->regs().rip)) {
    std::memcpy(code_at_eip_, bytes.data(), sizeof code_at_eip_);
    code_eip_ = address;
    code_cached_ = true;
  }
}

// What an event means for a resumed target: an outcome for the request, or
// nothing when the target was resumed again and the wait goes on.
std::optional<NativeBackend::Outcome> NativeBackend::handle(const Event& ev, Tracee::How how, bool interrupted) {
  switch (ev.kind) {
    case Event::Kind::Exited:
      end_text_ = "exited with status " + std::to_string(ev.code);
      return Outcome{Outcome::Kind::Ended, 0, {}};
    case Event::Kind::Killed:
      end_text_ = describe_kill(ev.sig, last_signal_);
      return Outcome{Outcome::Kind::Ended, ev.sig, {}};
    case Event::Kind::Exec:
      tracee_->settle_after_exec();
      if (!tracee_->alive()) return Outcome{Outcome::Kind::Ended, SIGKILL, {}};
      return Outcome{Outcome::Kind::Exec, 0, {}};
    case Event::Kind::Interrupt:
      if (interrupted) return Outcome{Outcome::Kind::Break, 0, {}};
      tracee_->resume(how, 0);  // left over from an earlier break that another stop overtook
      return std::nullopt;
    case Event::Kind::Other: tracee_->resume(how, 0); return std::nullopt;
    case Event::Kind::Signal: {
      last_signal_ = ev.info;
      SignalAction a = action_for_signal(ev.sig);
      if (ev.info.si_code == SI_TIMER) a = SignalAction::Timer;
      if (ev.sig != SIGTRAP && (a == SignalAction::Pass || a == SignalAction::Timer)) {
        if (a == SignalAction::Timer) irqs_ |= 1;
        sys_stale_ = true;
        tracee_->resume(how, ev.sig);
        return std::nullopt;
      }
      return Outcome{Outcome::Kind::Signal, ev.sig, ev.info};
    }
  }
  return std::nullopt;
}

// The host's only other child that it started is the debugger: when it has
// ended (found without reaping it, which is the host's to do) no request
// waits for the program any more. Processes that the host adopted as
// subreaper are reaped on the way.
bool NativeBackend::other_child_ended() const {
  for (;;) {
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    if (info.si_pid == 0 || info.si_pid == tracee_->pid()) return false;
    if (is_registered_child(info.si_pid)) return true;
    if (waitpid(info.si_pid, nullptr, WNOHANG | __WALL) <= 0) return false;
  }
}

void NativeBackend::forward_keys(RunControl& rc) {
  if (attached_) {
    rc.take_keys();  // its terminal is its own
    return;
  }
  for (const Key k : rc.take_keys()) {
    term_.type(k);
    irqs_ |= 2;
  }
}

// Looked at every 100 ms of a run: a program that reads its terminal at
// two looks in a row waits for input; the user (or the key script) is told.
bool NativeBackend::input_cannot_come(RunControl& rc) {
  const auto now = std::chrono::steady_clock::now();
  if (now - read_wait_looked_ < std::chrono::milliseconds(kLookMs)) return false;
  read_wait_looked_ = now;
  const std::string where = terminal_read_wait(*tracee_, term_.slave_path());
  read_waits_ = where.empty() ? 0 : read_waits_ + 1;
  return read_waits_ >= 2 && rc.input_wanted(where);
}

NativeBackend::Outcome NativeBackend::resume(Tracee::How how, int sig, RunControl& rc) {
  // One instruction that is not a system call cannot wait for anything,
  // write to the terminal or change the memory map: its step is looked for
  // a few times before the wait (where more than one processor can run the
  // two, a step takes microseconds: less than sleeping and being woken).
  // A system call that the kernel restarts (a read interrupted by the break
  // key) is one whatever the bytes at EIP.
  bool quick = false;
  stepped_icebp_ = false;
  if (how == Tracee::How::Step && sig == 0) {
    const user_regs_struct& r = tracee_->regs();
    const uint32_t eip = static_cast<uint32_t>(r.rip);
    if (!code_cached_ || code_eip_ != eip) tracee_->read_filled(eip, code_at_eip_, kUnreadable);
    const InstructionFacts at = instruction_facts(code_at_eip_);
    quick = !at.is_system_call && !restarts_system_call(static_cast<int64_t>(r.orig_rax), static_cast<uint32_t>(r.rax));
    stepped_icebp_ = at.is_icebp;
  }
  code_cached_ = false;
  if (quick) {
    tracee_->resume(how, 0);
    for (int i = 0; i < spins_; ++i)
      if (const std::optional<Event> ev = tracee_->poll_event())
        if (std::optional<Outcome> o = handle(*ev, how, false)) return *o;
  } else {
    sys_stale_ = true;
    tracee_->resume(how, sig);
  }
  return wait_for_stop(how, rc, quick);
}

// The wait of every request: on the target's events (SIGCHLD through the
// signal descriptor), the user's keys and the host's signals together, never
// on the target alone. The break key, or the end of the session, stops the
// target; a target that does not stop (it waits in the kernel where no stop
// can reach it, as a vfork parent does) is killed when the user insists or
// the host ends.
NativeBackend::Outcome NativeBackend::wait_for_stop(Tracee::How how, RunControl& rc, bool quick) {
  read_waits_ = 0;
  ChildSignalsHeld held;
  bool interrupted = false;
  bool killed = false;
  bool look = quick;
  std::chrono::steady_clock::time_point asked{};
  const auto stop_it = [&] {
    tracee_->interrupt();
    interrupted = true;
    asked = std::chrono::steady_clock::now();
  };
  for (;;) {
    signalfd_siginfo si;
    while (read(sigfd_.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {}
    if (const std::optional<Event> ev = tracee_->poll_event()) {
      if (std::optional<Outcome> o = handle(*ev, how, interrupted)) {
        if (!quick) {
          term_.pump();  // what it wrote before it stopped is in the views
          forward_keys(rc);
        }
        return *o;
      }
      continue;
    }
    if (std::exchange(look, false)) {
      // A step's end is a matter of microseconds: it is waited for on its
      // own signal and the host's, briefly. Longer than that, the kernel
      // holds the target (a page that must be fetched, a call it restarts),
      // and from here on this is the wait of any request.
      pollfd p[2] = {{sigfd_.get(), POLLIN, 0}, {signal_fd(), POLLIN, 0}};
      if (::poll(p, 2, kQuickWaitMs) > 0 && (p[0].revents & POLLIN) != 0) continue;
    }
    quick = false;
    sys_stale_ = true;
    if (!interrupted && other_child_ended()) stop_it();  // the debugger is gone: stop the program so that the host sees it
    term_.pump();
    forward_keys(rc);
    if (!interrupted) {
      if (rc.poll(kLookMs, epoll_.get()) || input_cannot_come(rc)) stop_it();
      continue;
    }
    pollfd p[2] = {{epoll_.get(), POLLIN, 0}, {signal_fd(), POLLIN, 0}};
    ::poll(p, signal_pending() ? 1 : 2, kLookMs);  // the signal pipe stays readable once a signal came
    if (!killed && std::chrono::steady_clock::now() - asked >= kStopGrace && (signal_pending() || rc.poll(0, -1))) {
      tracee_->kill_now();
      killed = true;
    }
  }
}

bool NativeBackend::step_done(const Outcome& o) const {
  // ICEBP's own debug exception comes as TRAP_BRKPT, as a finished system
  // call does: after ICEBP it is the program's trap, reported and delivered.
  return o.kind == Outcome::Kind::Signal && o.sig == SIGTRAP && ends_step(o.info.si_code) && !stepped_icebp_;
}

uint32_t NativeBackend::report(const Outcome& o) {
  switch (o.kind) {
    case Outcome::Kind::Break: return kStopBreak;
    case Outcome::Kind::Exec: return kStopOrdinary;  // a new program: it stands at its first instruction
    case Outcome::Kind::Ended:
      ended_ = true;
      registers();
      end_result_ = signals_.ended(o.sig);
      return end_result_;
    case Outcome::Kind::Signal: break;
  }
  const Registers r = registers();
  uint8_t at[16];
  uint8_t before[2];
  tracee_->read_filled(r.eip, at, kUnreadable);
  const bool have_before = tracee_->read(r.eip - 2, before);
  SignalFacts f;
  f.signo = o.sig;
  f.code = o.info.si_code;
  f.at_eip = at;
  if (have_before) f.before_eip = before;
  const uint32_t result = stop_for_signal(f);
  note_fault(o);
  // A job-control stop is not delivered: the target is held stopped already.
  signals_.stopped(o.sig, result, action_for_signal(o.sig) != SignalAction::Discard);
  return result;
}

uint32_t NativeBackend::step(RunControl& rc, bool& done) {
  const Outcome o = resume(Tracee::How::Step, signals_.take(), rc);
  done = step_done(o);
  return done ? kStopOrdinary : report(o);
}

uint32_t NativeBackend::trace(RunControl& rc) {
  if (ended_) return end_result_;
  bool done;
  return step(rc, done);
}

// The go-to's steps on this machine: the breakpoint is an INT3 planted with
// the user's for the run.
class NativeBackend::GoTo final : public GoToMachine {
 public:
  GoTo(NativeBackend& b, RunControl& rc) : b_(b), rc_(rc) {}
  bool step(uint32_t& reason) override {
    bool done;
    reason = b_.step(rc_, done);
    return done;
  }
  Registers registers() override { return b_.registers(); }
  std::optional<uint32_t> read32(uint32_t address) override { return b_.tracee_->read32(address); }
  bool call_at_eip() override {
    uint8_t code[16];
    b_.tracee_->read_filled(b_.registers().eip, code, kUnreadable);
    return is_call(code);
  }
  bool at_breakpoint(uint32_t address) override { return b_.at_breakpoint(address); }
  bool run_to_address(uint32_t address, uint32_t& reason) override {
    const std::vector<Planted> planted_all = b_.plant_breakpoints(address);
    const bool planted = std::any_of(planted_all.begin(), planted_all.end(), [&](const Planted& p) { return p.address == address; });
    const Outcome o = b_.resume(Tracee::How::Continue, b_.signals_.take(), rc_);
    b_.remove_breakpoints(planted_all, o);
    if (b_.stopped_at_breakpoint(planted_all, o)) {
      reason = kVectorBreakpoint;
      return false;
    }
    const bool at_break =
        planted && o.kind == Outcome::Kind::Signal && o.sig == SIGTRAP && o.info.si_code == SI_KERNEL && b_.registers().eip == address + 1;
    if (!at_break) {
      reason = b_.report(o);
      return false;
    }
    b_.tracee_->set_eip(address);
    return true;
  }

 private:
  NativeBackend& b_;
  RunControl& rc_;
};

uint32_t NativeBackend::run_to(uint32_t address, RunControl& rc) {
  if (ended_) return end_result_;
  GoTo m(*this, rc);
  return go_to(m, address);
}

uint32_t NativeBackend::run(RunControl& rc) {
  if (ended_) return end_result_;
  if (!breaks_.empty()) return run_with_breakpoints(rc);
  return report(resume(Tracee::How::Continue, signals_.take(), rc));
}

void NativeBackend::show(int view, MachineMemory& m) {
  const unsigned rows = text_rows(m.video());
  term_.pump();
  std::vector<Cell> cells;
  if (attached_ && view != 2) {
    cells = one_line_view(output_line_, static_cast<int>(rows));
  } else if (view == 1) {
    cells = term_.last_lines(static_cast<int>(rows));
    if (!end_text_.empty()) add_end_line(cells, rows, "[target " + end_text_ + "]");
  } else if (view == 2) {
    const std::vector<Region> regions = tracee_->alive() ? parse_maps(tracee_->proc_file("maps")) : std::vector<Region>{};
    cells = map_view(regions, static_cast<int>(rows), tracee_->alive() ? tracee_->pid() : 0, last_regs_.eip, last_regs_.esp,
                     tracee_->alive() ? where_head() : std::vector<std::string>{});
  } else {
    cells = term_.screen(static_cast<int>(rows));  // view 0, and any view number this host does not know
  }
  show_cells(cells, m);
}

// ---------------------------------------------------------------------------
// Symbols and breakpoints

// The symbols are read once, when first asked for (a place to resolve, view
// 2), and again only when the files mapped have changed since (a library
// loaded or unloaded; not the heap or the stack growing): no step pays for
// them.
const symbols::Table& NativeBackend::symbol_table() {
  std::string maps = tracee_->proc_file("maps");
  std::string files;
  for (const Region& r : parse_maps(maps))
    if (r.name.starts_with("/")) files += std::to_string(r.start) + " " + r.name + "\n";
  if (!symbols_ || files != symbols_files_) {
    symbols_ = symbols::Table::for_process(tracee_->pid(), path_);
    symbols_files_ = std::move(files);
  }
  symbols_maps_ = std::move(maps);
  return *symbols_;
}

uint32_t NativeBackend::resolve(const std::string& where) {
  if (!tracee_->alive()) throw LoadError(path_ + ": the program has ended");
  const uint32_t a = symbol_table().resolve(where);
  uint8_t b;
  if (!tracee_->read(a, std::span(&b, 1))) {
    char at[16];
    std::snprintf(at, sizeof at, "%08X", a);
    throw LoadError(where + " (" + at + ") is not in the memory of " + path_);
  }
  return a;
}

void NativeBackend::set_breakpoints(std::vector<uint32_t> addresses) {
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  breaks_ = std::move(addresses);
}

// The breakpoints (and `also`, a go-to's address) as INT3 bytes, only while
// the program runs; one that cannot be written is left out.
std::vector<NativeBackend::Planted> NativeBackend::plant_breakpoints(std::optional<uint32_t> also) {
  std::vector<Planted> planted;
  auto plant = [&](uint32_t a) {
    for (const Planted& p : planted)
      if (p.address == a) return;
    uint8_t saved = 0;
    if (tracee_->read(a, std::span(&saved, 1)) && tracee_->write(a, std::span(&kInt3, 1))) planted.push_back({a, saved});
  };
  if (also) plant(*also);
  for (const uint32_t a : breaks_) plant(a);
  return planted;
}

void NativeBackend::remove_breakpoints(const std::vector<Planted>& planted, const Outcome& o) {
  // After an exec the memory is the new program's: nothing of ours is in
  // it, and the places named the old program's code.
  if (o.kind == Outcome::Kind::Exec) {
    breaks_.clear();
    symbols_.reset();
  }
  if (!tracee_->alive() || o.kind == Outcome::Kind::Exec) return;
  for (auto p = planted.rbegin(); p != planted.rend(); ++p) tracee_->write(p->address, std::span(&p->saved, 1));
}

bool NativeBackend::stopped_at_breakpoint(const std::vector<Planted>& planted, const Outcome& o) {
  if (o.kind != Outcome::Kind::Signal || o.sig != SIGTRAP || o.info.si_code != SI_KERNEL) return false;
  const uint32_t at = registers().eip - 1;
  if (!at_breakpoint(at)) return false;
  if (std::none_of(planted.begin(), planted.end(), [&](const Planted& p) { return p.address == at; })) return false;
  tracee_->set_eip(at);
  registers();
  signals_.stopped(SIGTRAP, kVectorBreakpoint, false);  // a new stop, the debugger's own trap
  return true;
}

// Run with the breakpoints in place; from one of them the real instruction
// is stepped first.
uint32_t NativeBackend::run_with_breakpoints(RunControl& rc) {
  if (at_breakpoint(registers().eip)) {
    bool done;
    const uint32_t res = step(rc, done);
    if (!done) return res;
    if (at_breakpoint(registers().eip)) return kVectorBreakpoint;
  }
  const std::vector<Planted> planted = plant_breakpoints(std::nullopt);
  const Outcome o = resume(Tracee::How::Continue, signals_.take(), rc);
  remove_breakpoints(planted, o);
  if (stopped_at_breakpoint(planted, o)) return kVectorBreakpoint;
  return report(o);
}

// The address of a page fault, for view 2, until the next stop.
void NativeBackend::note_fault(const Outcome& o) {
  fault_address_.reset();
  if (o.kind == Outcome::Kind::Signal && (o.sig == SIGSEGV || o.sig == SIGBUS))
    fault_address_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(o.info.si_addr));
}

std::vector<std::string> NativeBackend::where_head() {
  WhereFacts f;
  f.eip = last_regs_.eip;
  f.esp = last_regs_.esp;
  // The fault is the stop's only while its signal waits to be delivered.
  if (signals_.pending() == SIGSEGV || signals_.pending() == SIGBUS) f.fault = fault_address_;
  std::vector<std::string> head;
  try {
    const symbols::Table& t = symbol_table();
    symbols::TargetState state{last_regs_, [this](uint32_t a) { return tracee_->read32(a); }};
    for (const symbols::Frame& fr : t.backtrace(state, 12))
      f.frames.push_back({fr.pc, fr.where, fr.source ? fr.source->file + ":" + std::to_string(fr.source->line) : std::string()});
  } catch (const std::exception&) {
    f.frames.push_back({f.eip, {}, {}});  // no symbols to be had: the addresses alone
  }
  head.emplace_back(" Where the program is");
  for (std::string& l : where_lines(f, parse_maps(symbols_maps_))) head.push_back(std::move(l));
  return head;
}

}  // namespace

}  // namespace native

std::unique_ptr<Backend> make_native_backend(const BackendOptions& options) { return std::make_unique<native::NativeBackend>(options); }

std::unique_ptr<Backend> attach_native_backend(int pid) {
  return std::make_unique<native::NativeBackend>(native::Tracee::Running{static_cast<pid_t>(pid)});
}

}  // namespace kmx
