// The remote backend.
//
// Choices a user meets:
// * --connect: the target is where the stub holds it; nothing runs before
//   the first screen. --stub: the program runs to its own entry point
//   first (AT_ENTRY, from the stub's auxiliary vector), as the native
//   backend does, so the same keys give the same screens.
// * Memory is read a window at a time, with what follows it, in one round
//   trip at a stop; a refused read is asked for again page by page, so
//   what the stub cannot read shows as FFh only where it cannot.
// * Go to plants a software breakpoint with Z0, else a hardware one with
//   Z1, else writes INT3 with M and puts the byte back once the run
//   stops. Only a stub that does not know Z0 (or Z1) moves the session
//   to the next way; one that refuses Z0 at an address gets Z1 there.
// * The stub does not tell the fault's kind beyond the signal, so the
//   vector is judged from the instruction, as a kernel would have raised
//   it: a page fault unless the instruction is one that raises a general
//   protection fault.
// * A stub that goes away ends the target: every later request reports
//   the end, and the reason is told when the session ends.
#include "kormalix/backends/remote/remote_backend.h"

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "kormalix/backends/common/constants.h"
#include "kormalix/backends/common/end_text.h"
#include "kormalix/backends/common/go_to.h"
#include "kormalix/backends/common/i386_system_calls.h"
#include "kormalix/backends/common/memory_map.h"
#include "kormalix/backends/common/stop_reason.h"
#include "kormalix/backends/common/text_view.h"
#include "kormalix/machine_memory.h"
#include "kormalix/signals.h"
#include "machine/block.h"

namespace kmx::remote {

namespace {

using common::kInt3;
using common::kLookMs;

constexpr int kStepsAgain = 3;  // how often a step that left every register as it was is asked again
constexpr int kDetachWaitMs = 500;  // how long the end of a session waits for the stub's answer to D
constexpr std::chrono::milliseconds kStubEndWait{500};  // how long a stub of ours whose connection closed may take to end

}  // namespace

std::optional<BreakpointWay> next_way(BreakpointWay way, Answer answer) {
  switch (way) {
    case BreakpointWay::Z0: return BreakpointWay::Z1;
    case BreakpointWay::Z1: return answer == Answer::Unsupported ? std::optional(BreakpointWay::WrittenInt3) : std::nullopt;
    case BreakpointWay::WrittenInt3: return std::nullopt;
  }
  return std::nullopt;
}

RemoteBackend::RemoteBackend(Link link)
    : link_(std::move(link)), stub_(*link_.client), memory_([this](const std::vector<std::string>& asks) { return client().requests(asks); }),
      process_(stub_) {
  RspClient& c = client();
  c.set_alive_check([this] {
    if (link_.stub && !link_.stub->alive()) throw Disconnected("the stub ended (" + link_.stub->how_it_ended() + ")");
  });
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) throw std::system_error(errno, std::generic_category(), "cannot wait for the stub");
  for (const int fd : {c.fd(), link_.term->master()}) {
    if (fd < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) throw std::system_error(errno, std::generic_category(), "cannot wait for the stub");
  }
  try {
    stub_.handshake();
    memory_.set_piece_bytes((c.packet_size() - 8) / 2);
    holds_a_process_ = stub_.object("auxv") == Support::Yes;
    const Stop s = parse_stop(stub_.why_stopped(), false);
    if (s.kind == StopKind::Exited || s.kind == StopKind::Killed) throw LoadError("the target has already ended");
    const int stub_pid = stub_.process_id().value_or(0);
    process_.set_process(link_.local_process ? stub_pid : 0, stub_pid);
    if (link_.local_process && stub_pid > 0) {
      reader_pid_ = stub_pid;
      reader_is_program_ = true;
    } else if (link_.stub_runs_program && link_.stub) {
      reader_pid_ = link_.stub->pid();
    }
    if (link_.run_to_entry) {
      const std::optional<uint32_t> entry = auxv_entry();
      if (entry && registers().eip != *entry) {
        const std::optional<BreakpointWay> way = plant(*entry);
        if (!way) throw LoadError("cannot reach the program's entry point");
        const Stop st = resume(How::Continue, 0, nullptr);
        if (!ended_) unplant(*entry, *way);
        regs_.reset();
        if (st.kind != StopKind::Signal || st.sig != SIGTRAP) {
          std::string msg = st.kind == StopKind::Exited || st.kind == StopKind::Killed ? "the program ended before its entry point"
                                                                                       : "the program stopped before its entry point";
          link_.term->pump();
          const std::string said = link_.term->tail_text(3);
          if (!said.empty()) msg += "; it wrote:\n" + said.substr(0, said.size() - 1);
          throw LoadError(msg);
        }
        if (*way == BreakpointWay::WrittenInt3 && registers().eip == *entry + 1) set_eip(*entry);
      }
    }
    irqs_ = 0;
    registers();
  } catch (const Disconnected& e) {
    throw LoadError(std::string("the stub went away: ") + e.what());
  } catch (const ProtocolError& e) {
    throw LoadError(e.what());
  }
}

