#include "kormalix/backends/native/tracee.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <asm/ldt.h>
#include <cstddef>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "kormalix/backend.h"
#include "kormalix/backends/common/end_text.h"
#include "kormalix/backends/common/stop_reason.h"
#include "kormalix/child_wait.h"
#include "kormalix/isolation.h"
#include "kormalix/signals.h"

namespace kmx::native {

namespace {

// The waits of the start and of an exec look at the host's signals this often.
constexpr int kStartSliceMs = 100;

// The child's side of the start, up to execve; only async-signal-safe
// calls. Failures are sent as an errno and a step number on `report`.
[[noreturn]] void child_start(const char* path, char* const* argv, char* const* envp, const char* tty, int input, int go, int report,
                              pid_t parent) {
  auto fail = [&](int step) {
    const int e[2] = {errno, step};
    [[maybe_unused]] ssize_t n = write(report, e, sizeof e);
    _exit(127);
  };
  // No tracee outlives the host, even before the tracer has seized it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);  // the host ignores SIGPIPE; the program must not inherit that
  if (setsid() < 0) fail(1);
  const int t = open(tty, O_RDWR);
  if (t < 0) fail(2);
  ioctl(t, TIOCSCTTY, 0);
  if (dup2(t, 0) < 0 || dup2(t, 1) < 0 || dup2(t, 2) < 0) fail(3);
  if (t > 2) close(t);
  if (input >= 0 && dup2(input, 0) < 0) fail(3);
  if (!close_on_exec_from(3)) fail(5);  // the program gets its terminal and nothing else of the host's
  // Fixed addresses from run to run, as debuggers do by default.
  personality(ADDR_NO_RANDOMIZE);
  char b;
  if (read(go, &b, 1) != 1) _exit(127);  // the host went away before seizing
  execve(path, argv, envp);
  fail(4);
  _exit(127);
}

}  // namespace

Tracee::Tracee(const std::string& path, const std::vector<std::string>& args, const std::string& tty, int input) {
  std::vector<std::string> argv_s{path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The program's environment is the host's, with a terminal type that
  // matches the virtual screen.
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("TERM=") || v.starts_with("LINES=") || v.starts_with("COLUMNS=")) continue;
    env_s.emplace_back(v);
  }
  env_s.emplace_back("TERM=xterm");
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  int go[2], report[2];
  if (pipe2(go, O_CLOEXEC) != 0) throw LoadError(path + ": cannot start: " + std::strerror(errno));
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(go[0]);
    close(go[1]);
    throw LoadError(path + ": cannot start: " + std::strerror(errno));
  }
  UniqueFd go_r(go[0]), go_w(go[1]), rep_r(report[0]), rep_w(report[1]);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw LoadError(path + ": cannot start: " + std::strerror(errno));
  if (pid == 0) child_start(path.c_str(), argv.data(), envp.data(), tty.c_str(), input, go_r.get(), rep_w.get(), parent);
  pid_ = pid;
  tid_ = pid;
  register_child(pid);
  go_r.reset();
  rep_w.reset();
  // Its threads are traced too, only so that an exec by any of them comes
  // as the exec event of the program (see service_threads).
  if (ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC | PTRACE_O_TRACECLONE | kForkOptions) != 0) {
    const int e = errno;
    reap();
    throw LoadError(path + ": cannot trace the program: " + std::strerror(e));
  }
  const char b = 1;
  if (::write(go_w.get(), &b, 1) != 1) {
    reap();
    throw LoadError(path + ": cannot start the program");
  }
  go_w.reset();
  // Every wait of the start is bounded and watches the host's signals: a
  // program that never gets to its first instruction is no reason to hang.
  for (;;) {
    const std::optional<Event> got = wait_event(kStartSliceMs);
    if (!got) {
      if (!signal_pending()) continue;
      reap();
      throw LoadError(path + ": interrupted while starting");
    }
    const Event& ev = *got;
    if (ev.kind == Event::Kind::Exec) break;
    if (ev.kind == Event::Kind::Exited || ev.kind == Event::Kind::Killed) {
      int e[2] = {0, 0};
      const ssize_t n = ::read(rep_r.get(), e, sizeof e);
      static const char* const steps[] = {"", "cannot make a session", "cannot open its terminal", "cannot set up its terminal",
                                          "cannot execute it", "cannot close the host's descriptors"};
      if (n == static_cast<ssize_t>(sizeof e) && e[1] >= 1 && e[1] <= 5)
        throw LoadError(path + ": " + steps[e[1]] + ": " + std::strerror(e[0]));
      // The report pipe closed at the exec without a word: the kernel took
      // the program and then failed to set it up (a segment it cannot map),
      // which it answers with a fatal signal.
      if (ev.kind == Event::Kind::Killed) throw LoadError(path + ": could not start: " + common::killed_text(ev.sig) + " during execve");
      throw LoadError(path + ": the program ended before it started");
    }
    // A stop before the new program: a signal is delivered as it would be
    // without the debugger (a stray one, or the fatal one of an execve that
    // failed late), any other stop resumed.
    resume(How::Continue, ev.kind == Event::Kind::Signal ? ev.sig : 0);
  }
  open_memory();
  settle_after_exec();
}

