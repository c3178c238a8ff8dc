#include "kormalix/host.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kormalix/debugger_process.h"
#include "kormalix/display.h"
#include "kormalix/displays/displays.h"
#include "kormalix/machine_memory.h"
#include "kormalix/signals.h"
#include "kormalix/video_bios.h"
#include "machine/block.h"
#include "machine/link.h"
#include "machine/protocol.h"

#ifndef KORMALIX_VERSION
#define KORMALIX_VERSION "1.0.0"
#endif

namespace kmx {

namespace {

constexpr int kUsageError = 2;

struct Options {
  std::string machine;
  std::string display;
  std::optional<std::string> keys;
  std::optional<std::string> data;
  std::string debugger;
  std::string request_log;
  std::string target;
  std::vector<std::string> args;
  bool help = false;
  bool version = false;
};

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
               "  --debugger=PATH    the debugger to start (default: vextrel beside kormalix)\n"
               "  --request-log=PATH write one line per request of the debugger to PATH\n"
               "  --help             this text\n"
               "  --version          the version\n",
               display_names().c_str());
}

// Options come before the target; everything after the target is its own.
bool parse(int argc, char** argv, Options& o, std::string& error) {
  int i = 1;
  auto value = [&](std::string_view arg, std::string_view name, std::string& out) -> int {
    // 1: matched with value, 0: no match, -1: missing value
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
    std::string v;
    int r;
    if ((r = value(arg, "--machine", o.machine)) != 0 || (r = value(arg, "--display", o.display)) != 0 ||
        (r = value(arg, "--debugger", o.debugger)) != 0 || (r = value(arg, "--request-log", o.request_log)) != 0) {
      if (r < 0) {
        error = "option " + std::string(arg) + " needs a value";
        return false;
      }
      continue;
    }
    if ((r = value(arg, "--keys", v)) != 0) {
      if (r < 0) {
        error = "option --keys needs a value";
        return false;
      }
      o.keys = v;
      continue;
    }
    if ((r = value(arg, "--data", v)) != 0) {
      if (r < 0) {
        error = "option --data needs a value";
        return false;
      }
      o.data = v;
      continue;
    }
    error = "unknown option " + std::string(arg);
    return false;
  }
  if (o.help || o.version) return true;
  if (i >= argc) {
    error = "no target given";
    return false;
  }
  o.target = argv[i++];
  for (; i < argc; ++i) o.args.emplace_back(argv[i]);
  return true;
}

