// Attaching to a program that runs already, as `gdb -p PID` does.
//
// * The process is seized with PTRACE_SEIZE, which sends it no signal, and
//   stopped with PTRACE_INTERRUPT: the first screen shows where it was,
//   often inside a system call (EAX FFFFFE00h, -ERESTARTSYS, and the like),
//   which the kernel restarts when it goes on.
// * It stays the user's: it is not traced with PTRACE_O_EXITKILL, and when
//   the session ends (the quit key, SIGINT, SIGTERM, SIGHUP) it is let go
//   where it stands, with the signal it stopped at if that was its own,
//   its processors as it had them, and no byte of the host's in it
//   (breakpoints are in only while it runs). Only its main thread is
//   traced; other threads run on.
// * Before anything is done to it, the reasons it cannot be attached to
//   are found and named: no such process, a thread, a zombie, already
//   traced (by whom), another user's, the kernel's Yama setting, a 64-bit
//   or other program.
#include "kormalix/backends/native/attach.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "kormalix/backend.h"
#include "kormalix/backends/native/tracee.h"
#include "kormalix/signals.h"
#include "kormalix/unique_fd.h"

namespace kmx::native {

using common::Cell;
using common::Terminal;

namespace {

using Clock = std::chrono::steady_clock;

// The user code segment of a 32-bit process under a 64-bit kernel.
constexpr unsigned long kUser32CodeSegment = 0x23;

struct ProcStatus {
  bool found = false;
  std::string name;
  char state = 0;
  pid_t tgid = 0;
  pid_t tracer = 0;
  uid_t uid[3] = {};  // real, effective, saved
};

ProcStatus read_status(pid_t pid) {
  ProcStatus st;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return st;
  st.found = true;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line.substr(line.find(':') == std::string::npos ? line.size() : line.find(':') + 1));
    if (line.starts_with("Name:")) {
      w >> st.name;
    } else if (line.starts_with("State:")) {
      w >> st.state;
    } else if (line.starts_with("Tgid:")) {
      w >> st.tgid;
    } else if (line.starts_with("TracerPid:")) {
      w >> st.tracer;
    } else if (line.starts_with("Uid:")) {
      w >> st.uid[0] >> st.uid[1] >> st.uid[2];
    }
  }
  return st;
}

std::string user_name(uid_t uid) {
  passwd pw{}, *found = nullptr;
  char buf[1024];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return std::string(pw.pw_name) + ", uid " + std::to_string(uid);
  return "uid " + std::to_string(uid);
}

// As the kernel judges it: without CAP_SYS_PTRACE, the process's real,
// effective and saved user ids must all be the caller's.
bool another_users(const ProcStatus& st) {
  const uid_t me = geteuid();
  return me != 0 && (st.uid[0] != me || st.uid[1] != me || st.uid[2] != me);
}

int yama_scope() {
  std::ifstream in("/proc/sys/kernel/yama/ptrace_scope");
  int v = -1;
  if (!(in >> v)) return -1;
  return v;
}

// Why the kernel refused to let the host trace the process.
std::string permission_refused(const ProcStatus& st) {
  if (another_users(st)) return "permission refused: it is another user's process (" + user_name(st.uid[1]) + ")";
  const int scope = yama_scope();
  if (scope >= 1) {
    static const char* const meaning[] = {"", "only a process's ancestors may trace it", "only a process with CAP_SYS_PTRACE may attach",
                                          "no process may attach"};
    return "permission refused by the kernel's kernel.yama.ptrace_scope = " + std::to_string(scope) + " (" +
           meaning[std::min(scope, 3)] + ")";
  }
  return "permission refused: it is not dumpable (a set-user-ID or set-group-ID program, or one that made itself so) or "
         "has privileges that the host lacks";
}

std::string process_name(pid_t pid, const ProcStatus& st) {
  return "process " + std::to_string(pid) + (st.name.empty() ? std::string() : " (" + st.name + ")");
}

