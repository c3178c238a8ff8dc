/*
 * Prints the command line's help, reads the command line into Options and checks the result
 * against a machine. Parsing comes first and knows nothing of the backends: it refuses unknown
 * options, malformed values and a wrong number of words after the options. The check against the
 * chosen backend then needs the filled Options, and refuses what that backend cannot do and
 * options that exclude each other. Both report a problem as a message for the user and print
 * nothing themselves.
 */
#include "kormalix/options.h"

#include <charconv>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "kormalix/displays/displays.h"

namespace kmx {

// The first entry of backends is shown as the default machine, so the order of the list matters to
// the text. An empty list prints "none" and no backend lines.
void usage(FILE* out, std::span<const BackendEntry> backends) {
  std::fprintf(out,
               "Usage: kormalix [OPTIONS] TARGET [ARGS...]\n"
               "       kormalix [OPTIONS] --attach=PID\n"
               "       kormalix [OPTIONS] --core=CORE [PROGRAM]\n"
               "Runs TARGET on a backend and the vextrel debugger on it, or the debugger on the\n"
               "running process PID.\n\n"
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
               "                     Right, PgUp, PgDn, Home, End, Insert, Delete, Enter, Esc, Space,\n"
               "                     Tab, Backspace, Ctrl+C, Ctrl+Break, Ctrl+F4, Alt+F10, Shift+F7,\n"
               "                     Shift+F8, Shift+F9) or single\n"
               "                     characters, separated by blanks;\n"
               "                     >KEY types KEY while the target runs (>Ctrl+C breaks a run);\n"
               "                     dump:PATH and png:PATH capture the screen when the debugger next\n"
               "                     waits for a key\n"
               "  --keys-file=FILE   the key script read from FILE (- for standard input): the same\n"
               "                     words, on any number of lines, for scripts too long for --keys\n"
               "  --data=FILE        (pc) a data file for the target, through the machine's services\n"
               "  --stdin=FILE       FILE as the program's standard input (native, and remote with\n"
               "                     --stub; its output stays on its terminal, shown in the views)\n"
               "  --debugger=PATH    the debugger to start (default: vextrel beside kormalix,\n"
               "                     else ../libexec/kormalix/vextrel)\n"
               "  --request-log=PATH write one line per request of the debugger to PATH\n"
               "  --start=WHERE      run the target to WHERE before the first screen (default: its\n"
               "                     entry point); WHERE is a symbol (main, puts), SYMBOL+0xOFF,\n"
               "                     a hexadecimal address 0xADDR, or FILE.c:LINE\n"
               "  --break=WHERE      stop a run or a go-to at WHERE as at an INT3 (repeatable)\n"
               "  --ex=COMMAND       run the host's COMMAND (see Commands in the manual) at the first\n"
               "                     screen (repeatable, in order, as gdb's -ex)\n"
               "  --panel=WHERE      the context panel: right (beside the screen, where there is\n"
               "                     room: the default) or off\n"
               "  --attach=PID       debug the running i386 process PID where it is (native machine);\n"
               "                     leaving lets it go on, it is not ended\n"
               "  --connect=ADDRESS  (remote) the running stub to debug: HOST:PORT, [IPV6]:PORT or a\n"
               "                     Unix socket's path; no TARGET then (the stub holds it)\n"
               "  --stub=NAME        (remote) start the stub for TARGET: gdbserver or qemu-user\n"
               "  --boot=DEVICE      (qemu) boot TARGET, a raw disk or floppy image (DEVICE disk or\n"
               "                     floppy), with the BIOS; the first screen is --start=0xADDR\n"
               "  --core=CORE        show the state that the core file CORE of an i386 program keeps\n"
               "                     (the program named in the core, or PROGRAM); it cannot run\n"
               "  --catch=exceptions (qemu) stop at the instruction that raises a processor exception,\n"
               "                     before the kernel's handler runs\n"
               "  --magic-break=off  (qemu) let xchg bx,bx run on instead of stopping there\n"
               "  --history=SIZE     (pc) the memory the history of checkpoints for going backwards\n"
               "                     may take (default 256M; K, M, G; 0: none)\n"
               "  --save-session=FILE (pc) write the session to FILE at its end: the image's SHA-256,\n"
               "                     the machine's options, the debugger's keys and the inputs from\n"
               "                     outside, each at its instruction count\n"
               "  --replay-session=FILE (pc) run the session of FILE again to the same state, then go\n"
               "                     on with this display's keys\n"
               "  --record=FILE      (qemu) record the run with QEMU's record/replay: its log to FILE,\n"
               "                     the machine at its start to FILE.qcow2 (both overwritten)\n"
               "  --replay=FILE      (qemu) replay a run recorded with --record=FILE (the same image\n"
               "                     and QEMU arguments); Shift+F7, Shift+F8, Shift+F9 go backwards\n"
               "  --help             this text\n"
               "  --version          the version\n",
               kDisplayNames);
}

// Reads a decimal number with an optional binary unit, which must match in case and be all that
// follows: "256M" gives 256 << 20 = 268435456, while "256m", "256 M" and "M" give nullopt. A plain
// 0 is a valid size.
std::optional<uint64_t> parse_history_size(const std::string& s) {
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end == s.data()) return std::nullopt;
  const std::string_view unit(end, static_cast<size_t>(s.data() + s.size() - end));
  static constexpr std::pair<std::string_view, int> units[] = {{"", 0}, {"K", 10}, {"M", 20}, {"G", 30}, {"KiB", 10}, {"MiB", 20}, {"GiB", 30}};
  for (const auto& [u, shift] : units)
    if (unit == u) {
      // Tested before the shift, which would silently drop the high bits. For G the largest number
      // is 2^34 - 1 = 17179869183; one more would make 2^64.
      if (n > (~uint64_t{0} >> shift)) return std::nullopt;
      return n << shift;
    }
  return std::nullopt;
}