// At the exec stop the kernel has not yet left the execve call: one step
// finishes it (EAX becomes its result) without running an instruction of
// the new program.
void Tracee::settle_after_exec() {
  resume(How::Step, 0);
  while (alive()) {
    const std::optional<Event> ev = wait_event(kStartSliceMs);
    if (!ev) {
      if (signal_pending()) kill_now();  // the host ends: no wait for the rest of it
      continue;
    }
    if (ev->kind != Event::Kind::Signal || ev->sig == SIGTRAP) return;
    resume(How::Step, ev->sig);  // a signal that came first keeps its place
  }
}

Tracee::~Tracee() {
  if (attached_) {
    detach(0);
  } else {
    reap();
  }
}

void Tracee::reap() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // Traced threads stay zombies until their tracer reaps them, and the
  // first thread's end is told only after theirs. SIGKILL ends them at
  // once, unless the kernel holds one; then the host goes on after the
  // limit and its sweep of leftovers reaps what is left.
  constexpr std::chrono::milliseconds kReapLimit{2000};
  if (tid_ != pid_ && tid_ > 0) threads_.push_back(tid_);
  for (const pid_t tid : threads_)
    if (tid != pid_) reap_child_within(tid, kReapLimit, __WALL, false);
  threads_.clear();
  reap_child_within(pid_, kReapLimit, __WALL, false);
  unregister_child(pid_);
  pid_ = -1;
  tid_ = -1;
}

void Tracee::open_memory() {
  const std::string p = "/proc/" + std::to_string(pid_) + "/mem";
  mem_.reset(open(p.c_str(), O_RDWR | O_CLOEXEC));
}

const user_regs_struct& Tracee::regs() {
  if (!regs_valid_ && pid_ > 0 && request(PTRACE_GETREGS, "PTRACE_GETREGS", nullptr, &regs_)) regs_valid_ = true;
  return regs_;
}

void Tracee::set_eip(uint32_t eip) {
  user_regs_struct r = regs();
  r.rip = eip;
  set_regs(r);
}

void Tracee::set_regs(const user_regs_struct& r) {
  regs_ = r;
  if (pid_ > 0) request(PTRACE_SETREGS, "PTRACE_SETREGS", nullptr, &regs_);
}

// A 64-bit tracer reads the FXSAVE image of an i386 thread with
// PTRACE_GETFPREGS, as an i386 one does with PTRACE_GETFPXREGS.
bool Tracee::fx_state(user_fpregs_struct& out) {
  return pid_ > 0 && request(PTRACE_GETFPREGS, "PTRACE_GETFPREGS", nullptr, &out);
}

// The thread's TLS entries of the GDT are the only segments with a base
// of their own; any other selector reads no entry (EINVAL, EIO).
std::optional<uint32_t> Tracee::segment_base(uint16_t selector) {
  if (pid_ <= 0 || selector == 0 || (selector & 4) != 0) return std::nullopt;
  user_desc d{};
  d.entry_number = selector >> 3u;
  if (ptrace(PTRACE_GET_THREAD_AREA, tid_, reinterpret_cast<void*>(static_cast<uintptr_t>(d.entry_number)), &d) != 0) return std::nullopt;
  return d.base_addr;
}

