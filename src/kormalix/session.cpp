#include "kormalix/session.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "kormalix/backwards.h"
#include "kormalix/instruction_facts.h"
#include "kormalix/signals.h"
#include "kormalix/video_bios.h"
#include "machine/link.h"

namespace kmx {

namespace {

// The first look at the screen while a request runs comes this long after
// it began: a trace or a short go-to ends sooner and costs no repaint, a
// longer request shows the message ("run...") that the debugger put on the
// status line before it asked.
constexpr auto kShowAfter = std::chrono::milliseconds(30);

// What the request server tells a backend of the user while the target
// runs. Its one wait is the display's, on an epoll set of everything that
// may need the host: the backend's own descriptor, the debugger's socket
// (a hang-up) and the signal pipe, so that nothing waits for a timeout to
// notice the session's end.
class SessionRunControl final : public DisplayRunControl {
 public:
  SessionRunControl(Display& d, const MachineMemory& m, int debugger_socket, int wait_set)
      : DisplayRunControl(d), machine_(m), debugger_(debugger_socket), wait_set_(wait_set), start_(std::chrono::steady_clock::now()) {}
  ~SessionRunControl() override {
    if (watched_ >= 0) epoll_ctl(wait_set_, EPOLL_CTL_DEL, watched_, nullptr);
  }
  SessionRunControl(const SessionRunControl&) = delete;
  SessionRunControl& operator=(const SessionRunControl&) = delete;

  bool poll(int timeout_ms, int fd) override {
    if (ending_) return true;
    watch(fd);
    if (!shown_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start_ + kShowAfter - std::chrono::steady_clock::now());
      if (left.count() > 0 && (timeout_ms < 0 || timeout_ms > left.count())) {
        // Wait up to the moment the screen is due; whatever comes first
        // goes back to the backend.
        if (wait(static_cast<int>(left.count()))) return true;
        if (!typed_.empty() || readable(fd)) return false;
        if (timeout_ms > 0) timeout_ms = std::max(0, timeout_ms - static_cast<int>(left.count()));
      }
      if (std::chrono::steady_clock::now() - start_ >= kShowAfter) {
        shown_ = true;
        display_.repaint(machine_);
      }
    }
    return wait(timeout_ms);
  }