RemoteBackend::~RemoteBackend() {
  // The display has closed by now: the reason can go to the terminal.
  if (!lost_why_.empty()) std::fprintf(stderr, "kormalix: %s\n", lost_why_.c_str());
  if (ended_ || !link_.client) return;  // after W or X nothing more is the target's
  try {
    if (link_.stub) {
      // Ours to end: ask politely, without waiting long; the kill follows.
      link_.client->send("k");
    } else {
      // Someone else's stub: the target is let go where it is and runs
      // on, as gdb's `detach` leaves it. The stub's OK is waited for
      // briefly, so that the request is taken before the connection closes.
      link_.client->send("D");
      link_.client->receive(kDetachWaitMs);
    }
  } catch (const ProtocolError&) {
  }
}

void RemoteBackend::lost(const std::string& why) {
  ended_ = true;
  end_result_ = kStopEnded;
  // A stub of ours that went away has ended, or is about to: its exit
  // status says what ended the session, in one message.
  if (link_.stub && link_.stub->ends_within(kStubEndWait)) {
    StubProcess& st = *link_.stub;
    if (st.killed_by() != 0) end_result_ = signals_.ended(st.killed_by());
    // qemu-i386 runs the program in its own process: its end is the program's.
    end_text_ = link_.stub_runs_program ? st.how_it_ended() : "ended with its stub, " + st.name() + ", which " + st.how_it_ended();
    if (const std::string words = st.last_words(); !words.empty()) end_text_ += " (it said: " + words + ")";
    return;
  }
  lost_why_ = why;
}

void RemoteBackend::ended_with(const Stop& s) {
  ended_ = true;
  end_result_ = signals_.ended(s.kind == StopKind::Exited ? 0 : s.sig);
  end_text_ = s.kind == StopKind::Exited ? common::exit_text(s.sig) : common::killed_text(s.sig);
  facts_.words = end_text_;
}

bool RemoteBackend::input_cannot_come(RunControl& rc) {
  if (reader_pid_ <= 0) return false;
  return input_watch_.cannot_come(rc, [&] {
    // gdbserver's program makes its own (i386) system calls; qemu-i386
    // makes the host's for the program it runs.
    return common::terminal_read_wait(reader_pid_, link_.term->slave_path(),
                                      reader_is_program_ ? common::linux_i386::kReadCalls : common::host_read_calls(), reader_is_program_);
  });
}

std::optional<uint32_t> RemoteBackend::auxv_entry() {
  if (stub_.object("auxv") != Support::Yes) return std::nullopt;
  const StubClient::Object auxv = stub_.read_object("auxv");
  if (auxv.refused) return std::nullopt;
  return entry_from_auxv(auxv.data);
}

Registers RemoteBackend::registers() {
  if (ended_) return last_regs_;
  if (regs_) return *regs_;
  try {
    take_registers(client().request("g"));
  } catch (const Disconnected& e) {
    lost(e.what());
    return last_regs_;
  }
  return *regs_;
}

