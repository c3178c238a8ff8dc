#include "kormalix/host.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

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
  install_signal_handlers();

  std::unique_ptr<Backend> backend;
  try {
    BackendOptions bo;
    bo.target = o.target;
    bo.args = o.args;
    bo.data_file = o.data;
    bo.connect = o.connect;
    bo.stub = o.stub;
    backend = entry->make(bo);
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
    end_message = session.end_message();
    debugger_stderr = session.collected_stderr();
    // The display closes here, before anything is written to the terminal.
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