 private:
  bool wait(int timeout_ms) {
    // The display's waits know no "for ever": a second is as good, as
    // every event that matters wakes the wait.
    if (timeout_ms < 0) timeout_ms = 1000;
    if (unwatched_) timeout_ms = std::min(timeout_ms, 10);
    // Without a wait set the display watches the backend's descriptor (or
    // the debugger's socket) alone, and the rest is looked at often.
    int watch_fd = wait_set_;
    if (wait_set_ < 0) {
      watch_fd = fallback_fd_ >= 0 ? fallback_fd_ : debugger_;
      timeout_ms = std::min(timeout_ms, 100);
    }
    const bool brk = take_display_keys(machine_, timeout_ms, watch_fd);
    ending_ = signal_pending() || display_.closed() || debugger_gone();
    return brk || ending_;
  }
  bool debugger_gone() const {
    pollfd hup{debugger_, POLLRDHUP, 0};
    return ::poll(&hup, 1, 0) > 0 && (hup.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
  static bool readable(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // The backend's descriptor joins the wait set for this request.
  void watch(int fd) {
    fallback_fd_ = fd;
    if (fd == watched_ || wait_set_ < 0) return;
    if (watched_ >= 0) epoll_ctl(wait_set_, EPOLL_CTL_DEL, watched_, nullptr);
    watched_ = -1;
    unwatched_ = false;
    if (fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(wait_set_, EPOLL_CTL_ADD, fd, &ev) == 0 || (errno == EEXIST && epoll_ctl(wait_set_, EPOLL_CTL_MOD, fd, &ev) == 0))
      watched_ = fd;
    else
      unwatched_ = true;  // not a descriptor epoll can watch: it is looked at often instead
  }

  const MachineMemory& machine_;
  int debugger_;
  int wait_set_;
  int watched_ = -1;
  int fallback_fd_ = -1;
  bool unwatched_ = false;
  std::chrono::steady_clock::time_point start_;
  bool shown_ = false;
};

}  // namespace

std::string no_key_left_message(const std::string& where) {
  return "the target waits for input: " + where + "; the key script has no key left for it";
}

bool DisplayRunControl::input_wanted(const std::string& where) {
  if (display_.keys_may_come()) return false;
  stuck_ = where;
  ending_ = true;
  return true;
}

bool DisplayRunControl::take_display_keys(const MachineMemory& m, int timeout_ms, int fd) {
  bool brk = false;
  for (const Key k : display_.poll_keys(m, timeout_ms, fd)) {
    if (is_break(k))
      brk = true;
    else
      typed_.push_back(k);
  }
  return brk;
}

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
  const unsigned rows = text_rows(v);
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
    for (unsigned x = 0; x < kTextCols; ++x) machine_.set_text(x, y - 1, machine_.text_char(x, y), machine_.text_attr(x, y));
  for (unsigned x = 0; x < kTextCols; ++x) machine_.set_text(x, rows - 1, ' ', 0x07);
}

void Session::drain_debugger_output() {
  char buf[4096];
  ssize_t n;
  while ((n = read(debugger_.stdout_fd(), buf, sizeof buf)) > 0)
    for (ssize_t i = 0; i < n; ++i) teletype(buf[i]);
  while ((n = read(debugger_.stderr_fd(), buf, sizeof buf)) > 0)
    stderr_text_.append(buf, std::min(static_cast<size_t>(n), kStderrKept - std::min(kStderrKept, stderr_text_.size())));
}

void Session::fill(StateBlock& b, bool everything) {
  const Registers r = backend_.registers();
  std::tie(b.eax, b.ebx, b.ecx, b.edx, b.esi, b.edi, b.esp, b.ebp, b.eip, b.eflags) =
      std::tie(r.eax, r.ebx, r.ecx, r.edx, r.esi, r.edi, r.esp, r.ebp, r.eip, r.eflags);
  b.result = last_result_;
  const SystemInfo s = backend_.system();
  std::tie(b.sys_type, b.heap_base, b.heap_top, b.heap_cur, b.file_base, b.mode) =
      std::tie(s.sys_type, s.heap_base, s.heap_top, s.heap_cur, s.file_base, s.mode);
  b.irqs = static_cast<uint16_t>(b.irqs | backend_.take_irqs());
  if (everything) b.data = backend_.initial_data_address();
  using Which = Backend::MemoryWindow::Which;
  const Backend::MemoryWindow windows[] = {
      {Which::Code, b.eip, b.code_buffer}, {Which::Stack, b.esp, b.stack_buffer}, {Which::Data, b.data, b.data_buffer}};
  backend_.read_windows(windows);
}

void Session::int66(const Request& rq, Reply& rp) {
  StateBlock b;
  std::memcpy(&b, rq.payload, sizeof b);
  const auto ah = static_cast<uint8_t>(rq.ax >> 8);
  SessionRunControl rc(display_, machine_, debugger_.socket(), wait_set());
  // A shifted F7, F8 or F9 gave the debugger the plain key: the request
  // it makes for it (a trace, or a go-to or trace for F8, a run) is served
  // backwards.
  const Backwards back = std::exchange(serve_backwards_, Backwards::No);
  const bool moving =
      ah == static_cast<uint8_t>(Int66::Trace) || ah == static_cast<uint8_t>(Int66::GoTo) || ah == static_cast<uint8_t>(Int66::Run);
  if (moving && back != Backwards::No) {
    last_result_ = backwards(back, rc);
    fill(b, false);
  } else {
    switch (static_cast<Int66>(ah)) {
      case Int66::Register:
        logf("register");
        b.irqs = 0;
        fill(b, true);
        break;
      case Int66::Refresh:
        logf("refresh %08X", b.data);
        // A state edit of the host's put Right in the key queue so that the
        // debugger draws every pane again: its data window goes back.
        if (std::exchange(serve_refresh_, false)) b.data -= 1;
        fill(b, false);
        break;
      case Int66::Trace:
        logf("trace");
        last_result_ = backend_.trace(rc);
        // A trace is one instruction, never resumed; a watchpoint that it
        // met (on the machines that watch every instruction) is still told.
        stop_words_ = last_result_ == commands::kDebugTrap ? console_.at_stop(last_result_).words : std::string();
        fill(b, false);
        break;
      case Int66::GoTo: {
        // A command's run to a place (until, advance, finish) is the go-to
        // of the debugger's F6 that it put in the key queue: the debugger
        // then shows the stop as after its own go-to (no message when the
        // place is reached, the stop's message when something else came first).
        const std::optional<uint32_t> served = std::exchange(serve_run_to_, std::nullopt);
        const uint32_t address = served.value_or((rq.bx & 0xFFFF) << 16 | (rq.cx & 0xFFFF));
        if (served) logf("goto served as a run to %08X", address);
        if (!served && inside_instruction_at_eip(address)) {
          // The debugger decoded the instruction shorter than it is and asks
          // for a stop inside it: a breakpoint there would change the
          // instruction and never be met. One trace reaches the instruction
          // after it, which is what the user asked for.
          logf("goto %08X inside the instruction at eip: trace", address);
          last_result_ = backend_.trace(rc);
        } else {
          if (!served) logf("goto %08X", address);
          last_result_ = settle(backend_.run_to(address, rc), rc, [&] { return backend_.run_to(address, rc); });
        }
        fill(b, false);
        break;
      }
      case Int66::Run:
        logf("run");
        last_result_ = settle(backend_.run(rc), rc, [&] { return backend_.run(rc); });
        fill(b, false);
        break;
      case Int66::Show:
        logf("show %u", rq.cx & 0xFFFF);
        backend_.show(static_cast<int>(rq.cx & 0xFFFF), machine_);
        ++machine_.video().generation;
        break;
      default: logf("int66 ah=%02X ignored", ah); break;  // a request this host does not know: the block goes back as it came
    }
  }
  if (ah != static_cast<uint8_t>(Int66::Show) && ah != static_cast<uint8_t>(Int66::Refresh)) panel_due_ = true;
  // After a view is shown the debugger's next key read is the view's,
  // which takes the key only to put the view away, as a stop message does.
  if (ah == static_cast<uint8_t>(Int66::Run) || ah == static_cast<uint8_t>(Int66::Show)) message_wait_ = true;
  if (ah == static_cast<uint8_t>(Int66::Trace) || ah == static_cast<uint8_t>(Int66::GoTo)) message_wait_ = last_result_ != kStopOrdinary;
  if (rc.ending()) ending_ = true;
  if (!rc.stuck().empty()) stuck_ = no_key_left_message(rc.stuck());
  if (ah == static_cast<uint8_t>(Int66::Trace) && stuck_.empty() && !ending_) rp.next = carry_next_key();
  rp.payload_size = kBlockSize;
  std::memcpy(rp.payload, &b, sizeof b);
}

uint32_t Session::backwards(Backwards back, RunControl& rc) {
  logf("served backwards");
  serve_run_to_.reset();
  WalkBack w;
  if (back == Backwards::Trace) {
    w.reason = backend_.reverse_trace(rc);
  } else if (back == Backwards::Step) {
    w = step_back_over(backend_, rc);
  } else if (back == Backwards::Finish) {
    w = step_back_out(backend_, rc);
  } else {
    w.reason = settle(backend_.reverse_run(rc), rc, [&] { return backend_.reverse_run(rc); });
  }
  stop_words_ = w.words.empty() ? backend_.stop_facts().words : w.words;
  return w.reason;
}

void Session::show_panel() {
  if (!panel_due_) return;
  const Display::Size size = display_.panel_size();
  if (size.columns <= 0 || size.rows <= 0) return;
  panel_due_ = false;
  display_.set_panel(panel_.build(backend_, stop_context(), size));
}

panel::StopContext Session::stop_context() const {
  panel::StopContext c;
  c.result = last_result_;
  c.words = stop_words_;
  c.breakpoints = console_.table().all();
  c.answers = answers_;
  return c;
}

uint32_t Session::settle(uint32_t result, RunControl& rc, const std::function<uint32_t()>& again) {
  for (;;) {
    const commands::Verdict v = console_.at_stop(result);
    stop_words_ = v.words;
    if (v.stop || rc.ending()) {
      if (v.tell) {
        // A stop the debugger's screen cannot tell (a watchpoint's values,
        // a condition's error) is said over it until the next key.
        // One row above the bottom one, where the debugger's message is.
        display_.set_overlay({{{v.words, v.error ? kHostError : kHostMark}}, {}}, false);
        answer_shown_ = true;
        keep_answer(v.words);
      }
      return result;
    }
    logf("resumed: a breakpoint's condition or ignore count passes over the stop");
    result = again();
  }
}

std::string Session::restart_target() {
  if (std::string why = backend_.restart(); !why.empty()) return why;
  last_result_ = kStopOrdinary;
  stop_words_.clear();
  panel_due_ = true;
  if (!start_) return {};
  SessionRunControl rc(display_, machine_, debugger_.socket(), wait_set());
  try {
    const uint32_t r = go_to_start(backend_, *start_, rc);
    if (r == kStopEnded) return "the program ended before it reached " + start_->start.value_or("its start");
  } catch (const LoadError& e) {
    return e.what();
  }
  return {};
}

bool Session::set_commands(const BackendOptions& start, std::vector<std::string> ex, std::string& error) {
  start_ = start;
  panel_.look_beside(start.target);  // a program's sources are often beside it
  ex_.assign(std::make_move_iterator(ex.begin()), std::make_move_iterator(ex.end()));
  console_.set_restart([this] { return restart_target(); });
  error = console_.add_start_breaks(start.breaks);
  return error.empty();
}

bool Session::inside_instruction_at_eip(uint32_t address) {
  const uint32_t eip = backend_.registers().eip;
  uint8_t code[15];
  backend_.read_memory(eip, code);
  const size_t length = instruction_length(code);
  const uint32_t offset = address - eip;
  return offset > 0 && offset < length;
}

int Session::wait_set() {
  if (!wait_set_) {
    wait_set_.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!wait_set_) return -1;  // the waits then watch the debugger's socket alone, and look at the rest often
    epoll_event ev{};
    ev.events = EPOLLRDHUP;  // the socket's wake bytes are the link's; only its end matters here
    ev.data.fd = debugger_.socket();
    if (epoll_ctl(wait_set_.get(), EPOLL_CTL_ADD, debugger_.socket(), &ev) != 0) {
      wait_set_.reset();
      return -1;
    }
    if (signal_fd() >= 0) {
      ev.events = EPOLLIN;
      ev.data.fd = signal_fd();
      if (epoll_ctl(wait_set_.get(), EPOLL_CTL_ADD, signal_fd(), &ev) != 0) {
        wait_set_.reset();
        return -1;
      }
    }
  }
  return wait_set_.get();
}

bool Session::handle(const Request& rq, Reply& rp) {
  switch (static_cast<Op>(rq.op)) {
    case Op::Int66: int66(rq, rp); return true;
    case Op::Int10:
      drain_debugger_output();  // what it printed shows until the mode set
      logf("int10 %04X %04X %04X %04X", rq.ax & 0xFFFF, rq.bx & 0xFFFF, rq.cx & 0xFFFF, rq.dx & 0xFFFF);
      video_bios(
          machine_,
          Int10Regs{static_cast<uint16_t>(rq.ax), static_cast<uint16_t>(rq.bx), static_cast<uint16_t>(rq.cx), static_cast<uint16_t>(rq.dx)},
          std::span<const uint8_t>(rq.payload, rq.payload_size));
      return true;
    case Op::PortOut:
      logf("out %04X %04X", rq.dx & 0xFFFF, rq.ax & 0xFFFF);
      port_write(machine_, static_cast<uint16_t>(rq.dx), static_cast<uint16_t>(rq.ax), rq.bx == 2 ? 2 : 1);
      return true;
    case Op::KeyRead: {
      if (key_bytes_.empty()) {
        // The keys of a command are used up: what it asked of the
        // debugger's requests ends with them.
        serve_run_to_.reset();
        serve_refresh_ = false;
        drain_debugger_output();
        show_panel();
        display_.repaint(machine_);
        if (!next_key()) {
          if (!display_.closed()) return true;  // the debugger hung up: the next receive sees it
          end_message_ = display_.why();
          return false;
        }
      }
      message_wait_ = false;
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
    if (signal_pending()) {
      // A signal to the host ends the session at once, also in the middle
      // of a request: the debugger goes, the target with the backend.
      end_message_ = "stopped by signal " + std::to_string(pending_signal());
      debugger_.kill_now();
      debugger_.wait();
      drain_debugger_output();
      return 128 + pending_signal();
    }
    if (!stuck_.empty()) {
      end_message_ = stuck_;
      debugger_.kill_now();
      debugger_.wait();
      drain_debugger_output();
      return 1;
    }
    if (ending_ && !display_.closed()) break;  // the debugger went away while the target ran
    if (!go_on || ending_) {
      if (go_on) end_message_ = display_.why();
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

}  // namespace kmx