void RemoteBackend::take_registers(const std::string& g) {
  const StubRegisters s = parse_registers(g);
  g_ = g;
  flat_user_ = s.flat_user;
  regs_ = s.regs;
  last_regs_ = s.regs;
}

void RemoteBackend::set_eip(uint32_t eip) {
  stub_.set_eip(eip);
  regs_.reset();
}

SystemInfo RemoteBackend::system() {
  if (system_) return *system_;
  if (ended_ && last_system_) return *last_system_;  // as the native backend, the last one seen
  SystemInfo s;
  s.sys_type = 0;
  s.mode = kTargetNoVideo;
  // The program break from /proc (see ProcessView::heap). It is read again
  // only after a run or a step that may have entered the kernel.
  try {
    if (const std::optional<common::HeapFacts> h = ended_ ? std::nullopt : process_.heap()) {
      s.heap_base = h->base;
      s.heap_cur = h->cur;
      s.heap_top = h->top;
    }
  } catch (const Disconnected& e) {
    lost(e.what());
  }
  if (!ended_) system_ = last_system_ = s;
  return s;
}

// Memory read at a stop is kept until the target moves (and across a
// step that changes none of it, see step()): the windows of a stop and the
// looks at the code around EIP cost one round trip together, with the
// registers and what the machine asks at a stop.
void RemoteBackend::fetch(const std::vector<Range>& ranges, bool with_registers, bool count_threads, bool machine_asks) {
  const std::vector<Range> pieces = memory_.plan(ranges);
  std::vector<std::string> asks;
  if (with_registers) asks.emplace_back("g");
  if (count_threads) {
    asks.emplace_back(kFirstThreads);
    asks.emplace_back(kNextThreads);
  }
  const std::vector<std::string> extra = machine_asks ? stop_requests() : std::vector<std::string>{};
  asks.insert(asks.end(), extra.begin(), extra.end());
  for (const Range& p : pieces) asks.push_back(read_request(p.address, p.size));
  if (asks.empty()) return;
  try {
    const std::vector<std::string> replies = client().requests(asks);
    size_t i = 0;
    if (with_registers) take_registers(replies[i++]);
    if (count_threads) {
      threads_ = thread_count(replies[i], replies[i + 1]);  // -1: nothing is kept for a stub that does not list threads
      i += 2;
    }
    if (!extra.empty()) {
      stop_replies(std::vector<std::string>(replies.begin() + static_cast<ptrdiff_t>(i), replies.begin() + static_cast<ptrdiff_t>(i + extra.size())));
      i += extra.size();
    }
    const std::vector<Range> again = memory_.keep(pieces, std::span(replies).subspan(i));
    if (!again.empty()) memory_.fetch(again);
  } catch (const Disconnected& e) {
    lost(e.what());
  }
}

void RemoteBackend::read_memory(uint32_t address, std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), common::kUnreadable);
  if (ended_ || out.empty()) return;
  if (memory_.cached(address, out)) return;
  const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(out.size(), 0x100000000ull - address));
  fetch({{address, size}}, false);
  if (!ended_) memory_.cached(address, out.first(size));
}

void RemoteBackend::read_windows(std::span<const MemoryWindow> windows) {
  for (const MemoryWindow& w : windows) {
    if (w.which == MemoryWindow::Which::Data) data_window_ = w.address;  // prefetched at the next stop
    read_memory(w.address, w.out);
  }
}

