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
#include <sys/wait.h>
#include <elf.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <system_error>

#include "kormalix/backends/native/elf_check.h"
#include "kormalix/backends/native/memory_map.h"
#include "kormalix/backends/native/stop_reason.h"
#include "kormalix/backends/native/terminal.h"
#include "kormalix/backends/native/tracee.h"
#include "kormalix/machine_memory.h"
#include "kormalix/signals.h"
#include "machine/block.h"

namespace kmx {

namespace native {

namespace {

constexpr uint8_t kUnreadable = 0xFF;
constexpr uint8_t kInt3 = 0xCC;
constexpr int kPollMs = 100;
constexpr int kSpins = 32;
constexpr int kQuickWaitMs = 5;
// How long a target that was asked to stop may take before the user's
// second break key, or the end of the session, kills it.
constexpr auto kStopGrace = std::chrono::milliseconds(500);
// The top of a 32-bit program's address space under a 64-bit kernel.
constexpr uint32_t kTaskTop = 0xFFFFE000u;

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
  ~NativeBackend() override = default;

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
  void forward_keys(RunControl& rc);
  bool other_child_ended() const;
  int take_pending_signal();
  // The stop reason of an outcome other than a finished step or one of our
  // breakpoints.
  uint32_t report(const Outcome& o);
  bool step_done(const Outcome& o) const;
  uint32_t step(RunControl& rc, bool& done);
  void keep_code(uint32_t address, std::span<const uint8_t> bytes);

  std::string path_;
  Terminal term_;
  std::unique_ptr<Tracee> tracee_;
  UniqueFd sigfd_;
  UniqueFd epoll_;

  Registers last_regs_;
  uint16_t irqs_ = 0;
  int pending_sig_ = 0;          // delivered with the next request
  uint32_t pending_result_ = 0;  // the stop reason it was reported as
  int delivered_sig_ = 0;
  uint32_t delivered_result_ = 0;
  bool ended_ = false;
  uint32_t end_result_ = kStopEnded;
  // The first bytes at EIP, as the last read of the code window found them.
  uint8_t code_at_eip_[16] = {};
  uint32_t code_eip_ = 0;
  bool code_cached_ = false;
  SystemInfo sys_;  // as of the last stop that may have changed it
  bool sys_stale_ = true;
  bool stepped_icebp_ = false;  // the last step was of ICEBP (F1)
  int spins_ = 0;               // looks for a step's end before the wait
};

NativeBackend::NativeBackend(const BackendOptions& o) : path_(o.target), term_(true), spins_(spins_for_host()) {
  check_program(path_);
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGCHLD);
  sigfd_.reset(signalfd(-1, &s, SFD_NONBLOCK | SFD_CLOEXEC));
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!sigfd_ || !epoll_) throw std::system_error(errno, std::generic_category(), "cannot wait for the program");
  for (const int fd : {sigfd_.get(), term_.master()}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
  }
  tracee_ = std::make_unique<Tracee>(path_, o.args, term_.slave_path());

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
  s.mode = 2;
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
    case Event::Kind::Exited: return Outcome{Outcome::Kind::Ended, 0, {}};
    case Event::Kind::Killed: return Outcome{Outcome::Kind::Ended, ev.sig, {}};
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

// The host's only other child is the debugger: when it has ended (found
// without reaping it, which is the host's to do) no request waits for the
// program any more.
bool NativeBackend::other_child_ended() const {
  siginfo_t info{};
  if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid != 0 && info.si_pid != tracee_->pid();
}

void NativeBackend::forward_keys(RunControl& rc) {
  for (const Key k : rc.take_keys()) {
    term_.type(k);
    irqs_ |= 2;
  }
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
    quick = !is_system_call(code_at_eip_) && !restarts_system_call(static_cast<int64_t>(r.orig_rax), static_cast<uint32_t>(r.rax));
    stepped_icebp_ = is_icebp(code_at_eip_);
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
      if (rc.poll(kPollMs, epoll_.get())) stop_it();
      continue;
    }
    pollfd p[2] = {{epoll_.get(), POLLIN, 0}, {signal_fd(), POLLIN, 0}};
    ::poll(p, signal_pending() ? 1 : 2, kPollMs);  // the signal pipe stays readable once a signal came
    if (!killed && std::chrono::steady_clock::now() - asked >= kStopGrace && (signal_pending() || rc.poll(0, -1))) {
      tracee_->kill_now();
      killed = true;
    }
  }
}

