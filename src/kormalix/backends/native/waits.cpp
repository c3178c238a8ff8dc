// The waits of the native backend: resuming the program and waiting for
// what it comes back with, never on the program alone. The program's
// events come as SIGCHLD through a signal descriptor, in one set with its
// terminal's output that the request's control watches with the user's
// keys and the host's signals; a run looks every 100 ms whether the
// program waits for input from its terminal that cannot come (a read, or
// a poll or select of the terminal alone with no timeout).
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "kormalix/backends/common/constants.h"
#include "kormalix/backends/common/end_text.h"
#include "kormalix/backends/common/i386_system_calls.h"
#include "kormalix/backends/common/stop_reason.h"
#include "kormalix/backends/common/input_wait.h"
#include "kormalix/backends/native/end_words.h"
#include "kormalix/backends/native/native_backend_class.h"
#include "kormalix/instruction_facts.h"
#include "kormalix/signals.h"

namespace kmx::native {

using namespace common;

namespace {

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

// Where the program waits for input from its terminal that only the user
// can give (input_wait.h), from /proc/PID/syscall; empty when it waits for
// nothing of the kind.
std::string terminal_read_wait(Tracee& t, const std::string& terminal) {
  const std::optional<BlockedCall> call = parse_blocked_call(t.proc_file("syscall"));
  if (!call) return {};
  const std::string fds = "/proc/" + std::to_string(t.pid()) + "/fd/";
  const ProcessLooks look{
      .read = [&](uint32_t address, std::span<uint8_t> out) { return t.read(address, out); },
      .is_terminal =
          [&](int fd) {
            std::error_code ec;
            const auto link = std::filesystem::read_symlink(fds + std::to_string(fd), ec);
            return !ec && link.string() == terminal;
          },
  };
  return terminal_input_wait(*call, look);
}

}  // namespace

bool LoadControl::poll(int timeout_ms, int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {signal_fd(), POLLIN, 0}};
  ::poll(fds, 2, timeout_ms);
  return signal_pending();
}

// The host looks for a step's end for as long as a step may take (20 to
// 40 us, most of it the virtual machine's work for the debug exception;
// sleeping and being woken would cost as much again). On one processor
// each look gives way (sched_yield): the program steps at once, and the
// host is back as soon as it has stopped, for less than a sleep in the
// kernel and the wake-up by its SIGCHLD. On two the program often waits
// for the host's own, the debugger holding the other: the looks give way
// there too, and the program steps on the host's processor, the cheapest
// step there is. Where the host, the debugger and the program can each
// have a processor of their own, the scheduler wakes the program on an
// idle one: that one is kept awake (keeper.h), and the looks do not give
// way, which would hand the host's processor to the keeper's thread. The
// program's own processors are left as it sets them.
StepLook step_look_for(int processors) {
  using std::chrono::microseconds;
  if (processors <= 2) return {microseconds(200), false, true};
  return {microseconds(200), true, false};
}

StepLook step_look_for_host() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return step_look_for(1);
  return step_look_for(CPU_COUNT(&cpus));
}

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

// With watchpoints set, each trap's DR6 tells whether one of them fired
// (a single step onto an access has the step's si_code, TRAP_TRACE).
NativeBackend::Outcome NativeBackend::resume(Tracee::How how, int sig, RunControl& rc) {
  Outcome o = resume_and_wait(how, sig, rc);
  if (how == Tracee::How::Continue) tracee_->stop_others();
  if (!slots_.empty() && o.kind == Outcome::Kind::Signal && o.sig == SIGTRAP) o.watch = watch_hit(tracee_->take_dr6(), slots_);
  return o;
}