void RemoteBackend::prefetch(const std::string& reply, const MemoryWrites* kept, uint32_t old_esp) {
  if (kept != nullptr) memory_.forget(*kept, old_esp);  // what the step wrote
  // The stop reply's expedited registers ("04:esp;08:eip;") tell where
  // the code and the stack windows are. Without them the windows are asked
  // for where the last stop had them (a step goes on nearby), and what is
  // still missing once the registers are known follows.
  const auto expedited = [&](const char* key) -> std::optional<uint32_t> {
    const size_t k = reply.find(key);
    const size_t at = k + std::strlen(key);
    if (k == std::string::npos || reply.size() < at + 8) return std::nullopt;
    return le32_at(std::string_view(reply).substr(at, 8), 0);
  };
  std::optional<uint32_t> eip = expedited(";08:");
  std::optional<uint32_t> esp = expedited(";04:");
  const bool known = eip && esp;
  if (!known) {
    eip = last_regs_.eip;
    esp = last_regs_.esp - 64;
  }
  // Each window is asked for with some of what follows it, so that the
  // next steps (a little further on in the code, a pop) find theirs kept,
  // or, where nothing is kept, so that the guess covers a step nearby.
  const bool keeps = steps_keep_memory();
  const auto want = [&](std::vector<Range>& out) {
    memory_.gaps(*eip - 2, kWindowBytes + 2, keeps ? 1024 : 32, out);
    memory_.gaps(*esp, kWindowBytes, keeps ? 256 : 128, out);
    if (data_window_) memory_.gaps(*data_window_, kWindowBytes, 0, out);
  };
  std::vector<Range> missing;
  if (known || last_regs_.eip != 0) want(missing);
  fetch(missing, true, kept != nullptr && threads_ == 0, true);
  if (ended_ || !regs_) return;
  if (kept != nullptr && threads_ != 1) memory_.clear();  // another thread may have written anything meanwhile
  eip = regs_->eip;
  esp = regs_->esp;
  missing.clear();
  want(missing);
  if (!missing.empty()) fetch(missing, false);
}

bool RemoteBackend::read_physical(uint32_t address, std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), common::kUnreadable);
  if (out.empty()) return true;
  if (ended_) return false;
  const uint32_t piece = static_cast<uint32_t>((client().packet_size() - 8) / 2);
  std::vector<std::string> asks = {"Qqemu.PhyMemMode:1"};
  for (size_t at = 0; at < out.size(); at += piece)
    asks.push_back(read_request(address + static_cast<uint32_t>(at), static_cast<uint32_t>(std::min<size_t>(piece, out.size() - at))));
  asks.emplace_back("Qqemu.PhyMemMode:0");
  try {
    const std::vector<std::string> replies = client().requests(asks);
    bool whole = replies.front() == "OK";
    for (size_t i = 1, at = 0; whole && i + 1 < replies.size(); ++i, at += piece) {
      const std::vector<uint8_t> bytes = replies[i].starts_with("E") ? std::vector<uint8_t>{} : from_hex(replies[i]);
      const size_t want = std::min<size_t>(piece, out.size() - at);
      std::copy_n(bytes.begin(), std::min(bytes.size(), want), out.begin() + static_cast<ptrdiff_t>(at));
      whole = bytes.size() == want;
    }
    return whole;
  } catch (const Disconnected& e) {
    lost(e.what());
    return false;
  }
}

std::optional<uint32_t> RemoteBackend::read32(uint32_t address) {
  uint8_t b[4];
  read_memory(address, b);
  uint32_t x;
  std::memcpy(&x, b, 4);
  return x;
}

void RemoteBackend::forward_keys(RunControl& rc) {
  for (const Key k : rc.take_keys()) {
    link_.term->type(k);
    irqs_ |= kLineKeyboard;
  }
}

