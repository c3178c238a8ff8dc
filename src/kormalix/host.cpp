#include "kormalix/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "kormalix/debugger_process.h"
#include "kormalix/display.h"
#include "kormalix/displays/displays.h"
#include "kormalix/machine_memory.h"
#include "kormalix/options.h"
#include "kormalix/session.h"
#include "kormalix/signals.h"
#include "kormalix/video_bios.h"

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
  char buf[65536];
  int err = 0;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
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
  if (entry == nullptr) {
    std::fprintf(stderr, "kormalix: no backend to run the target on\n");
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
  if (o.stdin_file && !entry->takes_stdin) {
    std::fprintf(stderr, "kormalix: --stdin: the %s machine's targets have no standard input\nTry 'kormalix --help'.\n",
                 entry->name.c_str());
    return kUsageError;
  }
  install_signal_handlers();

  std::unique_ptr<Backend> backend;
  try {
    backend = entry->make(BackendOptions{o.target, o.args, o.data, o.stdin_file});
  } catch (const LoadError& e) {
    std::fprintf(stderr, "kormalix: %s\n", e.what());
    return kUsageError;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kormalix: %s: %s\n", o.target.c_str(), e.what());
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

  std::string end_message, debugger_stderr;
  int status = 0;
  try {
    MachineMemory machine;
    video_power_on(machine);
    const std::string display_name = o.display.empty() ? default_display() : o.display;
    std::unique_ptr<Display> display;
    try {
      display = make_display(display_name, DisplayOptions{o.keys});
    } catch (const std::invalid_argument& e) {
      std::fprintf(stderr, "kormalix: %s\n", e.what());
      return kUsageError;
    }
    DebuggerProcess process(o.debugger.empty() ? default_debugger_path() : o.debugger, machine.fd());
    ChildDebugger debugger(process);
    Session session(machine, *backend, *display, debugger, log.get());
    status = session.serve();
    if (status == 0) status = display->exit_status();
    end_message = session.end_message();
    debugger_stderr = session.collected_stderr();
    // The display closes here, before anything is written to the terminal.
  } catch (const std::system_error& e) {
    // A file-size limit too low for the machine is the user's setting, not a fault.
    std::fprintf(stderr, "kormalix: %s\n", e.what());
    return e.code() == std::errc::file_too_large ? kUsageError : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kormalix: %s\n", e.what());
    return 1;
  }
  backend.reset();
  if (!debugger_stderr.empty()) std::fputs(debugger_stderr.c_str(), stderr);
  if (!end_message.empty()) std::fprintf(stderr, "kormalix: %s\n", end_message.c_str());
  return status;
}

}  // namespace kmx
