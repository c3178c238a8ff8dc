// The board of the emulated PC: the target placed in memory, the devices
// wired to the processor's ports, and the interrupt lines and the waits
// between instructions. The parts are in cpu (processor and paging), pic
// (interrupt controller and timer), keyboard, vga, services and views.
#include "kormalix/backends/pc/pc_backend.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "kormalix/backends/pc/debug.h"
#include "kormalix/backends/pc/history.h"
#include "kormalix/backends/pc/machine.h"
#include "machine/block.h"

namespace kmx {
using namespace pc;

namespace {

std::string hex32(uint32_t v, const char* suffix = "h") {
  char b[12];
  std::snprintf(b, sizeof b, "%08X%s", v, suffix);
  return b;
}

Placement place(const BackendOptions& o) {
  Placement p;
  const std::vector<uint8_t> file = read_whole_file(o.target, kMaxImageSize + uint64_t{0x10000}, "image");
  p.image = parse_image(o.target, file);

  const uint32_t guard = static_cast<uint32_t>(page_ceil(p.image.high));
  p.stack_low = guard + kPage;
  p.stack_top = p.stack_low + kStackSize;
  if (o.data_file) {
    p.data = read_whole_file(*o.data_file, kRamEnd - p.stack_top - kPage, "data file");
    if (p.stack_top + page_ceil(p.data.size()) >= kRamEnd)
      throw LoadError(*o.data_file + ": data file too large for the target's memory (" + std::to_string(p.data.size()) + " bytes)");
    p.has_data = true;
    p.file_base = p.stack_top;
  }
  p.heap_base = static_cast<uint32_t>(page_ceil(uint64_t{p.stack_top} + p.data.size()));
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up

PcBackend::Machine::Machine(const BackendOptions& o) : Machine(place(o)) {}

PcBackend::Machine::Machine(Placement p) {
  const Image& img = p.image;
  file_base_ = p.file_base;
  heap_base_ = heap_cur_ = p.heap_base;
  heap_top_ = kRamEnd;

  cpu_.map_range(img.low, img.high - img.low, kPtePresent | kPteWritable);
  cpu_.map_range(p.stack_low, kStackSize, kPtePresent | kPteWritable);
  if (p.has_data) cpu_.map_range(file_base_, p.data.size(), kPtePresent | kPteWritable);
  cpu_.enable_paging();

  for (const Segment& s : img.segments)
    if (!s.bytes.empty()) cpu_.load(s.address, s.bytes.data(), s.bytes.size(), "load image");
  if (!p.data.empty()) cpu_.load(file_base_, p.data.data(), p.data.size(), "load data file");

  initial_data_ = p.has_data ? file_base_ : img.low;
  if (!p.has_data)
    for (const Segment& s : img.segments)
      if (s.writable) {
        initial_data_ = s.address;
        break;
      }

  cpu_.set(UC_X86_REG_EIP, img.entry);
  cpu_.set(UC_X86_REG_ESP, p.stack_top);
  cpu_.set(UC_X86_REG_ESI, file_base_);
  cpu_.set(UC_X86_REG_ECX, static_cast<uint32_t>(p.data.size()));
  cpu_.set(UC_X86_REG_EFLAGS, kInitialFlags);
  cpu_.start(*this);
}

// ---------------------------------------------------------------------------
// Ports

uint32_t PcBackend::Machine::in(uint32_t port, int size) {
  const uint32_t mask = size == 1 ? 0xFF : size == 2 ? 0xFFFF : 0xFFFFFFFF;
  switch (port) {
    case kPortPicCommand:
    case kPortPicData: return pic_.read(port);
    case kPortKeyboardData: return keyboard_.read_port60();
    case kPortKeyboardStatus: return keyboard_.read_port64(kKeyboardStatusIdle);
    default:
      if (const auto v = vga_.read(port)) return *v;
      return 0xFFFFFFFF & mask;  // nothing on the bus
  }
}

void PcBackend::Machine::out(uint32_t port, int size, uint32_t value) {
  for (int i = 0; i < size; ++i) {
    const uint32_t p = port + static_cast<uint32_t>(i);
    const uint8_t v = static_cast<uint8_t>(value >> (8 * i));
    switch (p) {
      case kPortPicCommand:
      case kPortPicData:
        if (pic_.write(p, v)) update_deliverable();
        break;
      case kPortPitCommand: timer_.command(v); break;
      case kPortPitChannel0:
        timer_.write_divisor(v, cpu_.instructions());
        cpu_.arm_block_hook();
        break;
      case kPortDebug: debug_port_.put(v); break;
      default: vga_.write(p, v); break;
    }
  }
}

// ---------------------------------------------------------------------------
// Interrupt lines and waiting

void PcBackend::Machine::key_arrived(Key k) {
  keyboard_.arrived(k, pic_);
  update_deliverable();
}

std::optional<uint32_t> PcBackend::Machine::service_lines(RunControl& rc, bool poll_user) {
  if (recorder_ == nullptr) return lines(rc, poll_user);
  // The recorder sees a tick, keys, a line delivered, and every few slices.
  recorder_->begin(*this);
  const uint64_t ticks = timer_.ticks;
  const uint32_t eip = cpu_.get(UC_X86_REG_EIP);
  in_lines_ = true;
  const bool sliced = cpu_.slice_pending();
  const auto s = lines(rc, poll_user, &keys_in_lines_);
  in_lines_ = false;
  if (sliced) ++slices_;
  if (timer_.ticks != ticks || std::exchange(keys_in_lines_, false) || cpu_.get(UC_X86_REG_EIP) != eip || slices_ >= kSlicesPerCheckpoint) {
    slices_ = 0;
    recorder_->done(*this);
  } else {
    recorder_->cancel(*this);
  }
  return s;
}

std::optional<uint32_t> PcBackend::Machine::lines(RunControl& rc, bool poll_user, bool* keys) {
  const bool ticked = timer_.catch_up(cpu_.instructions());
  if (ticked) {
    // A tick by instruction count: the schedule of sleeping starts anew.
    if (!scheduled_tick_) timer_.last_tick_ns = clock_.now();
    pic_.seen |= kLineTimer;
    // Without a handler of its own the BIOS serves the tick.
    if (pic_.handler[kVectorTimer] != 0) pic_.irr |= kLineTimer;
  }
  // The user is looked at on every tick and whenever a run's time slice
  // ended (a few milliseconds of real time), whatever the code runs.
  const bool sliced = cpu_.take_slice_end();
  const bool forced = cpu_.take_forced_stop();  // a replayed session's slice
  if (poll_user && (ticked || sliced || forced)) {
    const InputPlace place = ticked ? InputPlace::Tick : InputPlace::Slice;
    if (outside_break(rc, place)) return kStopBreak;
    if (take_user_keys(rc, place) && keys) *keys = true;
  }
  if (forced) check_forced_stop();
  if (ticked) update_deliverable();
  if (!pic_.deliverable || !(cpu_.get(UC_X86_REG_EFLAGS) & kFlagInterrupt)) return std::nullopt;
  if (const auto line = pic_.next_line()) {
    if (const auto s = cpu_.enter_handler(pic_.handler[kVectorTimer + *line])) return cpu_.fault(*s);
    pic_.accept(*line);
    if (*line == 1) keyboard_.delivered(pic_);
  }
  update_deliverable();
  return std::nullopt;
}

// The processor sleeps (HLT, or INT 16h waiting) until the next tick on the
// schedule of run time, or until the user's keys. A tick is due: true; the
// break key (or the end of the session): nullopt; keys typed or nothing
// yet: false, with keys_ telling which.
std::optional<bool> PcBackend::Machine::sleep_to_tick(RunControl& rc) {
  keys_ = false;
  if (replaying()) return replay_sleep(rc);
  const int64_t wait = timer_.due_ns() - clock_.now();
  if (wait > 0) {
    if (outside_break(rc, InputPlace::Sleep, static_cast<int>((wait + 999'999) / 1'000'000))) return std::nullopt;
    std::vector<Key> keys = rc.take_keys();
    const bool due = timer_.due_ns() <= clock_.now();
    recorded_sleep(keys, due);
    keys_ = give_keys(keys);
    if (!due) return false;
  }
  timer_.scheduled(clock_.now());
  return true;
}

// A tick that falls while the processor sleeps: the time goes to it.
std::optional<uint32_t> PcBackend::Machine::idle_tick(RunControl& rc) {
  if (recorder_) recorder_->begin(*this);  // before the time jumps
  cpu_.idle_until(timer_.next_tick);
  scheduled_tick_ = true;
  const auto s = service_lines(rc, false);
  scheduled_tick_ = false;
  return s;
}

// INT 16h is waiting for a key: the ticks fall on their schedule meanwhile,
// and their interrupts are delivered.
std::optional<uint32_t> PcBackend::Machine::wait_for_key(RunControl& rc) {
  const uint32_t eip = cpu_.get(UC_X86_REG_EIP);
  for (int round = 0; keyboard_.bios_keys.empty(); ++round) {
    if (round >= 1 && outside_wanted(rc, "INT 16h, at EIP " + hex32(eip))) return kStopBreak;
    const auto tick = sleep_to_tick(rc);
    if (!tick) return kStopBreak;
    if (!keyboard_.bios_keys.empty()) break;
    if (const auto s = *tick ? idle_tick(rc) : service_lines(rc, false)) return s;
    if (cpu_.get(UC_X86_REG_EIP) != eip) break;  // a handler was entered
  }
  return std::nullopt;
}

// HLT: the processor sleeps until the next interrupt. With IF clear nothing
// can wake it, and only the break key ends the wait. A break in the middle
// of the sleep leaves the processor asleep: the next run goes on sleeping
// to the same tick, so a program sees the same ticks however often it is
// stopped (a trace of a sleeping processor lets the time go to the tick).
std::optional<uint32_t> PcBackend::Machine::halt(bool stepping, RunControl& rc) {
  const uint32_t eip = cpu_.get(UC_X86_REG_EIP);
  const auto woken = [&] { return cpu_.get(UC_X86_REG_EIP) != eip || (cpu_.get(UC_X86_REG_EFLAGS) & kFlagInterrupt); };
  for (int round = 0;; ++round) {
    if (stepping) {
      take_user_keys(rc, InputPlace::Step);
      timer_.scheduled(clock_.now());
      return idle_tick(rc);
    }
    if (round >= 1 && !(cpu_.get(UC_X86_REG_EFLAGS) & kFlagInterrupt) && outside_wanted(rc, "HLT with interrupts off, at EIP " + hex32(eip))) {
      halted_ = true;
      return kStopBreak;
    }
    const auto tick = sleep_to_tick(rc);
    if (!tick) {
      halted_ = true;
      return kStopBreak;
    }
    if (const auto s = *tick ? idle_tick(rc) : service_lines(rc, false)) return s;
    // Woken by a handler, or by a line the BIOS serves itself.
    if (woken() && (*tick || keys_ || cpu_.get(UC_X86_REG_EIP) != eip)) return std::nullopt;
  }
}

uint32_t PcBackend::Machine::trace(RunControl& rc) {
  const RunClock::Running running(clock_);
  if (std::exchange(halted_, false) && !cpu_.ended()) {
    if (const auto s = halt(true, rc)) return *s;
    return kStopOrdinary;
  }
  return cpu_.trace(rc);
}

uint32_t PcBackend::Machine::run(std::optional<uint32_t> until, RunControl& rc) {
  const RunClock::Running running(clock_);
  if (std::exchange(halted_, false) && !cpu_.ended()) {
    if (const auto s = halt(false, rc)) return *s;
  }
  return cpu_.run(until, rc);
}

// ---------------------------------------------------------------------------

PcBackend::PcBackend(const BackendOptions& options)
    : options_(options), m_(std::make_unique<Machine>(options)), history_(std::make_unique<pc::History>(options.history)) {
  m_->cpu().set_magic_break(options.magic_break);
  if (options.catch_exceptions) caught_.set();
  if (history_->refusal().empty()) m_->record_inputs(history_.get());
  if (options.session) {
    options.session->count = [this] { return m_->instructions(); };
    m_->use_session(options.session);
  }
}
PcBackend::PcBackend(const BackendOptions& options, const pc::Clock& clock) : PcBackend(options) {
  clock_ = &clock;
  m_->use_clock(clock);
}
PcBackend::~PcBackend() {
  if (options_.session) options_.session->count = nullptr;
}
Registers PcBackend::registers() { return m_->registers(); }
SystemInfo PcBackend::system() { return m_->system(); }
uint16_t PcBackend::take_irqs() { return m_->take_irqs(); }
uint32_t PcBackend::initial_data_address() { return m_->initial_data_address(); }
void PcBackend::read_memory(uint32_t address, std::span<uint8_t> out) { m_->read_memory(address, out); }
uint32_t PcBackend::trace(RunControl& rc) { return recorded(true, std::nullopt, rc); }
uint32_t PcBackend::run_to(uint32_t address, RunControl& rc) { return recorded(false, address, rc); }
uint32_t PcBackend::run(RunControl& rc) { return recorded(false, std::nullopt, rc); }
void PcBackend::show(int view, MachineMemory& m) {
  if (!show_text_view(view, m)) m_->show(view, m);
}
bool PcBackend::ended() const { return m_->ended(); }
uint8_t PcBackend::exit_status() const { return m_->exit_status(); }
std::string PcBackend::end_description() const {
  return ended() ? "exited with status " + std::to_string(exit_status()) : std::string();
}
uint64_t PcBackend::instructions() const { return m_->instructions(); }
uint64_t PcBackend::ticks() const { return m_->ticks(); }

// A breakpoint, a watchpoint, a break and an ordinary stop the host words
// itself; an exception and the end are the machine's.
uint32_t PcBackend::stopped(uint32_t reason) {
  facts_ = {};
  Cpu& cpu = m_->cpu();
  if (triple_fault_) {
    facts_.words = kernel::fault_chain(chain_, true);
    return reason;
  }
  chain_.clear();
  if (reason == kVectorDebug) facts_.watch = m_->watch_hit();
  if (reason == kStopEnded) {
    facts_.words = end_description();
  } else if (reason == kVectorBreakpoint) {
    const uint32_t eip = cpu.get(UC_X86_REG_EIP);
    if (cpu.at_magic(eip) && !cpu.at_breakpoint(eip)) facts_.words = "magic breakpoint (xchg bx,bx) at " + hex32(eip, "");
  } else if (!facts_.watch) {
    facts_.words = exception_words(reason, static_cast<uint16_t>(cpu.get(UC_X86_REG_CS)), cpu.get(UC_X86_REG_EIP), cpu.cr2());
    if (const auto e = exception_event(reason)) {
      chain_.push_back(*e);
      if (e->error_code && !facts_.words.empty())
        facts_.words += ", error " + kernel::hex(*e->error_code, 4) + "h (" + kernel::error_code_words(e->vector, *e->error_code) + ")";
    }
    if (!refused_.empty() && !facts_.words.empty()) facts_.words += "; not delivered to the guest: " + refused_;
  }
  return reason;
}

// Watchpoints withhold bits of the machine's own page tables, which a
// kernel with its own CR3 does not use.
std::string PcBackend::set_watchpoints(std::vector<Watchpoint> w) {
  if (!w.empty() && m_->cpu().target_paging()) return "watchpoints need the machine's page tables; this kernel has loaded its own CR3";
  const bool any = !w.empty();
  std::string why = m_->set_watchpoints(std::move(w));
  if (why.empty()) history_->set_watching(any);
  return why;
}

std::string PcBackend::set_register(const std::string& name, uint32_t value) {
  const std::optional<int> id = shown_register(name);
  if (!id) return "no register " + name + " (eax ebx ecx edx esi edi esp ebp eip eflags)";
  m_->cpu().set(*id, value);
  return {};
}

std::string PcBackend::write_memory(uint32_t address, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  Cpu& cpu = m_->cpu();
  if (uint64_t{address} + bytes.size() > 0x1'0000'0000ull || !cpu.write_target(address, bytes.data(), bytes.size()))
    return "cannot write " + std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte at " : " bytes at ") + hex32(address, "");
  return {};  // the engine translates code written so again
}

std::vector<MachineRegister> PcBackend::machine_registers() { return m_->cpu().machine_registers(); }

std::string PcBackend::restart() {
  std::unique_ptr<Machine> fresh;
  try {
    fresh = std::make_unique<Machine>(options_);
  } catch (const std::exception& e) {
    return e.what();
  }
  if (clock_ != nullptr) fresh->use_clock(*clock_);
  fresh->cpu().set_magic_break(options_.magic_break);
  m_ = std::move(fresh);
  if (SessionLog* log = options_.session) {
    if (log->recording()) {
      log->record({SessionEvent::Kind::Restart, 0, InputPlace::Tick, {}, {}});
    } else if (log->replaying()) {
      const SessionEvent* e = log->next_input();
      if (e && e->kind == SessionEvent::Kind::Restart)
        log->take_input();
      else
        log->diverge("the replay restarted the target where the session had not");
    }
    m_->use_session(log);
  }
  chain_.clear();
  triple_fault_ = false;
  history_->clear();
  if (history_->refusal().empty()) m_->record_inputs(history_.get());
  // The image may have been built again.
  symbols_.reset();
  symbols_error_.reset();
  facts_ = {};
  return {};
}

}  // namespace kmx

// Unicorn 2.1.1 leaks a little of its own memory at every engine opened and
// closed (32 bytes from uc_open, and the code bitmaps of pages written after
// translation), which the leak checker of a sanitizer build would report at
// the exit of every program that ran a target on the PC. Only the engine's
// own allocations are left out of the check.
extern "C" const char* __lsan_default_suppressions() { return "leak:libunicorn.so\n"; }

namespace kmx {

}  // namespace kmx

// The host wraps the result in its std::unique_ptr<Backend> at once (see
// pc_backend.h); what goes wrong comes back as a message, never as an
// exception through the C boundary.
extern "C" __attribute__((visibility("default"))) kmx::Backend* kmx_pc_backend_create(const kmx::BackendOptions* options,
                                                                                     char* error, std::size_t size,
                                                                                     int* load_error) noexcept {
  const auto fail = [&](const char* what, bool load) -> kmx::Backend* {
    if (size > 0) std::snprintf(error, size, "%s", what);
    *load_error = load ? 1 : 0;
    return nullptr;
  };
  try {
    return std::make_unique<kmx::PcBackend>(*options).release();
  } catch (const kmx::LoadError& e) {
    return fail(e.what(), true);
  } catch (const std::exception& e) {
    return fail(e.what(), false);
  } catch (...) {
    return fail("the emulated PC cannot be made: unknown error", false);
  }
}