// Resumes the target and waits for its stop. Console output ('O') goes to
// the program's terminal; signals that only tell the program about its
// surroundings are passed on at once.
Stop RemoteBackend::resume(How how, int sig, RunControl* rc, const MemoryWrites* keep, uint32_t old_esp, bool keeps_system) {
  regs_.reset();
  if (keep == nullptr) {
    memory_.clear();
    threads_ = std::min(threads_, 0);  // it may start threads: count again before memory is kept
  }
  if (!keeps_system || sig != 0) system_.reset();
  input_watch_.reset();
  bool interrupted = false;
  for (;;) {
    const bool step = how == How::Step;
    const std::string cmd = backwards_ ? std::string(step ? "bs" : "bc") : stub_.resume_request(step, sig != 0 ? gdb_signal(sig) : 0, stop_thread_);
    std::optional<std::string> reply;
    std::chrono::steady_clock::time_point broke{};
    const auto interrupt = [&] {
      break_in();
      interrupted = true;
      broke = std::chrono::steady_clock::now();
    };
    try {
      client().send(cmd);
      // A step is usually over at once: wait for it directly first.
      if (step) reply = client().receive(20);
      while (!reply) {
        reply = client().receive(-1, [&](int) {
          link_.term->pump();
          if (interrupted) {
            // The break is bounded: a stub that does not stop is given up.
            if (std::chrono::steady_clock::now() - broke > std::chrono::milliseconds(kReplyTimeoutMs))
              throw ProtocolError("the stub did not stop within " + std::to_string(kReplyTimeoutMs / 1000) + " s of the break");
            pollfd p{epoll_.get(), POLLIN, 0};
            ::poll(&p, 1, kLookMs);
          } else if (rc == nullptr) {
            pollfd p[2] = {{epoll_.get(), POLLIN, 0}, {signal_fd(), POLLIN, 0}};
            ::poll(p, 2, kLookMs);
            if (signal_pending()) interrupt();
          } else {
            forward_keys(*rc);
            if (rc->poll(kLookMs, epoll_.get()) || (!interrupted && input_cannot_come(*rc))) {
              interrupt();
            } else if (!interrupted) {
              if (std::string why = stuck(); !why.empty()) {
                facts_.words = std::move(why);
                interrupt();
              }
            }
          }
          if (link_.stub && !link_.stub->alive()) throw Disconnected("the stub ended (" + link_.stub->how_it_ended() + ")");
        });
        if (reply && reply->starts_with("O") && *reply != "OK") {
          link_.term->feed(text_from_hex(std::string_view(*reply).substr(1)));
          reply.reset();
        }
      }
    } catch (const Disconnected& e) {
      link_.term->pump();
      lost(e.what());
      return Stop{StopKind::Gone, 0, false, {}, {}};
    }
    if (reply->starts_with("E")) throw ProtocolError("the stub refused to resume the target ('" + cmd + "' answered " + *reply + ")");
    link_.term->pump();
    if (rc != nullptr) forward_keys(*rc);
    last_stop_reply_ = *reply;
    const Stop s = parse_stop(*reply, interrupted);
    stop_thread_ = s.thread;
    if (s.kind == StopKind::Exited || s.kind == StopKind::Killed) {
      ended_with(s);
      return s;
    }
    if (s.kind == StopKind::Signal && s.sig != SIGTRAP) {
      const common::SignalAction a = common::action_for_signal(s.sig);
      if (a == common::SignalAction::Pass || a == common::SignalAction::Timer) {
        if (a == common::SignalAction::Timer) irqs_ |= kLineTimer;
        sig = s.sig;
        keep = nullptr;  // the handler runs: anything may change
        memory_.clear();
        system_.reset();
        threads_ = std::min(threads_, 0);
        continue;
      }
    }
    if (s.kind == StopKind::Signal || s.kind == StopKind::Break) {
      const bool kept = keep != nullptr && s.kind == StopKind::Signal && s.sig == SIGTRAP;
      if (!kept) memory_.clear();
      try {
        prefetch(*reply, kept ? keep : nullptr, old_esp);
      } catch (const Disconnected& e) {
        lost(e.what());
        return Stop{StopKind::Gone, 0, false, {}, {}};
      }
      stopped();
    }
    return s;
  }
}

// Only one of the two: a stub that reads the interrupt byte once it has
// stopped for the signal answers it with a second stop.
void RemoteBackend::break_in() {
  if (link_.signal_breaks && link_.stub && link_.stub->alive()) {
    kill(link_.stub->pid(), SIGINT);
  } else {
    client().interrupt();
  }
}