// On false, error holds the message and o may be partly filled, since values are stored as they
// are met. On true, the options fit together only as far as this function can tell without the
// machine; machine_refusal() checks the rest.
bool parse_options(int argc, const char* const* argv, Options& o, std::string& error) {
  // Kept as text until the options are all read, because o.attach is a number and is converted and
  // checked only further down.
  std::optional<std::string> attach;
  // The options that take a value, and where each one's value goes.
  const auto into = [](auto& field) -> std::function<void(std::string)> { return [&field](std::string v) { field = std::move(v); }; };
  // The setters hold references to o and attach and are used only within this call. An option
  // given twice keeps its last value, except --break and --ex, which add to their lists in the
  // order given. A new option with a value needs only its row here, plus a check below if its
  // values are limited.
  const std::pair<std::string_view, std::function<void(std::string)>> with_value[] = {
      {"--machine", into(o.machine)}, {"--display", into(o.display)},   {"--keys", into(o.keys)},
      {"--data", into(o.data)},       {"--debugger", into(o.debugger)}, {"--request-log", into(o.request_log)},
      {"--start", into(o.start)},     {"--break", [&o](std::string v) { o.breaks.push_back(std::move(v)); }},
      {"--ex", [&o](std::string v) { o.ex.push_back(std::move(v)); }},
      {"--attach", into(attach)},
      {"--keys-file", into(o.keys_file)}, {"--stdin", into(o.stdin_file)},
      {"--connect", into(o.connect)}, {"--stub", into(o.stub)},
      {"--boot", into(o.boot)},       {"--panel", into(o.panel)},
      {"--core", into(o.core)},
      {"--catch", into(o.catch_what)}, {"--magic-break", into(o.magic_break)},
      {"--history", into(o.history_text)},
      {"--save-session", into(o.save_session)}, {"--replay-session", into(o.replay_session)},
      {"--record", into(o.record)}, {"--replay", into(o.replay)},
  };
  // Shared by the lambda below, the loop and the code after it. It starts past the program's name,
  // and when the loop ends it stands at the first word that is not an option, where the target is
  // looked for.
  int i = 1;
  // 1: `arg` is option `name` and `out` its value, 0: it is another, -1: its value is missing
  // (-2, below: its value is empty)
  auto value = [&](std::string_view arg, std::string_view name, std::string& out) -> int {
    // The "=" is part of the comparison, so --keys does not match "--keys-file=x". Only the first
    // "=" after the name splits, so a value may contain more of them.
    if (arg.starts_with(std::string(name) + "=")) {
      out = std::string(arg.substr(name.size() + 1));
      return 1;
    }
    // The form with a blank takes the next word whatever it looks like, even one that starts with
    // "-". Moving i here keeps the loop from reading that word again as an option.
    if (arg == name) {
      if (i + 1 >= argc) return -1;
      out = argv[++i];
      return 1;
    }
    return 0;
  };
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // The word after "--" is the target even when it begins with "-".
    if (arg == "--") {
      ++i;
      break;
    }
    // The first word that is no option ends the options, so those behind the target are left for
    // the target. A lone "-" counts as such a word.
    if (!arg.starts_with("-") || arg == "-") break;
    if (arg == "--help" || arg == "-h") {
      // Reading goes on after --help and --version, so a bad option behind them is still an error.
      o.help = true;
      continue;
    }
    if (arg == "--version") {
      o.version = true;
      continue;
    }
    int r = 0;
    // Stops at the first row whose name matches, with r telling how that went. When no row
    // matches, r is 0 after the loop and the option is unknown.
    for (const auto& [name, store] : with_value) {
      std::string v;
      if ((r = value(arg, name, v)) == 0) continue;
      // An empty value is a slip (a variable that was not set), not a
      // request for the default; only a key script may be empty.
      if (r > 0 && v.empty() && name != "--keys") r = -2;
      // Stored only when the value was accepted; a missing or empty one leaves the field as it
      // was.
      if (r > 0) store(std::move(v));
      break;
    }
    // Must come before the test for r < 0, which would catch -2 as well and report the value as
    // missing.
    if (r == -2) {
      error = "option " + std::string(arg) + " needs a value; an empty one is not the default (leave the option out for that)";
      return false;
    }
    if (r < 0) {
      error = "option " + std::string(arg) + " needs a value";
      return false;
    }
    if (r > 0) continue;
    error = "unknown option " + std::string(arg);
    return false;
  }
  // Help and version need no target, and the checks of values below are skipped for them.
  if (o.help || o.version) return true;
  // An empty string passes here and in the similar checks below as an option not given: the loop
  // has already refused an empty value written by the user.
  if (!o.panel.empty() && o.panel != "off" && o.panel != "right") {
    error = "--panel needs right or off, not '" + o.panel + "'";
    return false;
  }
  // Without --history, o.history is left as the caller handed it in.
  if (o.history_text) {
    const std::optional<uint64_t> bytes = parse_history_size(*o.history_text);
    if (!bytes) {
      error = "--history needs a size such as 256M or 0 (none), not '" + *o.history_text + "'";
      return false;
    }
    o.history = *bytes;
  }
  if (o.boot && *o.boot != "disk" && *o.boot != "floppy") {
    error = "--boot needs disk or floppy, not '" + *o.boot + "'";
    return false;
  }
  if (!o.catch_what.empty() && o.catch_what != "exceptions") {
    error = "--catch needs exceptions, not '" + o.catch_what + "'";
    return false;
  }
  if (!o.magic_break.empty() && o.magic_break != "on" && o.magic_break != "off") {
    error = "--magic-break needs on or off, not '" + o.magic_break + "'";
    return false;
  }
  // Handled before the attach and target cases because the target is optional here; each path in
  // this block returns.
  if (o.core) {
    // gdb's `gdb PROGRAM CORE`: the program, when given, is the only word after the options.
    if (attach) {
      error = "--core and --attach: give one of them";
      return false;
    }
    if (o.start) {
      error = "--start: a core file cannot run";
      return false;
    }
    if (i < argc) o.target = argv[i++];
    if (i < argc) {
      error = "--core takes the program only, no arguments for it";
      return false;
    }
    return true;
  }
  if (attach) {
    const char* const end = attach->data() + attach->size();
    const auto [stop, ec] = std::from_chars(attach->data(), end, o.attach);
    // The whole text must be a number above 0: "12x" stops before the x, and a number too large
    // for the field sets ec. Zero has to be refused, since machine_refusal() takes o.attach == 0
    // for no attach.
    if (ec != std::errc() || stop != end || o.attach <= 0) {
      error = "--attach needs a process id, not '" + *attach + "'";
      return false;
    }
    if (i < argc) {
      error = "--attach takes no target: the process runs its own program";
      return false;
    }
    return true;
  }
  // Only a missing target is accepted here. With a target, --connect runs on through the code
  // below, and machine_refusal() refuses the pair.
  if (i >= argc && o.connect) return true;  // the stub holds the target
  if (i >= argc) {
    error = "no target given";
    return false;
  }
  // All words from here on go to the target unread: "prog --start 5" gives the target prog and the
  // arguments "--start" and "5".
  o.target = argv[i++];
  for (; i < argc; ++i) o.args.emplace_back(argv[i]);
  return true;
}