// What the request server tells a backend of the user while the target runs.
class SessionRunControl final : public RunControl {
 public:
  SessionRunControl(Display& d, const MachineMemory& m, int debugger_socket)
      : display_(d), machine_(m), debugger_(debugger_socket) {}
  // A debugger that died while the target runs ends the run too: its end
  // of the socket hangs up, which wakes the wait when the backend waits on
  // nothing else, and is looked at on every call otherwise (the wait is
  // then cut to 100 ms at the most).
  bool poll(int timeout_ms, int fd) override {
    pollfd hup{debugger_, POLLRDHUP, 0};
    if (::poll(&hup, 1, 0) > 0 && (hup.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
    if (fd < 0) {
      fd = debugger_;
    } else if (timeout_ms < 0 || timeout_ms > 100) {
      timeout_ms = 100;
    }
    bool brk = false;
    for (const Key k : display_.poll_keys(machine_, timeout_ms, fd)) {
      if (is_break(k))
        brk = true;
      else
        typed_.push_back(k);
    }
    return brk || display_.closed() || signal_pending();
  }
  std::vector<Key> take_keys() override { return std::exchange(typed_, {}); }

 private:
  Display& display_;
  const MachineMemory& machine_;
  int debugger_;
  std::vector<Key> typed_;
};

class Session {
 public:
  Session(MachineMemory& m, Backend& b, Display& d, DebuggerProcess& p, FILE* log)
      : machine_(m), backend_(b), display_(d), debugger_(p), log_(log) {}

  // Serves requests until the debugger ends or the session is closed.
  // Returns the host's exit status.
  int serve();
  std::string collected_stderr() const { return stderr_text_; }
  std::string end_message() const { return end_message_; }

 private:
  enum class Next { Request, Gone, Signal, Fault };
  Next next_request(Request& rq, size_t& received);
  bool post_reply(const Reply& rp);
  bool handle(const Request& rq, Reply& rp);
  void int66(const Request& rq, Reply& rp);
  void fill(StateBlock& b, bool everything);
  void drain_debugger_output();
  void teletype(char c);
  void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  MachineMemory& machine_;
  Backend& backend_;
  Display& display_;
  DebuggerProcess& debugger_;
  FILE* log_;
  std::deque<uint8_t> key_bytes_;
  uint32_t last_result_ = kStopOrdinary;
  std::string stderr_text_;
  std::string end_message_;
  uint32_t debugger_bell_ = 0;  // the debugger's doorbell at the last request taken
};

void Session::logf(const char* format, ...) {
  if (log_ == nullptr) return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(log_, format, ap);
  va_end(ap);
  std::fputc('\n', log_);
  std::fflush(log_);
}

// The debugger's standard output is the PC's screen: it is written at the
// cursor like DOS writes it, and scrolls at the bottom.
void Session::teletype(char c) {
  VideoState& v = machine_.video();
  const unsigned rows = v.rows >= 1 && v.rows <= kTextRowsMax ? v.rows : 25;
  if (c == '\r') {
    v.cursor_x = 0;
    return;
  }
  if (c != '\n') {
    machine_.set_text(v.cursor_x, v.cursor_y, static_cast<uint8_t>(c), 0x07);
    if (++v.cursor_x < kTextCols) return;
  }
  v.cursor_x = 0;
  if (++v.cursor_y < rows) return;
  v.cursor_y = static_cast<uint16_t>(rows - 1);
  for (unsigned y = 1; y < rows; ++y)
    for (unsigned x = 0; x < kTextCols; ++x)
      machine_.set_text(x, y - 1, machine_.text_char(x, y), machine_.text_attr(x, y));
  for (unsigned x = 0; x < kTextCols; ++x) machine_.set_text(x, rows - 1, ' ', 0x07);
}

void Session::drain_debugger_output() {
  char buf[4096];
  ssize_t n;
  while ((n = read(debugger_.stdout_fd(), buf, sizeof buf)) > 0)
    for (ssize_t i = 0; i < n; ++i) teletype(buf[i]);
  while ((n = read(debugger_.stderr_fd(), buf, sizeof buf)) > 0)
    if (stderr_text_.size() < 65536) stderr_text_.append(buf, static_cast<size_t>(n));
}

void Session::fill(StateBlock& b, bool everything) {
  const Registers r = backend_.registers();
  b.eax = r.eax;
  b.ebx = r.ebx;
  b.ecx = r.ecx;
  b.edx = r.edx;
  b.esi = r.esi;
  b.edi = r.edi;
  b.esp = r.esp;
  b.ebp = r.ebp;
  b.eip = r.eip;
  b.eflags = r.eflags;
  b.result = last_result_;
  const SystemInfo s = backend_.system();
  b.sys_type = s.sys_type;
  b.heap_base = s.heap_base;
  b.heap_top = s.heap_top;
  b.heap_cur = s.heap_cur;
  b.file_base = s.file_base;
  b.mode = s.mode;
  b.irqs = static_cast<uint16_t>(b.irqs | backend_.take_irqs());
  if (everything) b.data = backend_.initial_data_address();
  const Backend::MemoryWindow windows[] = {{b.eip, b.code_buffer}, {b.esp, b.stack_buffer}, {b.data, b.data_buffer}};
  backend_.read_windows(windows);
}

void Session::int66(const Request& rq, Reply& rp) {
  StateBlock b;
  std::memcpy(&b, rq.payload, sizeof b);
  const auto ah = static_cast<uint8_t>(rq.ax >> 8);
  SessionRunControl rc(display_, machine_, debugger_.socket());
  switch (static_cast<Int66>(ah)) {
    case Int66::Register:
      logf("register");
      b.irqs = 0;
      fill(b, true);
      break;
    case Int66::Refresh:
      logf("refresh %08X", b.data);
      fill(b, false);
      break;
    case Int66::Trace:
      logf("trace");
      last_result_ = backend_.trace(rc);
      fill(b, false);
      break;
    case Int66::GoTo: {
      const uint32_t address = (rq.bx & 0xFFFF) << 16 | (rq.cx & 0xFFFF);
      logf("goto %08X", address);
      last_result_ = backend_.run_to(address, rc);
      fill(b, false);
      break;
    }
    case Int66::Run:
      logf("run");
      last_result_ = backend_.run(rc);
      fill(b, false);
      break;
    case Int66::Show:
      logf("show %u", rq.cx & 0xFFFF);
      backend_.show(static_cast<int>(rq.cx & 0xFFFF), machine_);
      ++machine_.video().generation;
      break;
    default:
      logf("int66 ah=%02X ignored", ah);
      break;  // a request this host does not know: the block goes back as it came
  }
  rp.payload_size = kBlockSize;
  std::memcpy(rp.payload, &b, sizeof b);
}

bool Session::handle(const Request& rq, Reply& rp) {
  switch (static_cast<Op>(rq.op)) {
    case Op::Int66:
      int66(rq, rp);
      return true;
    case Op::Int10:
      drain_debugger_output();  // what it printed shows until the mode set
      logf("int10 %04X %04X %04X %04X", rq.ax & 0xFFFF, rq.bx & 0xFFFF, rq.cx & 0xFFFF, rq.dx & 0xFFFF);
      video_bios(machine_,
                 Int10Regs{static_cast<uint16_t>(rq.ax), static_cast<uint16_t>(rq.bx), static_cast<uint16_t>(rq.cx),
                           static_cast<uint16_t>(rq.dx)},
                 std::span<const uint8_t>(rq.payload, rq.payload_size));
      return true;
    case Op::PortOut:
      logf("out %04X %04X", rq.dx & 0xFFFF, rq.ax & 0xFFFF);
      port_write(machine_, static_cast<uint16_t>(rq.dx), static_cast<uint16_t>(rq.ax), rq.bx == 2 ? 2 : 1);
      return true;
    case Op::KeyRead: {
      if (key_bytes_.empty()) {
        drain_debugger_output();
        display_.repaint(machine_);
        const std::optional<Key> k = display_.wait_key(machine_, debugger_.socket());
        if (!k) {
          if (!display_.closed()) return true;  // the debugger hung up: the next receive sees it
          end_message_ = display_.why();
          return false;
        }
        if (k->ascii != 0) {
          key_bytes_.push_back(k->ascii);
        } else if (k->scan != 0) {  // Ctrl+Break has no bytes for the debugger
          key_bytes_.push_back(0);
          key_bytes_.push_back(k->scan);
        }
        if (key_bytes_.empty()) return handle(rq, rp);
      }
      rp.value = key_bytes_.front();
      key_bytes_.pop_front();
      if (rp.value == 0 && !key_bytes_.empty()) {
        rp.next = kNextKeyByte | key_bytes_.front();
        key_bytes_.pop_front();
      }
      return true;
    }
  }
  return true;
}

// The debugger's next request usually follows the reply within
// microseconds (a refresh after a move, a key read after a command): the
// host watches the debugger's doorbell for a short while before it sleeps
// on the socket (and the signal pipe).
Session::Next Session::next_request(Request& rq, size_t& received) {
  Doorbells& bells = machine_.doorbells();
  switch (await_message(bells.debugger, debugger_bell_, bells.host_asleep, debugger_.socket(), 50, signal_fd())) {
    case Awaited::Rung:
      received = fetch_message(machine_.request_box(), &rq, sizeof rq);
      debugger_bell_ = __atomic_load_n(&bells.debugger, __ATOMIC_ACQUIRE);
      return Next::Request;
    case Awaited::HungUp: return Next::Gone;
    case Awaited::Other: return Next::Signal;
    case Awaited::Fault: return Next::Fault;
  }
  return Next::Gone;
}

bool Session::post_reply(const Reply& rp) {
  Doorbells& bells = machine_.doorbells();
  return post_message(machine_.reply_box(), &rp, message_size(rp), bells.host, bells.debugger_asleep, debugger_.socket());
}

int Session::serve() {
  Request rq;
  Reply rp;
  for (;;) {
    size_t n = 0;
    const Next next = next_request(rq, n);
    if (signal_pending()) {
      end_message_ = "stopped by signal " + std::to_string(pending_signal());
      return 128 + pending_signal();
    }
    if (next == Next::Signal) continue;
    if (next == Next::Gone) break;
    const char* why = "data on the request socket";
    if (next == Next::Fault || !request_valid(rq, n, &why)) {
      end_message_ = std::string("the debugger sent a bad request: ") + why;
      debugger_.kill_now();
      return 1;
    }
    std::memset(&rp, 0, offsetof(Reply, payload));
    rp.magic = kReplyMagic;
    rp.op = rq.op;
    const bool go_on = handle(rq, rp);
    if (!go_on) {
      rp.status = static_cast<uint32_t>(Status::Closed);
      post_reply(rp);
      debugger_.wait();
      drain_debugger_output();
      return signal_pending() ? 128 + pending_signal() : 0;
    }
    display_.repaint(machine_);
    if (!post_reply(rp)) break;
  }
  const int ws = debugger_.wait();
  drain_debugger_output();
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  end_message_ = std::string("the debugger died: ") + strsignal(WTERMSIG(ws));
  return 128 + WTERMSIG(ws);
}

}  // namespace

int host_main(int argc, char** argv, std::span<const BackendEntry> backends) {
  Options o;
  std::string error;
  if (!parse(argc, argv, o, error)) {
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
    backend = entry->make(BackendOptions{o.target, o.args, o.data});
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
    DebuggerProcess debugger(o.debugger.empty() ? default_debugger_path() : o.debugger, machine.fd());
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
