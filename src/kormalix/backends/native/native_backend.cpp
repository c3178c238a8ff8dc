// The native backend: the target is a real i386 Linux process under
// ptrace, on a pseudo-terminal of the host's.
//
// Choices a user meets:
// * The program starts stopped at its own entry point (AT_ENTRY): for a
//   dynamic program the loader has run and the libraries are mapped.
//   Address space randomisation is off, so addresses repeat from run to run.
// * Memory that cannot be read shows as FFh bytes, a whole page at a time
//   (FF FF does not decode as an instruction, and it is what an empty bus
//   reads as): a read is one system call, and only when that comes short
//   is it made again page by page, each page readable or not as the
//   program itself finds it.
// * Trace is one hardware single step; go to puts a breakpoint (INT3) at
//   the address and continues; run continues. Breakpoint bytes are in the
//   program only while it runs.
// * A signal stops the target before its handler runs and is delivered
//   with the next request; timer signals and a few others that only tell
//   the program about its surroundings pass without a stop.
#include "kormalix/backends/native/native_backend.h"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "kormalix/backends/common/constants.h"
#include "kormalix/backends/common/elf_check.h"
#include "kormalix/backends/common/memory_map.h"
#include "kormalix/backends/common/stop_reason.h"
#include "kormalix/backends/native/attach.h"
#include "kormalix/backends/native/end_words.h"
#include "kormalix/backends/native/native_backend_class.h"
#include "kormalix/instruction_facts.h"
#include "machine/block.h"