bool Tracee::request(int req, const char* name, void* addr, void* data, pid_t thread) {
  const pid_t who = thread > 0 ? thread : tid_;
  if (ptrace(static_cast<__ptrace_request>(req), who, addr, data) == 0) return true;
  const int e = errno;
  if (e == ESRCH) return false;
  throw std::runtime_error(std::string("ptrace(") + name + ") of " + (thread > 0 ? "thread " : "process ") + std::to_string(who) +
                           " failed: " + std::strerror(e));
}

bool Tracee::read(uint32_t address, std::span<uint8_t> out) {
  if (!mem_ || out.empty()) return out.empty();
  if (uint64_t{address} + out.size() > (uint64_t{1} << 32)) return false;
  const ssize_t n = pread(mem_.get(), out.data(), out.size(), static_cast<off_t>(address));
  return n == static_cast<ssize_t>(out.size());
}

// Read as the program itself would read: process_vm_readv keeps to the
// mappings' permissions, so a page without read access (PROT_NONE) is
// unreadable here too, where the memory file would show its contents.
void Tracee::read_filled(uint32_t address, std::span<uint8_t> out, uint8_t fill) {
  const auto readable = [&](uint32_t a, std::span<uint8_t> part) {
    if (pid_ <= 0 || part.empty() || uint64_t{a} + part.size() > (uint64_t{1} << 32)) return false;
    iovec local{part.data(), part.size()};
    iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(a)), part.size()};
    return process_vm_readv(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(part.size());
  };
  if (readable(address, out)) return;
  constexpr uint32_t kPage = 4096;
  size_t pos = 0;
  while (pos < out.size()) {
    const uint32_t a = address + static_cast<uint32_t>(pos);  // wraps at 4 GiB like the processor's addresses
    const size_t chunk = std::min<size_t>(out.size() - pos, kPage - (a & (kPage - 1)));
    const std::span<uint8_t> part = out.subspan(pos, chunk);
    if (!readable(a, part)) std::fill(part.begin(), part.end(), fill);
    pos += chunk;
  }
}

bool Tracee::read_all(std::span<const Piece> pieces) {
  constexpr size_t kMax = 8;
  if (pid_ <= 0 || pieces.size() > kMax) return false;
  iovec local[kMax], remote[kMax];
  size_t total = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    if (uint64_t{p.address} + p.out.size() > (uint64_t{1} << 32)) return false;  // wraps: page by page
    local[i] = {p.out.data(), p.out.size()};
    remote[i] = {reinterpret_cast<void*>(static_cast<uintptr_t>(p.address)), p.out.size()};
    total += p.out.size();
  }
  // Stops at the first byte it cannot read; what comes short is read again
  // page by page.
  const ssize_t n = process_vm_readv(pid_, local, pieces.size(), remote, pieces.size(), 0);
  return n >= 0 && static_cast<size_t>(n) == total;
}

bool Tracee::write(uint32_t address, std::span<const uint8_t> bytes) {
  if (!mem_) return false;
  return pwrite(mem_.get(), bytes.data(), bytes.size(), static_cast<off_t>(address)) == static_cast<ssize_t>(bytes.size());
}

std::optional<uint32_t> Tracee::read32(uint32_t address) {
  uint32_t v;
  if (!read(address, std::span(reinterpret_cast<uint8_t*>(&v), 4))) return std::nullopt;
  return v;
}

void Tracee::resume(How how, int sig) {
  // The threads that a stop of the requests held go on with the next run;
  // while the thread of the requests is traced they stay stopped (as gdb's
  // scheduler-locking for steps), so that a step off a breakpoint lets no
  // other thread past it before it is back in.
  if (how == How::Continue) {
    hold_others_ = false;
    for (const Parked& p : std::exchange(parked_, {}))
      request(PTRACE_CONT, "PTRACE_CONT", nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(p.sig)), p.tid);
  }
  if (pid_ > 0) keep_trap_open(how, sig);
  regs_valid_ = false;
  if (pid_ <= 0) return;
  void* data = reinterpret_cast<void*>(static_cast<intptr_t>(sig));
  if (how == How::Step)
    request(PTRACE_SINGLESTEP, "PTRACE_SINGLESTEP", nullptr, data);
  else
    request(PTRACE_CONT, "PTRACE_CONT", nullptr, data);
}