// Returns the message of the first rule that o breaks on machine m, or an empty string when none
// is broken. The order of the tests decides which message the user sees when several apply.
std::string machine_refusal(const Options& o, const BackendEntry& m) {
  const std::string the_machine = "the " + m.name + " machine";
  // A core file is read by its own machine, which --core selects, of a
  // program of the native machine's.
  if (o.core && !o.machine.empty() && o.machine != "native" && o.machine != kCoreMachine)
    return "--core reads the core of an i386 Linux program (the native machine's), not one of --machine=" + o.machine;
  // The reverse case: the machine for core files was chosen, but there is no core to read.
  if (!o.core && m.name == kCoreMachine) return the_machine + " reads a core file: give it with --core=CORE [PROGRAM]";
  if (o.boot && !m.boots) return "--boot is for --machine=qemu, not " + the_machine;
  // Both options depend on the same ability of the machine. When both are given, the message names
  // --catch.
  if ((!o.catch_what.empty() || !o.magic_break.empty()) && !m.debugs_kernels)
    return std::string(o.catch_what.empty() ? "--magic-break" : "--catch") + " is for --machine=qemu, not " + the_machine;
  if (o.record && o.replay) return "--record and --replay: give one of them";
  // Recording goes by the machine's name, unlike the neighbouring tests, which ask for an ability:
  // another backend that can record would need this line changed.
  if ((o.record || o.replay) && m.name != kRecordingMachine)
    return std::string(o.record ? "--record" : "--replay") + " is for --machine=" + kRecordingMachine + ", not " + the_machine;
  if (o.attach != 0 && !m.attach) return the_machine + " cannot attach to a process";
  if ((o.connect || !o.stub.empty()) && !m.takes_stub)
    return std::string(o.connect ? "--connect" : "--stub") + " is for --machine=remote, not " + the_machine;
  // Reached only on a machine that takes stubs, so the message can speak of the pair alone. One
  // option reaches a running stub, the other starts one.
  if (o.connect && !o.stub.empty()) return "--connect and --stub: give one of them";
  // gdb's "target remote" likewise debugs what the stub was started on.
  if (o.connect && !o.target.empty())
    return "--connect takes no target: the stub holds the program (for a program of this machine, --stub=gdbserver "
           "or --stub=qemu-user starts one on it)";
  // Only the emulated PC has a service that hands its target a file; a
  // Linux program opens its files itself, by the names in its arguments
  // (refused rather than ignored, so that nobody takes it as given).
  if ((!o.save_session.empty() || !o.replay_session.empty()) && !m.replays_sessions)
    return std::string(o.save_session.empty() ? "--replay-session" : "--save-session") + " is for --machine=pc, not " + the_machine;
  // Each of the two is allowed on this machine, but not both in one run.
  if (!o.save_session.empty() && !o.replay_session.empty()) return "--save-session and --replay-session: give one of them";
  if (o.data && !m.takes_data) return "--data: " + the_machine + " gives its targets no data file";
  if (o.stdin_file && !m.takes_stdin) return "--stdin: " + the_machine + "'s targets have no standard input";
  // The machine does take --stdin here, but only for a program it starts itself; behind --connect
  // the program is already held by its stub.
  if (o.stdin_file && o.connect) return "--stdin: a stub reached with --connect gives the program its input; start it with the file as its input";
  return "";
}

}  // namespace kmx