// What can be told of the process before anything is done to it.
std::string refusal_before_seizing(pid_t pid, const ProcStatus& st) {
  if (pid == getpid()) return "it is this kormalix itself";
  if (!st.found) return "no such process";
  if (st.tgid != pid) return "it is a thread of process " + std::to_string(st.tgid) + "; attach to the process";
  if (st.state == 'Z' || st.state == 'X') return "it has ended (a zombie that its parent has not reaped)";
  if (st.tracer != 0) {
    const ProcStatus tracer = read_status(st.tracer);
    return "it is already traced by " + process_name(st.tracer, tracer);
  }
  if (another_users(st)) return permission_refused(st);
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  char target[PATH_MAX];
  if (readlink(exe.c_str(), target, sizeof target) < 0) {
    if (errno == ENOENT) return "it runs no program (a kernel thread)";
    if (errno == EACCES || errno == EPERM) return permission_refused(st);
    return std::string("cannot read its program: ") + std::strerror(errno);
  }
  UniqueFd fd(open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return errno == EACCES || errno == EPERM ? permission_refused(st) : std::string("cannot read its program: ") + std::strerror(errno);
  unsigned char h[EI_NIDENT + 4] = {};
  if (pread(fd.get(), h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || std::memcmp(h, ELFMAG, SELFMAG) != 0)
    return "its program is not an ELF executable";
  uint16_t machine;
  std::memcpy(&machine, h + EI_NIDENT + 2, sizeof machine);
  if (h[EI_CLASS] == ELFCLASS64)
    return std::string("it is a 64-bit process") + (machine == EM_X86_64 ? " (x86-64)" : "") + "; only i386 programs can be debugged";
  if (h[EI_CLASS] != ELFCLASS32 || machine != EM_386) return "it is not an i386 process";
  return {};
}

// The next event of a process that is about to stop, for at most `limit`;
// nothing when it did not stop in time or the host was asked to end.
std::optional<Event> stop_within(Tracee& t, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    if (std::optional<Event> ev = t.poll_event()) return ev;
    if (Clock::now() >= deadline || signal_pending()) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(2000));
  }
}

}  // namespace

Tracee::Tracee(Running running) {
  const pid_t pid = running.pid;
  const ProcStatus st = read_status(pid);
  const std::string who = "cannot attach to " + process_name(pid, st) + ": ";
  if (const std::string why = refusal_before_seizing(pid, st); !why.empty()) throw LoadError(who + why);
  if (ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACEEXEC | kForkOptions) != 0) {
    const int e = errno;
    if (e == ESRCH) throw LoadError(who + "no such process");
    if (e == EPERM) {
      const ProcStatus now = read_status(pid);
      if (now.tracer != 0) throw LoadError(who + "it is already traced by " + process_name(now.tracer, read_status(now.tracer)));
      throw LoadError(who + permission_refused(st));
    }
    throw LoadError(who + std::strerror(e));
  }
  pid_ = pid;
  tid_ = pid;
  attached_ = true;
  auto give_up = [&](const std::string& why) {
    detach(0);
    throw LoadError(who + why);
  };
  if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) give_up(std::string("cannot stop it: ") + std::strerror(errno));
  for (;;) {
    const std::optional<Event> ev = stop_within(*this, std::chrono::seconds(2));
    if (!ev) give_up(signal_pending() ? "interrupted" : "it did not stop within 2 seconds (in an uninterruptible wait?)");
    if (ev->kind == Event::Kind::Interrupt) break;  // also the stop of a program that was stopped already
    if (ev->kind == Event::Kind::Exited || ev->kind == Event::Kind::Killed) {
      pid_ = -1;
      throw LoadError(who + "it ended while the host attached to it");
    }
    // A signal of its own came first: it gets it, and the stop that was
    // asked for follows.
    resume(How::Continue, ev->kind == Event::Kind::Signal ? ev->sig : 0);
  }
  if (regs().cs != kUser32CodeSegment) give_up("it runs 64-bit code; only i386 programs can be debugged");
  open_memory();
}

void Tracee::detach(int sig) {
  if (!attached_ || pid_ <= 0) return;
  regs_valid_ = false;
  if (ptrace(PTRACE_DETACH, pid_, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(sig))) != 0 && errno == ESRCH) {
    // It runs (or has just ended): it is let go from its next stop.
    if (ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr) == 0) {
      for (;;) {
        const std::optional<Event> ev = stop_within(*this, std::chrono::milliseconds(500));
        if (!ev || ev->kind == Event::Kind::Exited || ev->kind == Event::Kind::Killed) break;
        if (ev->kind == Event::Kind::Interrupt || ev->kind == Event::Kind::Signal) {
          const int own = ev->kind == Event::Kind::Signal && ev->sig != SIGTRAP ? ev->sig : sig;
          ptrace(PTRACE_DETACH, pid_, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(own)));
          break;
        }
        resume(How::Continue, 0);
      }
    }
  }
  pid_ = -1;
  tid_ = -1;
  mem_.reset();
}

std::string attached_output_line(pid_t pid) {
  char target[PATH_MAX];
  const std::string fd1 = "/proc/" + std::to_string(pid) + "/fd/1";
  const ssize_t n = readlink(fd1.c_str(), target, sizeof target - 1);
  const std::string where = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("nowhere (closed)");
  std::string line = "Process " + std::to_string(pid) + " keeps its own terminal: its output goes to " + where;
  if (line.size() > static_cast<size_t>(Terminal::kCols)) line = line.substr(0, Terminal::kCols - 3) + "...";
  return line;
}

std::vector<Cell> one_line_view(const std::string& line, int rows) {
  std::vector<Cell> cells(static_cast<size_t>(std::max(rows, 1)) * Terminal::kCols);
  for (size_t x = 0; x < line.size() && x < static_cast<size_t>(Terminal::kCols); ++x)
    cells[x].ch = static_cast<uint8_t>(line[x]);
  return cells;
}

}  // namespace kmx::native