void Tracee::interrupt() {
  if (pid_ > 0) request(PTRACE_INTERRUPT, "PTRACE_INTERRUPT", nullptr, nullptr);
}

// The kernel resets the action of a SIGTRAP that it forces on a thread that
// blocks it (the trap of every single step and breakpoint) to the default,
// and unblocks it: a program traced through its own SIGTRAP handler (which
// runs with SIGTRAP blocked) would lose the handler and die of its next
// trap, where without the debugger it goes on. So while a request runs the
// program, SIGTRAP is out of its mask; at the stop the mask is put back as
// it was, unless the program set one of its own meanwhile (a system call,
// a handler's entry or return). A step of an instruction that was no
// system call (orig_eax -1 at its stop) and delivered no signal leaves
// the mask as it was: it is read again only after anything else.
void Tracee::keep_trap_open(How how, int sig) {
  constexpr uint64_t kTrap = uint64_t{1} << (SIGTRAP - 1);
  const bool unchanged = blocked_known_ && plain_step_ && regs_valid_ && static_cast<int64_t>(regs_.orig_rax) < 0;
  plain_step_ = how == How::Step && sig == 0;
  if (!unchanged) {
    blocked_known_ = request(PTRACE_GETSIGMASK, "PTRACE_GETSIGMASK", reinterpret_cast<void*>(sizeof blocked_), &blocked_);
    if (!blocked_known_) return;
  }
  if ((blocked_ & kTrap) == 0) return;
  uint64_t open = blocked_ & ~kTrap;
  trap_opened_ = request(PTRACE_SETSIGMASK, "PTRACE_SETSIGMASK", reinterpret_cast<void*>(sizeof open), &open);
}

void Tracee::close_trap() {
  if (!std::exchange(trap_opened_, false)) return;
  constexpr uint64_t kTrap = uint64_t{1} << (SIGTRAP - 1);
  uint64_t now = 0;
  blocked_known_ = false;
  if (!request(PTRACE_GETSIGMASK, "PTRACE_GETSIGMASK", reinterpret_cast<void*>(sizeof now), &now)) return;
  if (now != (blocked_ & ~kTrap)) {
    blocked_ = now;  // the program's own
  } else if (!request(PTRACE_SETSIGMASK, "PTRACE_SETSIGMASK", reinterpret_cast<void*>(sizeof blocked_), &blocked_)) {
    return;
  }
  blocked_known_ = true;
}

std::optional<Event> Tracee::drop_step_trap() {
  if (pid_ <= 0) return std::nullopt;
  __ptrace_peeksiginfo_args from{0, 0, 8};  // the thread's own queue, from its first signal
  siginfo_t queued[8];
  const long n = ptrace(PTRACE_PEEKSIGINFO, tid_, &from, queued);
  if (n < 0) {
    if (errno == ESRCH) return std::nullopt;
    throw std::runtime_error("ptrace(PTRACE_PEEKSIGINFO) of process " + std::to_string(pid_) + " failed: " + std::strerror(errno));
  }
  const bool trap = std::any_of(queued, queued + n, [](const siginfo_t& i) {
    return i.si_signo == SIGTRAP && (i.si_code == TRAP_BRKPT || i.si_code == TRAP_TRACE);
  });
  if (!trap) return std::nullopt;
  // A trap is a synchronous signal, taken from the queue before any other:
  // the process stops at once at its delivery, and the next request
  // delivers nothing from there. Should it not stop (it cannot run user
  // code before), it is asked to, once.
  resume(How::Continue, 0);
  for (int ask = 0; ask < 2; ++ask) {
    const std::optional<Event> ev = wait_event(10 * kStartSliceMs);
    if (!ev) {
      if (signal_pending()) break;  // the host ends: a started process is killed, an attached one let go from its next stop
      interrupt();
      continue;
    }
    if (ev->kind == Event::Kind::Exited || ev->kind == Event::Kind::Killed) return ev;
    break;
  }
  return std::nullopt;
}

void Tracee::kill_now() {
  if (pid_ > 0 && kill(pid_, SIGKILL) != 0 && errno != ESRCH)
    throw std::runtime_error("cannot kill process " + std::to_string(pid_) + ": " + std::strerror(errno));
}

void Tracee::end_now() {
  if (attached_) return;
  reap();
  lost();
}

