#include "kormalix/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kormalix/debugger_process.h"
#include "kormalix/display.h"
#include "kormalix/displays/displays.h"
#include "kormalix/isolation.h"
#include "kormalix/keys.h"
#include "kormalix/machine_memory.h"
#include "kormalix/options.h"
#include "kormalix/read_to_end.h"
#include "kormalix/session.h"
#include "kormalix/session_replay.h"
#include "kormalix/signals.h"
#include "kormalix/video_bios.h"
#include "machine/block.h"

#ifndef KORMALIX_VERSION
#define KORMALIX_VERSION "1.0.0"
#endif

namespace kmx {

namespace {

// The debugger as the child process that the host started.
class ChildDebugger final : public DebuggerEnd {
 public:
  explicit ChildDebugger(DebuggerProcess& p) : process_(p) {}
  int socket() const override { return process_.socket(); }
  int stdout_fd() const override { return process_.stdout_fd(); }
  int stderr_fd() const override { return process_.stderr_fd(); }
  int wait() override { return process_.wait(); }
  void kill_now() override { process_.kill_now(); }

 private:
  DebuggerProcess& process_;
};

// The way to --start, before the debugger's first screen: the display
// shows the target's own screen (the program's terminal, view 0), which
// may ask for input, and the keys typed go to the target; the break key
// stops it where it is. A key script's `>KEY` words are typed here too.
class StartControl final : public DisplayRunControl {
 public:
  StartControl(Backend& b, Display& d, MachineMemory& m) : DisplayRunControl(d), backend_(b), machine_(m) {}
  bool poll(int timeout_ms, int fd) override {
    backend_.show(0, machine_);
    display_.repaint(machine_);
    const bool brk = take_display_keys(machine_, timeout_ms, fd);
    ending_ = ending_ || signal_pending() || display_.closed();
    return brk || ending_;
  }

 private:
  Backend& backend_;
  MachineMemory& machine_;
};

// What the user is to be told at the end when the start was never reached.
std::string start_message(uint32_t result, const BackendOptions& o) {
  if (!o.start || result == kStopOrdinary) return {};
  if (result == kStopEnded) return "the program ended before it reached " + *o.start;
  return "the program stopped (reason " + std::to_string(result) + ") before it reached " + *o.start;
}

// The one process that the backends cannot tell from any other: the
// debugger (a running vextrel, this host's own included) may not be
// debugged with itself. Empty when `pid` is none of these.
std::string attach_refusal(int pid, const std::string& debugger) {
  struct stat target {}, own {};
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  if (stat(exe.c_str(), &target) != 0) return {};  // the backend names the reason
  const auto same = [&](const struct stat& s) { return s.st_dev == target.st_dev && s.st_ino == target.st_ino; };
  if (!debugger.empty() && stat(debugger.c_str(), &own) == 0 && same(own))
    return "cannot attach to process " + std::to_string(pid) + ": it is the debugger " + debugger + "; it cannot debug itself";
  if (stat("/proc/self/exe", &own) == 0 && same(own))
    return "cannot attach to process " + std::to_string(pid) + ": it is kormalix, the host; it cannot debug itself";
  return {};
}

// The key script of --keys-file: a file of any length, or standard input
// for "-" (a pipe or a FIFO is read to its end, as a shell script would be).
bool read_key_file(const std::string& path, std::string& out, std::string& why) {
  const bool stdin_file = path == "-";
  const std::string name = stdin_file ? std::string("standard input") : path;
  const int fd = stdin_file ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = "cannot read the key file " + name + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!stdin_file) close(fd);
    why = "cannot read the key file " + name + ": " + std::strerror(EISDIR);
    return false;
  }
  const int err = read_to_end(fd, std::numeric_limits<uint64_t>::max(), out);
  if (!stdin_file) close(fd);
  if (err != 0) {
    why = "cannot read the key file " + name + ": " + std::strerror(err);
    return false;
  }
  return true;
}

}  // namespace