uint32_t RemoteBackend::report(const Stop& s) {
  switch (s.kind) {
    case StopKind::Break: return kStopBreak;
    case StopKind::Gone:
    case StopKind::Exited:
    case StopKind::Killed: return end_result_;  // told when it ended (lost(), ended_with())
    case StopKind::Signal: break;
  }
  if (s.sig != SIGTRAP) facts_.words = common::signal_name(s.sig);
  const uint32_t eip = registers().eip;
  const SignalStop t = translate_signal(s, eip, [this](uint32_t address, std::span<uint8_t> out) { read_memory(address, out); });
  if (t.eip != eip) set_eip(t.eip);
  // A trap that is reported is the program's own (a step of ours ends in
  // step(), a breakpoint of ours in the go-to): it is delivered with the
  // next request, as the native backend does, so that a handler of the
  // program's runs. A job-control stop would only freeze the program.
  signals_.stopped(s.sig, t.reason, common::action_for_signal(s.sig) != common::SignalAction::Discard);
  return t.reason;
}

// Memory read at this stop stays true across the step when the step
// writes only bytes that its instruction names (the cache drops those), no
// signal is delivered on the way and no other thread runs meanwhile (one
// thread, counted after every run). The instruction is judged only where
// the data segments are plainly flat (privilege 3, one selector in DS, ES
// and SS, as every 32-bit user process has) and the stub holds a process
// (it offers the process's auxiliary vector, as gdbserver and qemu-i386 do;
// a whole machine's stub does not, and there devices write memory by DMA);
// everything else reads the windows again, as after a run.
uint32_t RemoteBackend::step(RunControl& rc, bool& done) {
  const Registers before = registers();
  uint8_t code[16];
  read_memory(before.eip, code);
  const int sig = signals_.take();
  const MemoryWrites writes = memory_writes(code, before);
  const bool keep = writes.known && sig == 0 && flat_user_ && threads_ >= 0 && holds_a_process_ && steps_keep_memory();
  Stop s = resume(How::Step, sig, &rc, keep ? &writes : nullptr, before.esp, !writes.enters_kernel);
  // QEMU's TCG (Debian 12's 7.2 among others) answers a step with a stop
  // although the processor ran nothing when its thread was kicked (by
  // QEMU's own RCU thread, more often under load) just as the step began:
  // every register is as it was. Only a jump to itself does that truly,
  // and doing one again changes nothing, so the step is asked again, a few
  // times at most (without the signal, which the stub has been given once).
  const auto unmoved = [&] {
    const Registers r = registers();
    return r.eip == before.eip && r.eflags == before.eflags && r.eax == before.eax && r.ebx == before.ebx && r.ecx == before.ecx &&
           r.edx == before.edx && r.esi == before.esi && r.edi == before.edi && r.esp == before.esp && r.ebp == before.ebp;
  };
  // A stop that the stub says a breakpoint made is none of that: no
  // breakpoint of ours is in during a step, so it is the program's own
  // INT3 or INT 3, which gdbserver reports with EIP backed up into it.
  for (int again = 0; again < kStepsAgain && s.kind == StopKind::Signal && s.sig == SIGTRAP && !s.swbreak && !ended_ && unmoved(); ++again)
    s = resume(How::Step, 0, &rc);
  // A step ends with SIGTRAP; stepping INT3 or INT 3 itself is its own
  // trap (EIP after it, as qemu-i386 leaves it).
  const size_t trap_length = breakpoint_instruction_length(code);
  done = s.kind == StopKind::Signal && s.sig == SIGTRAP && !s.swbreak &&
         !(trap_length != 0 && !ended_ && registers().eip == before.eip + trap_length);
  return done ? kStopOrdinary : report(s);
}

uint32_t RemoteBackend::trace(RunControl& rc) {
  if (ended_) return end_result_;
  facts_ = {};
  point_trouble_.clear();
  bool done;
  return step(rc, done);
}

std::optional<BreakpointWay> RemoteBackend::plant(uint32_t address, BreakpointWay from) {
  for (std::optional<BreakpointWay> w = from; w;) {
    Answer a;
    if (*w == BreakpointWay::WrittenInt3) {
      uint8_t b[1];
      read_memory(address, b);
      memory_.clear();
      a = stub_.write_memory(address, std::array{kInt3}) ? Answer::Ok : Answer::Refused;
      if (a == Answer::Ok) bp_saved_ = b[0];
    } else {
      const int type = *w == BreakpointWay::Z0 ? 0 : 1;
      a = stub_.points().of(type == 0 ? PointType::Software : PointType::Hardware) == Support::No ? Answer::Unsupported
                                                                                                  : stub_.breakpoint(type, true, address);
    }
    if (a == Answer::Ok) return w;
    w = next_way(*w, a);
  }
  return std::nullopt;
}

