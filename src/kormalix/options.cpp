#include "kormalix/options.h"

#include <functional>
#include <string_view>
#include <utility>

#include "kormalix/displays/displays.h"

namespace kmx {

void usage(FILE* out, std::span<const BackendEntry> backends) {
  std::fprintf(out,
               "Usage: kormalix [OPTIONS] TARGET [ARGS...]\n"
               "Runs TARGET on a backend and the vextrel debugger on it.\n\n"
               "Options:\n"
               "  --machine=NAME     the backend that runs the target (default: %s)\n",
               backends.empty() ? "none" : backends.front().name.c_str());
  for (const BackendEntry& b : backends) std::fprintf(out, "                       %-8s %s\n", b.name.c_str(), b.summary.c_str());
  std::fprintf(out,
               "  --display=NAME     where the screen is shown: %s\n"
               "                     (default: the terminal when standard output is one of 80 x 50,\n"
               "                     else the window when a graphical display is there, else the\n"
               "                     terminal when there is one, else none)\n"
               "  --keys=SCRIPT      keys for the headless display: key names (F1..F10, Up, Down, Left,\n"
               "                     Right, PgUp, PgDn, Home, End, Enter, Esc, Space, Tab, Backspace,\n"
               "                     Ctrl+C, Ctrl+F4, Alt+F10) or single characters, separated by blanks;\n"
               "                     >KEY types KEY while the target runs (>Ctrl+C breaks a run);\n"
               "                     dump:PATH and png:PATH capture the screen when the debugger next\n"
               "                     waits for a key\n"
               "  --data=FILE        a data file for the target (where the backend takes one)\n"
               "  --debugger=PATH    the debugger to start (default: vextrel beside kormalix,\n"
               "                     else ../libexec/kormalix/vextrel)\n"
               "  --request-log=PATH write one line per request of the debugger to PATH\n"
               "  --connect=ADDRESS  (remote) the stub to debug: HOST:PORT or a Unix socket's path;\n"
               "                     no TARGET then\n"
               "  --stub=NAME        (remote) start the stub for TARGET: gdbserver or qemu-user\n"
               "  --help             this text\n"
               "  --version          the version\n",
               kDisplayNames);
}

bool parse_options(int argc, const char* const* argv, Options& o, std::string& error) {
  // The options that take a value, and where each one's value goes.
  const auto into = [](auto& field) -> std::function<void(std::string)> { return [&field](std::string v) { field = std::move(v); }; };
  const std::pair<std::string_view, std::function<void(std::string)>> with_value[] = {
      {"--machine", into(o.machine)}, {"--display", into(o.display)},   {"--keys", into(o.keys)},
      {"--data", into(o.data)},       {"--debugger", into(o.debugger)}, {"--request-log", into(o.request_log)},
      {"--connect", into(o.connect)}, {"--stub", into(o.stub)},
  };
  int i = 1;
  // 1: `arg` is option `name` and `out` its value, 0: it is another, -1: its value is missing
  auto value = [&](std::string_view arg, std::string_view name, std::string& out) -> int {
    if (arg.starts_with(std::string(name) + "=")) {
      out = std::string(arg.substr(name.size() + 1));
      return 1;
    }
    if (arg == name) {
      if (i + 1 >= argc) return -1;
      out = argv[++i];
      return 1;
    }
    return 0;
  };
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (!arg.starts_with("-") || arg == "-") break;
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      continue;
    }
    if (arg == "--version") {
      o.version = true;
      continue;
    }
    int r = 0;
    for (const auto& [name, store] : with_value) {
      std::string v;
      if ((r = value(arg, name, v)) == 0) continue;
      if (r > 0) store(std::move(v));
      break;
    }
    if (r < 0) {
      error = "option " + std::string(arg) + " needs a value";
      return false;
    }
    if (r > 0) continue;
    error = "unknown option " + std::string(arg);
    return false;
  }
  if (o.help || o.version) return true;
  if (i >= argc && o.connect) return true;  // the stub holds the target
  if (i >= argc) {
    error = "no target given";
    return false;
  }
  o.target = argv[i++];
  for (; i < argc; ++i) o.args.emplace_back(argv[i]);
  return true;
}

}  // namespace kmx