Event Tracee::decode(int status) {
  Event ev;
  if (WIFEXITED(status)) {
    ev.kind = Event::Kind::Exited;
    ev.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    ev.kind = Event::Kind::Killed;
    ev.sig = WTERMSIG(status);
  } else if (WIFSTOPPED(status)) {
    close_trap();
    const int event = status >> 16;
    ev.sig = WSTOPSIG(status);
    if (event == PTRACE_EVENT_EXEC) {
      ev.kind = Event::Kind::Exec;
      forget_others();  // the exec ended them all, and the debug registers and breakpoints with the old program
      open_memory();  // the old program's memory is gone
    } else if (event == PTRACE_EVENT_STOP) {
      ev.kind = Event::Kind::Interrupt;
    } else if (event != 0) {
      new_process_event(tid_, event);
    } else {
      ev.kind = Event::Kind::Signal;
      // Always asked, also for SIGTRAP: its si_code tells a finished step
      // from a trap of the program's and from a SIGTRAP that a process sent.
      if (!request(PTRACE_GETSIGINFO, "PTRACE_GETSIGINFO", nullptr, &ev.info)) {
        ev.info = {};
        ev.info.si_signo = ev.sig;
        ev.info.si_code = SI_USER;  // gone already: nothing to tell it by
      }
    }
  }
  if (ev.kind == Event::Kind::Exited || ev.kind == Event::Kind::Killed) lost();
  return ev;
}

void Tracee::forget_others() {
  threads_.clear();
  parked_.clear();
  held_.clear();
  debug_due_.clear();
  patches_.clear();
  patches_lent_ = false;
  debug_ = {};
}

// A new thread (resumed when its first stop is seen, its debug registers
// set then), a forked child (let go), the end of a vfork.
void Tracee::new_process_event(pid_t tid, int event) {
  unsigned long child = 0;
  if (event == PTRACE_EVENT_VFORK_DONE) {
    put_patches(true);
  } else if (event == PTRACE_EVENT_CLONE) {
    if (!request(PTRACE_GETEVENTMSG, "PTRACE_GETEVENTMSG", nullptr, &child, tid)) return;
    threads_.push_back(static_cast<pid_t>(child));
    if (debug_.dr7 != 0) debug_due_.push_back(static_cast<pid_t>(child));
  } else if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK) {
    if (request(PTRACE_GETEVENTMSG, "PTRACE_GETEVENTMSG", nullptr, &child, tid))
      let_child_go(static_cast<pid_t>(child), event == PTRACE_EVENT_VFORK);
  }
}

// The next status of a thread or a traced child that has been asked to
// stop or is about to: nothing when it has none within a second (the
// kernel holds it) or the host is asked to end; `gone` when it is no
// child of ours any more.
std::optional<int> Tracee::status_soon(pid_t tid, bool& gone) {
  gone = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(10 * kStartSliceMs);
  for (;;) {
    int status;
    pid_t r;
    while ((r = waitpid(tid, &status, WNOHANG | __WALL)) < 0 && errno == EINTR) {}
    if (r < 0) {
      gone = true;
      return std::nullopt;
    }
    if (r > 0) return status;
    if (signal_pending() || std::chrono::steady_clock::now() >= end) return std::nullopt;
    pollfd p{signal_fd(), POLLIN, 0};
    ::poll(&p, 1, 1);
  }
}

void Tracee::lost() {
  forget_others();
  leader_end_.reset();
  tid_ = -1;
  unregister_child(pid_);
  pid_ = -1;
  mem_.reset();
}

std::optional<Event> Tracee::poll_event() { return next_event(true); }

std::optional<Event> Tracee::next_event(bool thread_traps) {
  if (pid_ <= 0) return Event{Event::Kind::Exited, 0, 0, {}};
  if (tid_ == pid_ && leader_end_) return decode(*std::exchange(leader_end_, std::nullopt));
  int status;
  pid_t r;
  while ((r = waitpid(tid_, &status, WNOHANG | __WALL)) < 0 && errno == EINTR) {}
  if (r == 0) {
    service_threads();
    if (held_.empty() || !thread_traps) return std::nullopt;
    Event ev = held_.front();
    held_.erase(held_.begin());
    return ev;
  }
  if (tid_ != pid_ && (r < 0 || WIFEXITED(status) || WIFSIGNALED(status))) {
    if (focus_gone()) return next_event(thread_traps);
    return std::nullopt;
  }
  if (r < 0) {  // not ours any more: gone
    lost();
    return Event{Event::Kind::Killed, SIGKILL, 0, {}};
  }
  const Event ev = decode(status);
  // A stop of another thread whose SIGCHLD came with this one's (the first
  // stop of the thread this one just cloned, among them) is seen now: the
  // wake-up that would have shown it has been taken, and the program may
  // wait for that thread.
  service_threads();
  return ev;
}