NativeBackend::Outcome NativeBackend::resume_and_wait(Tracee::How how, int sig, RunControl& rc) {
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
    if (look_.keep_processor && !keeper_) keeper_ = keep_processor_of(tracee_->pid());
    tracee_->resume(how, 0);
    if (keeper_) keeper_->stepping();
    // A look that gives way on a processor that other work wants comes
    // back only after that work's time slice; the looks then rest a while
    // (look_streak.h).
    if (step_looks_.due()) {
      using Clock = std::chrono::steady_clock;
      const auto until = Clock::now() + look_.longest;
      for (;;) {
        if (const std::optional<Event> ev = tracee_->poll_event())
          if (std::optional<Outcome> o = handle(*ev, how, false)) {
            step_looks_.looked(Clock::now() < until);
            return *o;
          }
        const auto before = Clock::now();
        if (before >= until || (look_.give_way && sched_yield() != 0)) {
          step_looks_.looked(false);
          break;
        }
        if (look_.give_way && Clock::now() - before > kLateYield) {
          step_looks_.came_late();
          break;
        }
      }
    }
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
  input_watch_.reset();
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

// What an event means for a resumed target: an outcome for the request, or
// nothing when the target was resumed again and the wait goes on.
std::optional<NativeBackend::Outcome> NativeBackend::handle(const Event& ev, Tracee::How how, bool interrupted) {
  switch (ev.kind) {
    case Event::Kind::Exited:
      end_text_ = exit_text(ev.code);
      return Outcome{Outcome::Kind::Ended, 0, {}, std::nullopt};
    case Event::Kind::Killed:
      end_text_ = kill_words(ev.sig, last_signal_, signalled_pid_);
      return Outcome{Outcome::Kind::Ended, ev.sig, {}, std::nullopt};
    case Event::Kind::Exec:
      tracee_->settle_after_exec();
      if (!tracee_->alive()) return Outcome{Outcome::Kind::Ended, SIGKILL, {}, std::nullopt};
      slots_.clear();  // the new program starts without debug registers
      return Outcome{Outcome::Kind::Exec, 0, {}, std::nullopt};
    case Event::Kind::Interrupt:
      if (!interrupted) {
        tracee_->resume(how, 0);  // left over from an earlier break that another stop overtook
        return std::nullopt;
      }
      if (how == Tracee::How::Step)
        if (const std::optional<Event> end = tracee_->drop_step_trap()) return handle(*end, how, interrupted);
      return Outcome{Outcome::Kind::Break, 0, {}, std::nullopt};
    case Event::Kind::Other: tracee_->resume(how, 0); return std::nullopt;
    case Event::Kind::ThreadTrap: {
      // Another thread at one of our breakpoints or watchpoints: its stop
      // is the request's, as the thread of the requests from now on. Any
      // other trap of its own is the program's.
      const std::optional<uint32_t> eip = tracee_->thread_eip(ev.thread);
      const bool ours = ev.info.si_code == TRAP_HWBKPT ? !slots_.empty() : eip && planted_at(*eip - 1);
      if (!ours) {
        tracee_->release(ev.thread, SIGTRAP);
        return std::nullopt;
      }
      tracee_->take_focus(ev.thread);
      last_signal_ = ev.info;
      signalled_pid_ = tracee_->pid();
      return Outcome{Outcome::Kind::Signal, SIGTRAP, ev.info, std::nullopt};
    }
    case Event::Kind::ThreadSignal:
      // Its fault is the request's stop, in its thread, as the first
      // thread's would be; the signal goes to it with the next request.
      tracee_->take_focus(ev.thread);
      last_signal_ = ev.info;
      signalled_pid_ = tracee_->pid();
      return Outcome{Outcome::Kind::Signal, ev.sig, ev.info, std::nullopt};
    case Event::Kind::Signal: {
      last_signal_ = ev.info;
      signalled_pid_ = tracee_->pid();
      SignalAction a = action_for_signal(ev.sig);
      if (ev.info.si_code == SI_TIMER) a = SignalAction::Timer;
      if (ev.sig != SIGTRAP && (a == SignalAction::Pass || a == SignalAction::Timer)) {
        if (a == SignalAction::Timer) irqs_ |= 1;
        sys_stale_ = true;
        tracee_->resume(how, ev.sig);
        return std::nullopt;
      }
      return Outcome{Outcome::Kind::Signal, ev.sig, ev.info, std::nullopt};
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
    // A traced thread's stop is told to any wait of its tracer, WEXITED
    // alone or not: it is the program's, for its own waits to take.
    if (info.si_code != CLD_EXITED && info.si_code != CLD_KILLED && info.si_code != CLD_DUMPED) return false;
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
  return input_watch_.cannot_come(rc, [&] { return terminal_read_wait(*tracee_, term_.slave_path()); });
}

}  // namespace kmx::native