int NativeBackend::take_pending_signal() {
  const int sig = std::exchange(pending_sig_, 0);
  if (sig != 0) {
    delivered_sig_ = sig;
    delivered_result_ = pending_result_;
  }
  return sig;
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
      if (o.sig == 0) {
        end_result_ = kStopEnded;
      } else if (o.sig == delivered_sig_) {
        end_result_ = delivered_result_;  // the exception it could not survive
      } else {
        end_result_ = kSignalStopBase + static_cast<uint32_t>(o.sig);
      }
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
  delivered_sig_ = 0;  // a new stop: what was delivered before has been survived
  if (action_for_signal(o.sig) == SignalAction::Discard) {
    pending_sig_ = 0;  // the target is held stopped already; a stop signal would only freeze it
  } else {
    pending_sig_ = o.sig;
    pending_result_ = result;
  }
  return result;
}

uint32_t NativeBackend::step(RunControl& rc, bool& done) {
  const Outcome o = resume(Tracee::How::Step, take_pending_signal(), rc);
  done = step_done(o);
  return done ? kStopOrdinary : report(o);
}

uint32_t NativeBackend::trace(RunControl& rc) {
  if (ended_) return end_result_;
  bool done;
  return step(rc, done);
}

uint32_t NativeBackend::run_to(uint32_t address, RunControl& rc) {
  if (ended_) return end_result_;
  uint32_t min_esp = 0;  // the stop is taken at `address` only with ESP at or above this
  {
    uint8_t code[16];
    const Registers r = registers();
    tracee_->read_filled(r.eip, code, kUnreadable);
    if (is_call(code) || r.eip == address) {
      // Step the call first: then the return address it pushed tells
      // whether `address` is where it returns to; stepping also leaves an
      // address equal to EIP.
      bool done;
      const uint32_t res = step(rc, done);
      if (!done) return res;
      const Registers after = registers();
      if (after.eip == address) return kStopOrdinary;
      if (is_call(code) && tracee_->read32(after.esp) == address) min_esp = after.esp;
    }
  }
  for (;;) {
    uint8_t saved = 0;
    const bool planted = tracee_->read(address, std::span(&saved, 1)) && tracee_->write(address, std::span(&kInt3, 1));
    const Outcome o = resume(Tracee::How::Continue, take_pending_signal(), rc);
    if (planted && tracee_->alive()) tracee_->write(address, std::span(&saved, 1));
    const bool at_break =
        planted && o.kind == Outcome::Kind::Signal && o.sig == SIGTRAP && o.info.si_code == SI_KERNEL && registers().eip == address + 1;
    if (!at_break) return report(o);
    tracee_->set_eip(address);
    if (registers().esp >= min_esp) return kStopOrdinary;
    // A deeper frame (recursion) passed the address: step past it and go on.
    bool done;
    const uint32_t res = step(rc, done);
    if (!done) return res;
    const Registers r = registers();
    if (r.eip == address && r.esp >= min_esp) return kStopOrdinary;
  }
}

uint32_t NativeBackend::run(RunControl& rc) {
  if (ended_) return end_result_;
  return report(resume(Tracee::How::Continue, take_pending_signal(), rc));
}

void NativeBackend::show(int view, MachineMemory& m) {
  const unsigned rows = text_rows(m.video());
  term_.pump();
  std::vector<Cell> cells;
  if (view == 1) {
    cells = term_.last_lines(static_cast<int>(rows));
  } else if (view == 2) {
    const std::vector<Region> regions = tracee_->alive() ? parse_maps(tracee_->proc_file("maps")) : std::vector<Region>{};
    cells = map_view(regions, static_cast<int>(rows), tracee_->alive() ? tracee_->pid() : 0, last_regs_.eip, last_regs_.esp);
  } else {
    cells = term_.screen(static_cast<int>(rows));  // view 0, and any view number this host does not know
  }
  for (unsigned y = 0; y < rows; ++y)
    for (unsigned x = 0; x < kTextCols; ++x) {
      const Cell& c = cells[y * kTextCols + x];
      m.set_text(x, y, c.ch, c.attr);
    }
}

}  // namespace

}  // namespace native

std::unique_ptr<Backend> make_native_backend(const BackendOptions& options) { return std::make_unique<native::NativeBackend>(options); }

}  // namespace kmx