// The program's other threads run freely: each stop of theirs (a new
// thread, a signal, which is delivered) is resumed as soon as a wait of the
// host sees it; between requests such a thread waits for the next one. A
// trap of theirs (a breakpoint of the backend's, a debug register) is held
// for the backend, which makes it the stop of the request or lets it go.
// An exec by one of them ends the others and comes as the exec event of
// the first thread's pid, which the kernel gives the new program.
void Tracee::service_threads() {
  size_t i = 0;
  while (i < threads_.size()) {
    const pid_t tid = threads_[i];
    int status;
    pid_t r;
    while ((r = waitpid(tid, &status, WNOHANG | __WALL)) < 0 && errno == EINTR) {}
    if (r < 0) forget_thread(tid);
    else if (r > 0) thread_status(tid, status, false);
    if (i < threads_.size() && threads_[i] == tid) ++i;
  }
}

void Tracee::forget_thread(pid_t tid) {
  std::erase(threads_, tid);
  std::erase(debug_due_, tid);
  std::erase_if(parked_, [&](const Parked& p) { return p.tid == tid; });
  std::erase_if(held_, [&](const Event& e) { return e.thread == tid; });
}

void Tracee::thread_status(pid_t tid, int status, bool park) {
  if (WIFEXITED(status) || WIFSIGNALED(status)) {
    if (tid == pid_) leader_end_ = status;  // the program's end, told when the requests' thread is the first again
    forget_thread(tid);
    return;
  }
  if (!WIFSTOPPED(status)) return;
  if (std::find(debug_due_.begin(), debug_due_.end(), tid) != debug_due_.end()) {
    apply_debug_registers(tid);
    std::erase(debug_due_, tid);
  }
  const int event = status >> 16;
  int sig = 0;
  if (event != 0) {
    new_process_event(tid, event);
  } else {
    siginfo_t info{};
    if (!request(PTRACE_GETSIGINFO, "PTRACE_GETSIGINFO", nullptr, &info, tid)) return;  // gone
    const bool trap = info.si_signo == SIGTRAP;
    if (trap && (info.si_code == SI_KERNEL || info.si_code == TRAP_HWBKPT)) {
      Event ev;
      ev.kind = Event::Kind::ThreadTrap;
      ev.sig = SIGTRAP;
      ev.info = info;
      ev.thread = tid;
      held_.push_back(ev);
      return;
    }
    if (!trap && common::stops_at_other_thread(info.si_signo, info.si_code)) {
      Event ev;
      ev.kind = Event::Kind::ThreadSignal;
      ev.sig = info.si_signo;
      ev.info = info;
      ev.thread = tid;
      held_.push_back(ev);
      return;
    }
    // The end of a step of the thread that was the requests' before
    // another's trap took them is no signal of the program's.
    const bool step_end = trap && (info.si_code == TRAP_TRACE || info.si_code == TRAP_BRKPT);
    sig = step_end ? 0 : WSTOPSIG(status);
  }
  if (park || hold_others_) {
    parked_.push_back({tid, sig});
  } else {
    request(PTRACE_CONT, "PTRACE_CONT", nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(sig)), tid);
  }
}

// One that does not stop in time (held in the kernel) stops later, and is
// dealt with then as any other thread's stop.
void Tracee::stop_thread(pid_t tid) {
  if (!request(PTRACE_INTERRUPT, "PTRACE_INTERRUPT", nullptr, nullptr, tid)) return;
  bool gone = false;
  const std::optional<int> status = status_soon(tid, gone);
  if (gone) forget_thread(tid);
  if (status) thread_status(tid, *status, true);
}