int host_main(int argc, char** argv, std::span<const BackendEntry> backends) {
  Options o;
  std::string error;
  if (!parse_options(argc, argv, o, error)) {
    std::fprintf(stderr, "kormalix: %s\nTry 'kormalix --help'.\n", error.c_str());
    return kUsageError;
  }
  if (o.help) {
    usage(stdout, backends);
    return 0;
  }
  if (o.version) {
    std::printf("kormalix %s\n", KORMALIX_VERSION);
    return 0;
  }
  const BackendEntry* entry = backends.empty() ? nullptr : &backends.front();
  if (!o.machine.empty()) {
    entry = nullptr;
    for (const BackendEntry& b : backends)
      if (b.name == o.machine) entry = &b;
    if (entry == nullptr) {
      std::fprintf(stderr, "kormalix: unknown machine '%s'\nTry 'kormalix --help'.\n", o.machine.c_str());
      return kUsageError;
    }
  }
  if (o.core)  // --core: the core machine reads it (machine_refusal checks --machine)
    for (const BackendEntry& b : backends)
      if (b.name == kCoreMachine) entry = &b;
  if (entry == nullptr) {
    std::fprintf(stderr, "kormalix: no backend to run the target on\n");
    return kUsageError;
  }
  if (const std::string why = machine_refusal(o, *entry); !why.empty()) {
    std::fprintf(stderr, "kormalix: %s\nTry 'kormalix --help'.\n", why.c_str());
    return kUsageError;
  }
  // A debugger named on the command line that cannot be run is the user's
  // slip: said before anything starts, with the status of a bad command line.
  if (!o.debugger.empty()) {
    struct stat st {};
    const int why = stat(o.debugger.c_str(), &st) != 0      ? errno
                    : S_ISDIR(st.st_mode)                   ? EISDIR
                    : access(o.debugger.c_str(), X_OK) != 0 ? errno
                                                            : 0;
    if (why != 0) {
      std::fprintf(stderr, "kormalix: cannot start the debugger %s: %s\n", o.debugger.c_str(), std::strerror(why));
      return kUsageError;
    }
  }
  if (!o.keys_file.empty()) {
    if (o.keys) {
      std::fprintf(stderr, "kormalix: --keys and --keys-file: give the key script one way\nTry 'kormalix --help'.\n");
      return kUsageError;
    }
    std::string script, why;
    if (!read_key_file(o.keys_file, script, why)) {
      std::fprintf(stderr, "kormalix: %s\n", why.c_str());
      return kUsageError;
    }
    o.keys = std::move(script);
  }
  install_signal_handlers();

  // Declared before the backend, so that what the target leaves is ended
  // after the target itself.
  std::optional<LeftoverReaper> reaper;
  std::optional<SessionLog> session_log;  // --save-session, --replay-session: outlives the backend
  std::unique_ptr<Backend> backend;
  std::string start_note;
  BackendOptions bo;
  try {
    bo.target = o.target;
    bo.args = o.args;
    bo.data_file = o.data;
    bo.start = o.start;
    bo.breaks = o.breaks;
    bo.stdin_file = o.stdin_file;
    bo.connect = o.connect;
    bo.stub = o.stub;
    bo.boot = o.boot;
    bo.history = o.history;
    if (o.core) {  // the core machine's target is the core, its one argument the program
      bo.target = *o.core;
      bo.args = o.target.empty() ? std::vector<std::string>{} : std::vector<std::string>{o.target};
    }
    bo.catch_exceptions = o.catch_what == "exceptions";
    bo.magic_break = o.magic_break != "off";
    if (!o.replay_session.empty() || !o.save_session.empty()) {
      const std::string why = o.replay_session.empty() ? open_recording(o.save_session, bo, o.ex, session_log) : open_replay(o.replay_session, bo, o.ex, session_log);
      if (!why.empty()) throw LoadError(why);
      bo.session = &*session_log;
    }
    bo.record = o.record;
    bo.replay = o.replay;
    reaper.emplace();
    if (o.attach != 0) {
      std::string debugger = o.debugger;
      try {
        if (debugger.empty()) debugger = default_debugger_path();
      } catch (const std::exception&) {
        // no debugger to be mistaken for; the start of the session says it is missing
      }
      if (const std::string why = attach_refusal(o.attach, debugger); !why.empty()) throw LoadError(why);
      backend = entry->attach(o.attach);
    } else {
      backend = entry->make(bo);
    }
    // The target exists (and has been seized) but has not run yet.
    become_undumpable();
    check_places(*backend, bo);
  } catch (const LoadError& e) {
    std::fprintf(stderr, "kormalix: %s\n", e.what());
    // Asked to end while the target was being made: the status of a
    // session that a signal ended, as the shell gives a killed program.
    return signal_pending() ? 128 + pending_signal() : kUsageError;
  } catch (const std::exception& e) {
    const std::string what = o.attach != 0 ? "process " + std::to_string(o.attach) : o.target;
    std::fprintf(stderr, "kormalix: %s: %s\n", what.c_str(), e.what());
    return 1;
  }

  std::unique_ptr<FILE, int (*)(FILE*)> log(nullptr, &std::fclose);
  if (!o.request_log.empty()) {
    log.reset(std::fopen(o.request_log.c_str(), "w"));
    if (!log) {
      std::fprintf(stderr, "kormalix: cannot write %s: %s\n", o.request_log.c_str(), std::strerror(errno));
      return kUsageError;
    }
  }

  std::string end_message, debugger_stderr, start_failure;
  int status = 0;
  // A replay's end against the session's: told once its keys are done.
  std::optional<std::string> replay_words;
  bool replay_same = true;
  const auto judge_replay = [&] {
    if (!session_log || !session_log->is_replay() || replay_words) return;
    replay_words.emplace();
    replay_same = replay_verdict(*session_log, {session_log->now(), backend->registers()}, *replay_words);
  };
  try {
    MachineMemory machine;
    video_power_on(machine);
    const std::string display_name = o.display.empty() ? default_display() : o.display;
    std::unique_ptr<Display> display;
    try {
      display = make_display(display_name, DisplayOptions{o.keys, o.keys_file.empty() ? "--keys" : "--keys-file", o.panel != "off"});
    } catch (const std::invalid_argument& e) {
      std::fprintf(stderr, "kormalix: %s\n", e.what());
      return kUsageError;
    }
    std::unique_ptr<Display> session_keys;  // before the display it wraps goes
    if (session_log) session_keys = session_display(*display, *session_log, judge_replay);
    Display& shown = session_keys ? *session_keys : *display;
    // The start, then the debugger's session; what is said of either
    // waits for the display to close.
    StartControl start(*backend, shown, machine);
    const uint32_t start_result = go_to_start(*backend, bo, start);
    if (signal_pending()) {
      start_failure = "interrupted on the way to " + bo.start.value_or("the start");
    } else if (!start.stuck().empty()) {
      end_message = no_key_left_message(start.stuck());
      status = 1;
    } else if (display->closed()) {
      end_message = display->why();
      status = display->exit_status();
    } else {
      start_note = start_message(start_result, bo);
      DebuggerProcess process(o.debugger.empty() ? default_debugger_path() : o.debugger, machine.fd());
      ChildDebugger debugger(process);
      Session session(machine, *backend, shown, debugger, log.get());
      if (std::string why; !session.set_commands(bo, o.ex, why)) throw LoadError(why);
      status = session.serve();
      if (status == 0) status = display->exit_status();
      end_message = session.end_message();
      debugger_stderr = session.collected_stderr();
    }
    // The display closes here, before anything is written to the terminal.
  } catch (const std::system_error& e) {
    // A file-size limit too low for the machine is the user's setting, not a fault.
    std::fprintf(stderr, "kormalix: %s\n", e.what());
    return e.code() == std::errc::file_too_large ? kUsageError : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kormalix: %s\n", e.what());
    return 1;
  }
  if (session_log && session_log->recording()) {
    const std::string why = save_recording(*session_log, o.save_session, {session_log->now(), backend->registers()});
    if (!why.empty()) {
      std::fprintf(stderr, "kormalix: %s\n", why.c_str());
      if (status == 0) status = 1;
    }
  }
  judge_replay();
  if (replay_words) {
    std::fprintf(stderr, "kormalix: %s\n", replay_words->c_str());
    if (!replay_same && status == 0) status = 1;
  }
  if (!start_failure.empty()) {
    std::fprintf(stderr, "kormalix: %s\n", start_failure.c_str());
    return kUsageError;
  }
  const std::string target_end = backend->end_description();
  backend.reset();
  if (!debugger_stderr.empty()) std::fputs(debugger_stderr.c_str(), stderr);
  if (!end_message.empty()) std::fprintf(stderr, "kormalix: %s\n", end_message.c_str());
  if (!start_note.empty()) std::fprintf(stderr, "kormalix: %s\n", start_note.c_str());
  if (!target_end.empty()) std::fprintf(stderr, "kormalix: target %s\n", target_end.c_str());
  return status;
}

}  // namespace kmx