void RemoteBackend::unplant(uint32_t address, BreakpointWay way) {
  if (way == BreakpointWay::WrittenInt3) {
    memory_.clear();
    stub_.write_memory(address, std::span(&bp_saved_, 1));
    return;
  }
  stub_.breakpoint(way == BreakpointWay::Z0 ? 0 : 1, false, address);
}

bool RemoteBackend::run_to_first(uint32_t address) {
  const std::optional<BreakpointWay> way = plant(address, BreakpointWay::Z1);
  if (!way) return false;
  const Stop s = resume(How::Continue, 0, nullptr);
  if (!ended_) unplant(address, *way);
  return s.kind == StopKind::Signal && registers().eip == address;
}

// The go-to's steps through the stub: the breakpoint is planted the way
// the stub allows (see plant).
class RemoteBackend::GoTo final : public common::BackendGoTo {
 public:
  GoTo(RemoteBackend& b, RunControl& rc) : BackendGoTo(b, rc), b_(b) {}
  bool step(uint32_t& reason) override {
    bool done;
    reason = b_.step(run_control(), done);
    return done;
  }
  std::optional<uint32_t> read32(uint32_t address) override { return b_.read32(address); }
  bool run_to_address(uint32_t address, uint32_t& reason) override {
    const Went w = b_.go_on(b_.signals_.take(), run_control(), address);
    if (w.at_target) return true;
    reason = w.hit ? *w.hit : b_.report(w.stop);
    return false;
  }

 private:
  RemoteBackend& b_;
};

uint32_t RemoteBackend::run_to(uint32_t address, RunControl& rc) {
  if (ended_) return end_result_;
  facts_ = {};
  point_trouble_.clear();
  GoTo m(*this, rc);
  return common::go_to(m, address);
}

uint32_t RemoteBackend::run(RunControl& rc) {
  if (ended_) return end_result_;
  facts_ = {};
  point_trouble_.clear();
  const Went w = go_on(signals_.take(), rc);
  return w.hit ? *w.hit : report(w.stop);
}

void RemoteBackend::show(int view, MachineMemory& m) {
  if (view == 1 && (!end_text_.empty() || !lost_why_.empty())) {
    // The last lines, and how the target ended after them.
    const unsigned rows = text_rows(m.video());
    link_.term->pump();
    std::vector<common::Cell> cells = link_.term->last_lines(static_cast<int>(rows));
    common::add_end_line(cells, rows, !end_text_.empty() ? "[target " + end_text_ + "]" : "[" + lost_why_ + "]");
    common::show_cells(cells, m);
    return;
  }
  if (view != 2) {
    show_terminal(*link_.term, view, m);
    return;
  }
  const int rows = static_cast<int>(text_rows(m.video()));
  common::show_cells(ended_ ? common::map_view({}, rows, 0, 0, 0) : process_.view(rows, last_regs_.eip, last_regs_.esp), m);
}

namespace {

std::unique_ptr<RemoteBackend> make_on_link(const BackendOptions& o) {
  Link link = link_to_stub(o);
  std::error_code ec;
  if (!o.target.empty() && std::filesystem::is_regular_file(o.target, ec)) link.program = o.target;
  return std::make_unique<RemoteBackend>(std::move(link));
}

}  // namespace

std::string RestartingBackend::restart() {
  // The new stub is started before the old one ends, so that a program
  // that can no longer be started leaves the session as it was.
  try {
    b_ = make_on_link(options_);
  } catch (const LoadError& e) {
    return e.what();
  }
  return {};
}

std::unique_ptr<Backend> make_remote_backend(const BackendOptions& o) {
  if (o.connect) return make_on_link(o);
  return std::make_unique<RestartingBackend>(o, make_on_link(o));
}

}  // namespace kmx::remote