void Tracee::stop_others() {
  hold_others_ = true;
  const std::vector<pid_t> others = threads_;
  for (const pid_t tid : others) {
    const bool stopped = std::any_of(parked_.begin(), parked_.end(), [&](const Parked& p) { return p.tid == tid; }) ||
                         std::any_of(held_.begin(), held_.end(), [&](const Event& e) { return e.thread == tid; });
    if (!stopped) stop_thread(tid);
  }
}

void Tracee::take_focus(pid_t tid) {
  const pid_t old = tid_;
  if (tid == old || pid_ <= 0) return;
  std::erase(threads_, tid);
  std::erase_if(parked_, [&](const Parked& p) { return p.tid == tid; });
  if (std::find(debug_due_.begin(), debug_due_.end(), tid) != debug_due_.end()) apply_debug_registers(tid);
  std::erase(debug_due_, tid);
  tid_ = tid;
  regs_valid_ = false;
  blocked_known_ = false;
  plain_step_ = false;
  trap_opened_ = false;
  threads_.push_back(old);
  stop_thread(old);
}

void Tracee::release(pid_t tid, int sig) {
  request(PTRACE_CONT, "PTRACE_CONT", nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(sig)), tid);
}

std::optional<uint32_t> Tracee::thread_eip(pid_t tid) {
  user_regs_struct r{};
  if (!request(PTRACE_GETREGS, "PTRACE_GETREGS", nullptr, &r, tid)) return std::nullopt;
  return static_cast<uint32_t>(r.rip);
}

// The thread of the requests ended while the program lives on (or its end
// has not been told yet): the first thread is theirs again. True when it
// has a stop to tell already.
bool Tracee::focus_gone() {
  forget_thread(tid_);
  tid_ = pid_;
  regs_valid_ = false;
  blocked_known_ = false;
  plain_step_ = false;
  trap_opened_ = false;
  std::erase(threads_, pid_);
  std::erase(debug_due_, pid_);
  if (leader_end_) return true;
  for (auto h = held_.begin(); h != held_.end(); ++h) {
    if (h->thread != pid_) continue;
    const Event trap = *h;  // its trap is the next stop, as the requests' own
    held_.erase(h);
    held_.insert(held_.begin(), trap);
    return true;
  }
  for (const Parked& p : parked_)
    if (p.tid == pid_) release(p.tid, p.sig);
  std::erase_if(parked_, [&](const Parked& p) { return p.tid == pid_; });
  return false;
}