namespace kmx {

namespace native {

using namespace common;

namespace {

// Whether the fault at info.si_addr was of a read or of a write, by the
// memory that the faulting instruction writes (it has not run: the
// registers are those before it).
Access fault_access(const siginfo_t& info, std::span<const uint8_t> code, const Registers& r) {
  if ((info.si_signo != SIGSEGV && info.si_signo != SIGBUS) || info.si_code <= 0 || info.si_code == SI_KERNEL) return Access::Unknown;
  const MemoryWrites w = memory_writes(code, r);
  if (!w.known) return Access::Unknown;
  const uint32_t a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(info.si_addr));
  constexpr uint32_t kLongestPush = 32;  // PUSHA
  if (w.stack && a < r.esp && r.esp - a <= kLongestPush) return Access::Write;
  for (const MemoryWrites::Range& range : w.ranges)
    if (a - range.address < range.size) return Access::Write;
  return Access::Read;
}

}  // namespace

NativeBackend::NativeBackend(const BackendOptions& o) : options_(o), path_(o.target), term_(true), look_(step_look_for_host()) {
  check_program(path_);
  open_waits(term_.master());
  start();
}

void NativeBackend::start() {
  const UniqueFd input = options_.stdin_file ? open_input(*options_.stdin_file) : UniqueFd();
  tracee_ = std::make_unique<Tracee>(path_, options_.args, term_.slave_path(), input.get());

  // Run the dynamic loader up to the program's own entry point.
  const std::optional<uint32_t> entry = tracee_->aux_value(AT_ENTRY);
  if (entry && static_cast<uint32_t>(tracee_->regs().rip) != *entry) {
    uint8_t saved = 0;
    if (!tracee_->read(*entry, std::span(&saved, 1)) || !tracee_->write(*entry, std::span(&kInt3, 1)))
      throw LoadError(path_ + ": cannot reach the program's entry point");
    LoadControl lc;
    const Outcome out = resume(Tracee::How::Continue, 0, lc);
    if (tracee_->alive()) tracee_->write(*entry, std::span(&saved, 1));
    const bool at_entry = out.kind == Outcome::Kind::Signal && out.sig == SIGTRAP && out.info.si_code == SI_KERNEL &&
                          static_cast<uint32_t>(tracee_->regs().rip) == *entry + 1;
    if (!at_entry) {
      std::string why = path_ + ": the program stopped before its entry point";
      if (out.kind == Outcome::Kind::Ended) why = path_ + ": the program ended before its entry point";
      if (out.kind == Outcome::Kind::Break) why = path_ + ": interrupted while loading";
      const std::string said = term_.tail_text(3);
      if (!said.empty()) why += "; it wrote:\n" + said.substr(0, said.size() - 1);
      throw LoadError(why);
    }
    tracee_->set_eip(*entry);
  }
  irqs_ = 0;
  registers();
}

NativeBackend::NativeBackend(Tracee::Running running)
    : path_("process " + std::to_string(running.pid)), term_(false), attached_(true), look_(step_look_for_host()) {
  open_waits(-1);  // its terminal is its own
  tracee_ = std::make_unique<Tracee>(running);
  output_line_ = attached_output_line(running.pid);
  registers();
}

Registers NativeBackend::registers() {
  if (!tracee_->alive()) return last_regs_;
  const user_regs_struct& r = tracee_->regs();
  Registers out;
  out.eax = static_cast<uint32_t>(r.rax);
  out.ebx = static_cast<uint32_t>(r.rbx);
  out.ecx = static_cast<uint32_t>(r.rcx);
  out.edx = static_cast<uint32_t>(r.rdx);
  out.esi = static_cast<uint32_t>(r.rsi);
  out.edi = static_cast<uint32_t>(r.rdi);
  out.esp = static_cast<uint32_t>(r.rsp);
  out.ebp = static_cast<uint32_t>(r.rbp);
  out.eip = static_cast<uint32_t>(r.rip);
  out.eflags = static_cast<uint32_t>(r.eflags);
  last_regs_ = out;
  return out;
}

// The heap is the program break's: heap_base where it began, heap_cur the
// break (rounded up to its page: the kernel shows no finer), heap_top the
// next mapping above it, so that heap_top - heap_cur is the room to grow.
SystemInfo NativeBackend::system() {
  if (!sys_stale_ || !tracee_->alive()) return sys_;
  sys_stale_ = false;
  SystemInfo s;
  s.mode = kTargetNoVideo;
  {
    const std::vector<Region> regions = parse_maps(tracee_->proc_file("maps"));
    const std::optional<uint32_t> start_brk = parse_start_brk(tracee_->proc_file("stat"));
    const HeapFacts h = heap_facts(regions, start_brk.value_or(0), kTaskTop);
    s.heap_base = h.base;
    s.heap_cur = h.cur;
    s.heap_top = h.top;
  }
  sys_ = s;
  return s;
}

uint32_t NativeBackend::initial_data_address() {
  // The data window starts at the program's stack: its arguments and
  // environment are the first data it has.
  return registers().esp;
}

void NativeBackend::read_memory(uint32_t address, std::span<uint8_t> out) {
  if (!tracee_->alive()) {
    std::fill(out.begin(), out.end(), kUnreadable);
    return;
  }
  tracee_->read_filled(address, out, kUnreadable);
  keep_code(address, out);
}

// The windows of a stop come in one read; should any byte of them be
// unreadable, each is read on its own instead (page by page where that
// comes short).
void NativeBackend::read_windows(std::span<const MemoryWindow> windows) {
  constexpr size_t kMax = 8;
  Tracee::Piece pieces[kMax];
  const size_t n = std::min(windows.size(), kMax);
  for (size_t i = 0; i < n; ++i) pieces[i] = {windows[i].address, windows[i].out};
  if (windows.size() > kMax || !tracee_->alive() || !tracee_->read_all(std::span(pieces, n))) {
    for (const MemoryWindow& w : windows) read_memory(w.address, w.out);
    return;
  }
  for (const MemoryWindow& w : windows) keep_code(w.address, w.out);
}

// The first bytes at EIP tell the next step whether it is a system call.
void NativeBackend::keep_code(uint32_t address, std::span<const uint8_t> bytes) {
  if (bytes.size() >= sizeof code_at_eip_ && address == static_cast<uint32_t>(tracee_->regs().rip)) {
    std::memcpy(code_at_eip_, bytes.data(), sizeof code_at_eip_);
    code_eip_ = address;
    code_cached_ = true;
  }
}

bool NativeBackend::step_done(const Outcome& o) const {
  // ICEBP's own debug exception comes as TRAP_BRKPT, as a finished system
  // call does: after ICEBP it is the program's trap, reported and delivered.
  return o.kind == Outcome::Kind::Signal && o.sig == SIGTRAP && ends_step(o.info.si_code) && !stepped_icebp_;
}

uint32_t NativeBackend::report(const Outcome& o) {
  switch (o.kind) {
    case Outcome::Kind::Break: return kStopBreak;
    case Outcome::Kind::Exec: return kStopOrdinary;  // a new program: it stands at its first instruction
    case Outcome::Kind::Ended:
      ended_ = true;
      registers();
      end_result_ = signals_.ended(o.sig);
      facts_.words = end_text_;
      return end_result_;
    case Outcome::Kind::Signal: break;
  }
  const Registers r = registers();
  if (o.watch) {
    // The debug trap after the access, the debugger's own: not delivered.
    facts_.watch = o.watch;
    signals_.stopped(SIGTRAP, kVectorDebug, false);
    return kVectorDebug;
  }
  uint8_t at[16];
  uint8_t before[2];
  tracee_->read_filled(r.eip, at, kUnreadable);
  const bool have_before = tracee_->read(r.eip - 2, before);
  SignalFacts f;
  f.signo = o.sig;
  f.code = o.info.si_code;
  f.at_eip = at;
  if (have_before) f.before_eip = before;
  const uint32_t result = stop_for_signal(f);
  facts_.words = signal_stop_words(o.info, tracee_->pid(), fault_access(o.info, at, r));
  note_fault(o);
  // A job-control stop is not delivered: the target is held stopped already.
  signals_.stopped(o.sig, result, action_for_signal(o.sig) != SignalAction::Discard);
  return result;
}

uint32_t NativeBackend::step(RunControl& rc, bool& done) {
  const Outcome o = resume(Tracee::How::Step, signals_.take(), rc);
  done = step_done(o) && !o.watch;
  return done ? kStopOrdinary : report(o);
}

void NativeBackend::begin_request() {
  if (!ended_) facts_ = {};
}

uint32_t NativeBackend::trace(RunControl& rc) {
  begin_request();
  if (ended_) return end_result_;
  bool done;
  return step(rc, done);
}

uint32_t NativeBackend::run(RunControl& rc) {
  begin_request();
  if (ended_) return end_result_;
  if (!breaks_.empty()) return run_with_breakpoints(rc);
  return report(resume(Tracee::How::Continue, signals_.take(), rc));
}

}  // namespace native

std::unique_ptr<Backend> make_native_backend(const BackendOptions& options) { return std::make_unique<native::NativeBackend>(options); }

std::unique_ptr<Backend> attach_native_backend(int pid) {
  return std::make_unique<native::NativeBackend>(native::Tracee::Running{static_cast<pid_t>(pid)});
}

}  // namespace kmx