// A child that the program forked, at its first stop (before it has run):
// the breakpoints go out of its memory and it is let go. A vfork child
// runs in the program's own memory, which has them out until the vfork
// ends (PTRACE_EVENT_VFORK_DONE).
void Tracee::let_child_go(pid_t child, bool vfork) {
  bool gone = false;
  const std::optional<int> first = status_soon(child, gone);  // without it: detached all the same, it stops nowhere
  if (gone || (first && !WIFSTOPPED(*first))) return;
  if (!patches_.empty()) {
    const std::string path = "/proc/" + std::to_string(child) + "/mem";
    UniqueFd mem(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (mem) {
      for (const Patch& p : patches_) {
        if (pwrite(mem.get(), &p.saved, 1, static_cast<off_t>(p.address)) != 1) continue;  // a page it has unmapped
      }
      patches_lent_ = vfork;
    }
  }
  if (ptrace(PTRACE_DETACH, child, nullptr, nullptr) != 0 && errno != ESRCH)
    throw std::runtime_error("ptrace(PTRACE_DETACH) of the program's child " + std::to_string(child) + " failed: " + std::strerror(errno));
}

void Tracee::put_patches(bool in) {
  if (!patches_lent_ || !in) return;
  patches_lent_ = false;
  constexpr uint8_t kInt3 = 0xCC;
  for (const Patch& p : patches_) write(p.address, std::span(&kInt3, 1));
}

void Tracee::set_patches(std::vector<Patch> patches) {
  const auto kept = [&](uint32_t a) {
    return std::any_of(patches.begin(), patches.end(), [&](const Patch& p) { return p.address == a; });
  };
  const auto planted = [&](uint32_t a) {
    return std::any_of(patches_.begin(), patches_.end(), [&](const Patch& p) { return p.address == a; });
  };
  for (auto h = held_.begin(); h != held_.end();) {
    user_regs_struct r{};
    const bool at_int3 = h->info.si_code == SI_KERNEL && request(PTRACE_GETREGS, "PTRACE_GETREGS", nullptr, &r, h->thread);
    const uint32_t at = static_cast<uint32_t>(r.rip) - 1;
    if (!at_int3 || !planted(at) || kept(at)) {
      ++h;
      continue;
    }
    r.rip = at;
    if (request(PTRACE_SETREGS, "PTRACE_SETREGS", nullptr, &r, h->thread)) parked_.push_back({h->thread, 0});
    h = held_.erase(h);
  }
  patches_ = std::move(patches);
  patches_lent_ = false;
}

std::string Tracee::apply_debug_registers(pid_t tid) {
  const auto poke = [&](size_t n, uint32_t value) {
    const uintptr_t at = offsetof(struct user, u_debugreg) + n * sizeof(unsigned long);
    if (ptrace(PTRACE_POKEUSER, tid, reinterpret_cast<void*>(at), reinterpret_cast<void*>(uintptr_t{value})) == 0) return 0;
    return errno == ESRCH ? 0 : errno;
  };
  int e = poke(7, 0);  // no register enabled while the addresses change
  for (size_t i = 0; i < kDebugRegisters && e == 0; ++i) e = poke(i, debug_.address[i]);
  if (e == 0) e = poke(7, debug_.dr7);
  if (e == 0) return {};
  poke(7, 0);
  return std::string("the processor refuses the watchpoints: ") + std::strerror(e);
}

std::string Tracee::set_debug_registers(const DebugRegisterValues& v) {
  if (pid_ <= 0) return "the program has ended";
  const DebugRegisterValues before = debug_;
  debug_ = v;
  if (std::string why = apply_debug_registers(tid_); !why.empty()) {
    debug_ = before;
    apply_debug_registers(tid_);
    return why;
  }
  const std::vector<pid_t> others = threads_;
  for (const pid_t tid : others) {
    const bool stopped = std::any_of(parked_.begin(), parked_.end(), [&](const Parked& p) { return p.tid == tid; }) ||
                         std::any_of(held_.begin(), held_.end(), [&](const Event& e) { return e.thread == tid; });
    if (std::find(debug_due_.begin(), debug_due_.end(), tid) == debug_due_.end()) debug_due_.push_back(tid);
    if (stopped) {
      apply_debug_registers(tid);
      std::erase(debug_due_, tid);
    } else {
      stop_thread(tid);
    }
  }
  return {};
}

uint32_t Tracee::take_dr6() {
  if (pid_ <= 0 || debug_.dr7 == 0) return 0;
  const uintptr_t at = offsetof(struct user, u_debugreg) + 6 * sizeof(unsigned long);
  errno = 0;
  const long dr6 = ptrace(PTRACE_PEEKUSER, tid_, reinterpret_cast<void*>(at), nullptr);
  if (errno != 0) return 0;
  if ((dr6 & 0xF) != 0) ptrace(PTRACE_POKEUSER, tid_, reinterpret_cast<void*>(at), nullptr);
  return static_cast<uint32_t>(dr6);
}

std::optional<Event> Tracee::wait_event(int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (std::optional<Event> ev = next_event(false)) return ev;  // another thread's trap waits for the next request
    if (signal_pending() || std::chrono::steady_clock::now() >= end) return std::nullopt;
    pollfd p{signal_fd(), POLLIN, 0};
    ::poll(&p, 1, 1);
  }
}

std::optional<uint32_t> Tracee::aux_value(uint32_t type) {
  const std::string aux = proc_file("auxv");
  // A 32-bit program's vector: pairs of 32-bit words.
  for (size_t i = 0; i + 8 <= aux.size(); i += 8) {
    uint32_t t, v;
    std::memcpy(&t, aux.data() + i, 4);
    std::memcpy(&v, aux.data() + i + 4, 4);
    if (t == type) return v;
    if (t == 0) break;
  }
  return std::nullopt;
}

std::string Tracee::proc_file(const char* name) const {
  if (pid_ <= 0) return {};
  const std::string p = "/proc/" + std::to_string(pid_) + "/" + name;
  UniqueFd fd(open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

}  // namespace kmx::native
