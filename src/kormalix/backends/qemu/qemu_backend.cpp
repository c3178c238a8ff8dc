// The qemu machine.
//
// Choices a user meets:
// * QEMU runs with its processor held (-S), its gdb stub and its QMP
//   monitor on Unix sockets in a private folder, no display of its own,
//   no network, and 64 MiB unless the user's own arguments (after --)
//   give -m. It is killed with the session, and by the kernel should the
//   host die first.
// * A triple fault (or the guest's own shutdown) pauses the machine
//   (-action reboot=shutdown,shutdown=pause) rather than ending QEMU: the
//   stop is a double fault's (08h) with the chain of exceptions in words,
//   read from QEMU's interrupt log (-d int,cpu_reset) in the private
//   folder; the registers and the screen stay, and a later step or run
//   stays at that stop (QEMU cannot go on from there; a restart can).
// * HLT with interrupts off stops a run or a step with words of its own,
//   looked for through the monitor a few times a second while it runs.
// * The magic breakpoint (xchg bx,bx) of a Multiboot kernel's ELF code:
//   each place in its executable segments where the bytes are one gets a
//   breakpoint of the stub's (its code is not changed), and the stop there
//   is taken only where the bytes at EIP are still that instruction; it is
//   executed first, as Bochs does. Code that the kernel loads or unpacks
//   itself (a Linux bzImage, modules) is not looked at.
// * --catch=exceptions: see catch_exceptions().
// * The debug port (E9h, -debugcon) goes to a file in the private folder.
// * The first screen is the image's first 32-bit instruction, reached
//   with a hardware breakpoint (Z1) and a continue: the boot code before
//   it is 16-bit, which the disassembler does not show.
// * --boot=disk|floppy IMAGE boots a raw image with the BIOS (SeaBIOS),
//   as the first hard disk (IDE) or the first floppy drive. Nothing in
//   a raw image says where its 32-bit code begins, so --start=0xADDR is
//   required and is that first screen, reached the same way. Writes of
//   the guest go to the image, as in QEMU itself.
// * The views are pictures of the guest's display (QMP screendump) in the
//   debugger's hi-colour mode, so the snapshot key saves them. View 2 of a
//   guest in a VGA text mode is its text, read from B8000h, so that it can
//   be read cell for cell; the picture stays under it for the snapshot.
// * Keys typed while the guest runs go to its keyboard as scan codes; the
//   irq row shows the lines that the PIC held requested or in service.
// * --record=FILE and --replay=FILE: QEMU's own record and replay
//   (qemu_record.h). While it records, the machine goes forward only, and
//   nothing is changed in it by the debugger (registers, memory, a reset),
//   which the recording would not hold; in the replay the reverse keys go
//   back through QEMU's stub (bs, bc), the history beginning at the first
//   screen, and keys typed go nowhere (the recording's own are replayed).
//   At the recording's end QEMU stops for good (it cannot go on or back
//   from there), which the stop says.
#include "kormalix/backends/qemu/qemu_backend.h"

#include <elf.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "kormalix/backends/qemu/kernel_rules.h"
#include "kormalix/kernel/lines.h"
#include "kormalix/backends/qemu/qemu_record.h"
#include "kormalix/backends/qemu/qmp.h"
#include "kormalix/kernel/descriptors.h"
#include "kormalix/kernel/exceptions.h"
#include "kormalix/kernel/lint.h"
#include "kormalix/kernel/magic_break.h"
#include "kormalix/kernel/paging.h"
#include "kormalix/kernel/qemu_monitor.h"
#include "kormalix/backends/remote/remote_backend.h"
#include "kormalix/machine_memory.h"
#include "kormalix/video_bios.h"
#include "machine/block.h"

namespace kmx::qemu {

namespace {

// The stop reason of a machine that shut down (a triple fault): the
// double fault's, the last exception the processor could still deliver.
constexpr uint32_t kStopShutDown = 0x08;

// What a file that QEMU writes holds from `from` on, at most its last
// `most` bytes; empty when there is no such file.
std::string file_tail(const std::string& path, std::streamoff from, std::streamoff most) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  from = std::max(from, size - most);
  if (from >= size || from < 0) return {};
  in.seekg(from);
  std::string s(static_cast<size_t>(size - from), '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

uint32_t le32(std::span<const uint8_t> b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

class QemuBackend final : public remote::RemoteBackend {
 public:
  QemuBackend(remote::Link link, std::unique_ptr<Qmp> qmp, const ImageFacts& image, const std::string& name, std::string screen_file,
              CodeCandidates code, bool magic_on, RecordReplay rr, pid_t qemu)
      : RemoteBackend(std::move(link)), qmp_(std::move(qmp)), screen_file_(std::move(screen_file)),
        text_file_(beside("text.bin")), log_file_(beside("int.log")), debug_port_file_(beside("debugcon")), image_(image), name_(name),
        magic_(std::move(code.magic)), lidt_(std::move(code.lidt)), magic_on_(magic_on), rr_(std::move(rr)), qemu_(qemu) {
    if (const std::string why = first_stop(); !why.empty()) throw LoadError(why);
    if (rr_.mode == RecordReplay::Mode::Replay) {
      const std::optional<uint64_t> at = icount();
      if (!at) throw LoadError(rr_.file + ": QEMU's monitor does not tell where its replay stands (query-replay)");
      history_start_ = *at;
    }
    plant_breakpoints();
  }

  // A recording is ended through QEMU's monitor, so that QEMU writes its
  // log out whole, and waited for (a while at most) before the stub's
  // process is killed.
  ~QemuBackend() override {
    if (rr_.mode != RecordReplay::Mode::Record || ended()) return;
    UniqueFd exits(static_cast<int>(::syscall(SYS_pidfd_open, qemu_, 0)));
    try {
      // QEMU's log ends where it quits, which a replay cannot step onto
      // reliably (the end may come first): one instruction more is
      // recorded, so that the last stop of the session is in the replay.
      if (!shut_down_) {
        BreakSoon soon;
        RemoteBackend::trace(soon);
      }
      qmp_->command("quit");
    } catch (const std::exception&) {
      return;  // gone already
    }
    if (exits.get() < 0) return;
    pollfd p{exits.get(), POLLIN, 0};
    while (::poll(&p, 1, kQuitWait) < 0 && errno == EINTR) {
    }
  }

  // The machine reset (QMP system_reset: the processor, the devices and
  // the BIOS start again, which loads the kernel again) and the first
  // stop again. QEMU keeps the processor held through the reset. Under
  // -no-reboot a reset would end QEMU, so the reset's action is "reset"
  // until the first stop, then "shutdown" again (a triple fault still
  // ends it).
  std::string restart() override {
    if (ended()) return "QEMU has ended: the machine cannot be reset";
    if (const std::string why = unchangeable(); !why.empty()) return why;
    try {
      qmp_->command("set-action", "{\"reboot\":\"reset\"}");
      qmp_->command("system_reset");  // done by QEMU's main loop, later: the action stays until the first stop
      forget_the_target();
      shut_down_ = false;
      words_.clear();
      pass_next_ = false;
      const std::string why = first_stop();
      if (!ended()) qmp_->command("set-action", "{\"reboot\":\"shutdown\"}");
      plant_breakpoints();
      return why;
    } catch (const remote::ProtocolError& e) {
      return std::string("the machine cannot be reset: ") + e.what();
    }
  }

  // The registers of the stub's description; QEMU's of old described no
  // control registers, which its monitor tells ("info registers", one
  // request).
  std::vector<MachineRegister> machine_registers() override {
    std::vector<MachineRegister> out = RemoteBackend::machine_registers();
    if (ended() || std::any_of(out.begin(), out.end(), [](const MachineRegister& r) { return r.group == "control"; })) return out;
    try {
      const std::vector<MachineRegister> cr = remote::control_registers_from_monitor(qmp_->human("info registers"));
      out.insert(out.end(), cr.begin(), cr.end());
    } catch (const remote::ProtocolError&) {
    }
    return out;
  }

  // The irq row: the master PIC's requested and in-service lines at the
  // stop. "info pic" goes through the gdb stub's monitor command with the
  // stop's registers, in the same round trip (QMP's answer takes
  // milliseconds).
  uint16_t take_irqs() override { return ended() ? 0 : pic_lines_; }

  // A whole PC: its devices write memory by DMA, and the processor itself
  // sets accessed bits in descriptors and page tables, so nothing read at
  // one stop is trusted at the next.
  bool steps_keep_memory() const override { return false; }

  std::vector<std::string> stop_requests() override { return {remote::monitor_request("info pic")}; }

  void stop_replies(const std::vector<std::string>& replies) override {
    // "pic0: irr=01 imr=b8 isr=00 ..." (pic0 the master: lines 0-7)
    pic_lines_ = 0;
    const std::string& pic = replies.at(0);
    // The line of its own: "ioapic0:" comes first and holds "pic0:" too.
    const size_t at = pic.starts_with("pic0:") ? 0 : pic.find("\npic0:");
    if (at == std::string::npos) return;
    const std::string line = pic.substr(at, pic.find('\n', at + 1) - at);  // to the end when it is the last
    const auto field = [&](const char* key) -> uint16_t {
      const size_t k = line.find(key);
      return k == std::string::npos ? 0 : static_cast<uint16_t>(std::strtoul(line.c_str() + k + std::strlen(key), nullptr, 16) & 0xFF);
    };
    pic_lines_ = static_cast<uint16_t>(field("irr=") | field("isr="));
  }

  void stopped() override { qmp_->drain(); }

  // Kernel debugging: every request that moves the processor goes through
  // moved(), which keeps a machine that has shut down where it is (a
  // triple fault leaves QEMU paused, and its stub would wait for ever on a
  // continue), plants the catches' and the magic breakpoint's own
  // breakpoints with the user's, and tells their stops in words.
  uint32_t trace(RunControl& rc) override {
    return moved(rc, true, [&] { return RemoteBackend::trace(rc); });
  }
  uint32_t run(RunControl& rc) override {
    return moved(rc, false, [&] { return RemoteBackend::run(rc); });
  }
  uint32_t run_to(uint32_t address, RunControl& rc) override {
    return moved(rc, false, [&] { return RemoteBackend::run_to(address, rc); });
  }

  void set_breakpoints(std::vector<uint32_t> addresses) override {
    user_breaks_ = std::move(addresses);
    plant_breakpoints();
  }

  StopFacts stop_facts() override {
    StopFacts f = RemoteBackend::stop_facts();
    if (!words_.empty()) f.words = words_;
    return f;
  }

  // Exceptions are caught with a breakpoint on each caught vector's
  // handler, read from the guest's IDT before every run (a kernel loads
  // its IDT as it boots), and QEMU's interrupt log (-d int) says which
  // vector entered the handler, with its error code and CR2: exact, where
  // a breakpoint alone cannot tell an exception from an interrupt that
  // shares the handler, and stepping every instruction would be far too
  // slow.
  std::string catch_exceptions(std::vector<int> vectors) override {
    std::set<int> v;
    for (const int n : vectors) {
      if (n < 0 || n > 0xFF) return "no vector " + std::to_string(n) + ": vectors are 0 to 255";
      v.insert(n);
    }
    if (vectors.empty())
      for (int n = 0; n < 0x20; ++n) v.insert(n);
    caught_ = std::move(v);
    plant_breakpoints();
    return {};
  }

  std::vector<std::string> system_tables() override {
    const std::optional<Kernel> k = kernel_state();
    if (!k) return {"the processor's registers cannot be read from QEMU's monitor"};
    std::vector<std::string> out = kernel::system_table_lines(k->tables);
    const std::vector<std::string> walk = data_walk(*k);
    out.insert(out.end(), walk.begin(), walk.end());
    for (const kernel::Finding& f : kernel::lint(k->tables, k->lint)) out.push_back(f.message);
    return out;
  }

  std::vector<std::string> page_walk(uint32_t linear) override {
    const std::optional<kernel::MonitorRegisters> r = monitor_registers();
    if (!r) return {};
    return kernel::walk_lines(kernel::walk_page_tables(physical_reader(), r->control, linear));
  }

  // The stub's physical memory mode (Qqemu.PhyMemMode), for the data
  // window alone.
  std::string set_physical_memory(bool physical) override {
    if (ended()) return "QEMU has ended";
    physical_ = physical;
    return {};
  }

  // -debugcon to a file of the private folder: its last 64 KiB.
  std::string debug_port_text() override { return file_tail(debug_port_file_, 0, kDebugPortKept); }

  // Changes that QEMU's recording does not hold (nor can a replay take).
  std::string set_register(const std::string& name, uint32_t value) override {
    if (const std::string why = unchangeable(); !why.empty()) return why;
    return RemoteBackend::set_register(name, value);
  }
  std::string write_memory(uint32_t address, std::span<const uint8_t> bytes) override {
    if (const std::string why = unchangeable(); !why.empty()) return why;
    return RemoteBackend::write_memory(address, bytes);
  }

  std::string reverse_refusal() override {
    if (rr_.mode == RecordReplay::Mode::Record)
      return "recording to " + rr_.file + ": replay it with --replay=" + rr_.file + " to go backwards";
    if (rr_.mode == RecordReplay::Mode::Replay && shut_down_ && !ended()) return "QEMU's replay cannot go back from a machine that has shut down";
    return RemoteBackend::reverse_refusal();
  }
  // While QEMU goes back (it loads the snapshot and replays forward) its
  // monitor is left alone: a command then can leave QEMU 7.2's reverse
  // continue hanging for good, which a loaded machine (a slower replay,
  // more of the looks for a stuck processor) showed.
  uint32_t reverse_trace(RunControl& rc) override {
    words_.clear();
    const Flag going(replaying_back_);
    uint32_t r = RemoteBackend::reverse_trace(rc);
    return shut_down(r) ? r : from_history_start(r, rc);
  }
  // QEMU's reverse continue does not see a breakpoint hit one instruction
  // back from where it begins (nor two back from a breakpoint, which the
  // remote backend steps back off first), so those are looked at by steps
  // back first, and the machine is put back before it runs back.
  uint32_t reverse_run(RunControl& rc) override {
    words_.clear();
    const Flag going(replaying_back_);
    if (rr_.mode == RecordReplay::Mode::Replay && !ended()) {
      const int near = is_user_break(registers().eip) ? 2 : 1;
      int back = 0;
      for (; back < near; ++back) {
        uint32_t r = RemoteBackend::reverse_trace(rc);
        if (shut_down(r)) return r;
        if (r != kStopOrdinary || !RemoteBackend::stop_facts().words.empty()) return from_history_start(r, rc);
        if (is_user_break(registers().eip)) return from_history_start(kVectorBreakpoint, rc);
      }
      for (; back > 0; --back)
        if (uint32_t r = RemoteBackend::trace(rc); shut_down(r) || r != kStopOrdinary) return r;
    }
    uint32_t r = RemoteBackend::reverse_run(rc);
    return shut_down(r) ? r : from_history_start(r, rc);
  }

  void read_windows(std::span<const MemoryWindow> windows) override {
    for (const MemoryWindow& w : windows) {
      if (w.which == MemoryWindow::Which::Data) data_address_ = w.address;
      if (w.which == MemoryWindow::Which::Data && physical_) {
        read_physical(w.address, w.out);
      } else {
        RemoteBackend::read_windows(std::span(&w, 1));
      }
    }
  }

 protected:
  // A processor in a HLT with interrupts off, asked of the monitor (QMP
  // answers while the guest runs) a few times a second.
  std::string stuck() override {
    if (replaying_back_) return {};  // QEMU's monitor is not asked while it goes back (see reverse_trace)
    const auto now = std::chrono::steady_clock::now();
    if (now - last_look_ < kStuckLook) return {};
    last_look_ = now;
    keep_the_log_small();
    const std::optional<kernel::MonitorRegisters> r = monitor_registers();
    return r ? stuck_words(*r) : std::string();
  }

 private:
  static constexpr std::streamoff kDebugPortKept = 64 * 1024;
  static constexpr size_t kPortLines = 6;  // the debug port's lines on the machine's page
  static constexpr std::streamoff kLogRead = 1024 * 1024;  // the log's tail that the last chain is looked for in
  static constexpr std::streamoff kLogKept = 16 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kStuckLook{100};
  static constexpr int kQuitWait = 5000;  // ms for QEMU to write out its recording and end
  // The user of the recording's last step, which nobody can break: it
  // breaks it after a while (a HLT with interrupts off never ends).
  class BreakSoon final : public RunControl {
   public:
    bool poll(int timeout_ms, int) override {
      const auto now = std::chrono::steady_clock::now();
      if (now >= end_) return true;
      const auto wait = std::min<std::chrono::steady_clock::duration>(end_ - now, std::chrono::milliseconds(timeout_ms));
      struct timespec ts {
        0, static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count())
      };
      while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
      return false;
    }
    std::vector<Key> take_keys() override { return {}; }

   private:
    std::chrono::steady_clock::time_point end_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  };
  static constexpr int kBackToStartTries = 8;  // continues to the history's start (a breakpoint may stop one)

  // Why the debugger may not change the machine now, or empty.
  std::string unchangeable() const {
    if (rr_.mode == RecordReplay::Mode::Record) return "recording: a change of the machine would not be in the recording";
    if (rr_.mode == RecordReplay::Mode::Replay) return "a replay of " + rr_.file + " cannot be changed";
    return {};
  }

  // Where QEMU's replay stands, in instructions since the recording began.
  std::optional<uint64_t> icount() {
    try {
      return json_number(qmp_->command("query-replay"), "icount");
    } catch (const remote::ProtocolError&) {
      return std::nullopt;
    }
  }

  // The history of a replay begins at the first screen (QEMU's own goes
  // back to the machine's power-on, in the BIOS's 16-bit code before it).
  // A request backwards that went before it is brought forward to it (a
  // replay break there and a continue), and a stop there says so.
  uint32_t from_history_start(uint32_t r, RunControl& rc) {
    if (rr_.mode != RecordReplay::Mode::Replay || ended()) return r;
    std::optional<uint64_t> at = icount();
    for (int n = 0; at && *at < history_start_ && n < kBackToStartTries && !ended(); ++n) {
      try {
        qmp_->command("replay-break", "{\"icount\":" + std::to_string(history_start_) + "}");
      } catch (const remote::ProtocolError& e) {
        words_ = e.what();
        return kStopOrdinary;
      }
      if (uint32_t forward = RemoteBackend::run(rc); shut_down(forward)) return forward;
      at = icount();
    }
    if (!at || *at > history_start_) return r;
    words_ = kHistoryStart;
    return kStopOrdinary;
  }

  // Whether the stop of reason `r` left the machine shut down (or QEMU
  // ended), `r` then the stop's as moved() would have told it.
  bool shut_down(uint32_t& r) {
    r = after_stop(look_for_shutdown(r));
    return ended() || shut_down_;
  }

  std::string beside(const char* file) const { return std::filesystem::path(screen_file_).replace_filename(file).string(); }

  std::optional<kernel::MonitorRegisters> monitor_registers() {
    if (ended()) return std::nullopt;
    try {
      return kernel::parse_info_registers(qmp_->human("info registers"));
    } catch (const remote::ProtocolError&) {
      return std::nullopt;
    }
  }

  // Linear memory through the stub (what it cannot read comes as FFh);
  // physical memory through its physical memory mode.
  kernel::MemoryReader linear_reader() {
    return [this](uint64_t address, std::span<uint8_t> out) {
      if (address + out.size() > 0x100000000ull) return false;
      read_memory(static_cast<uint32_t>(address), out);
      return true;
    };
  }
  kernel::MemoryReader physical_reader() {
    return [this](uint64_t address, std::span<uint8_t> out) {
      return address + out.size() <= 0x100000000ull && read_physical(static_cast<uint32_t>(address), out);
    };
  }

  struct Kernel {
    kernel::MonitorRegisters regs;
    kernel::SystemTables tables;
    kernel::LintState lint;
  };
  std::optional<Kernel> kernel_state() {
    const std::optional<kernel::MonitorRegisters> r = monitor_registers();
    if (!r) return std::nullopt;
    Kernel k{*r, kernel::read_system_tables(linear_reader(), r->tables), {r->control, r->cs, r->ss, {}}};
    k.lint.fired = last_chain_.events;
    return k;
  }

  // The interrupt log from `from` on (its last kLogRead bytes).
  // The page walk of the data window's address.
  std::vector<std::string> data_walk(const Kernel& k) {
    return kernel::walk_lines(kernel::walk_page_tables(physical_reader(), k.regs.control, data_address_));
  }

  // The interrupt log since the request began (its last kLogRead bytes).
  std::string log_since() const { return file_tail(log_file_, log_from_, kLogRead); }
  // A kernel that takes interrupts fills the log quickly (QEMU logs each
  // with the processor's state: a Linux kernel's timer alone writes some
  // hundred kilobytes a second), so past kLogKept it is started again:
  // removed, and reopened by QEMU (the monitor's `logfile`). Looked at
  // before every request and while the guest runs.
  void keep_the_log_small() {
    if (log_size() <= kLogKept || ended()) return;
    std::error_code ec;
    std::filesystem::remove(log_file_, ec);
    try {
      qmp_->human("logfile " + log_file_);
    } catch (const remote::ProtocolError&) {
    }
    log_from_ = 0;
  }
  std::streamoff log_size() const {
    std::error_code ec;
    const auto n = std::filesystem::file_size(log_file_, ec);
    return ec ? 0 : static_cast<std::streamoff>(n);
  }

  // The user's breakpoints, the magic breakpoint's candidates and the
  // caught vectors' handlers, in one set for the remote backend.
  void plant_breakpoints() {
    std::vector<uint32_t> all = user_breaks_;
    if (magic_on_) all.insert(all.end(), magic_.begin(), magic_.end());
    handlers_.clear();
    if (!caught_.empty()) all.insert(all.end(), lidt_.begin(), lidt_.end());
    if (!caught_.empty() && !ended()) {
      if (const std::optional<Kernel> k = kernel_state()) {
        for (const int v : caught_) {
          if (static_cast<size_t>(v) >= k->tables.idt.size()) continue;
          const kernel::Descriptor& g = k->tables.idt[static_cast<size_t>(v)];
          const bool handler_gate = g.kind == kernel::DescriptorKind::InterruptGate32 || g.kind == kernel::DescriptorKind::TrapGate32 ||
                                    g.kind == kernel::DescriptorKind::InterruptGate16 || g.kind == kernel::DescriptorKind::TrapGate16;
          if (!g.present || !handler_gate) continue;
          const std::optional<kernel::Descriptor> code = k->tables.lookup(g.target_selector);
          if (!code || !code->present || code->kind != kernel::DescriptorKind::Code) continue;
          const uint32_t at = code->base + g.offset;
          handlers_[at].insert(v);
          all.push_back(at);
        }
      }
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    RemoteBackend::set_breakpoints(std::move(all));
  }

  bool is_user_break(uint32_t eip) const { return std::find(user_breaks_.begin(), user_breaks_.end(), eip) != user_breaks_.end(); }

  uint32_t moved(RunControl& rc, bool stepping, const std::function<uint32_t()>& go) {
    if (shut_down_ && !ended()) return kStopShutDown;  // the words stay
    words_.clear();
    keep_the_log_small();
    log_from_ = log_size();
    if (!caught_.empty() && !stepping) plant_breakpoints();
    if (std::exchange(pass_next_, false) && !stepping) {
      // The caught exception is delivered now: a step into its handler.
      const uint32_t r = look_for_shutdown(RemoteBackend::trace(rc));
      if (ended() || shut_down_ || r != kStopOrdinary) return after_stop(r);
    }
    const uint32_t before = registers().eip;
    for (;;) {
      const uint32_t r = look_for_shutdown(go());
      if (ended() || shut_down_) return after_stop(r);
      const uint32_t eip = registers().eip;
      if (!stepping && r == kVectorBreakpoint && !is_user_break(eip)) {
        if (const std::optional<uint32_t> m = magic_stop(rc, eip)) return *m;
        if (const std::optional<uint32_t> c = caught(eip, std::nullopt)) return *c;
        if (std::optional<uint32_t> l = new_idt(rc, eip)) {
          if (*l != kStopOrdinary) return after_stop(*l);
          continue;
        }
        if (std::binary_search(magic_.begin(), magic_.end(), eip) || handlers_.contains(eip)) continue;  // none of ours after all
      }
      if (stepping && handlers_.contains(eip) && !caught_.empty())
        if (const std::optional<uint32_t> c = caught(eip, before)) return *c;
      return after_stop(r);
    }
  }

  // Whether a stop of reason `r` left the machine shut down ("VM status:
  // paused (shutdown)": a triple fault, or the guest's own shutdown, under
  // -action shutdown=pause; QEMU's stub reports it as a SIGQUIT). Asked
  // only after a stop that no step, breakpoint, watchpoint or break makes,
  // so that F7 pays nothing for it.
  uint32_t look_for_shutdown(uint32_t r) {
    if (ended() || r == kStopOrdinary || r == kStopBreak || r == kVectorBreakpoint || r == kVectorDebug) return r;
    try {
      shut_down_ = qmp_->human("info status").find("(shutdown)") != std::string::npos;
    } catch (const remote::ProtocolError&) {
    }
    return r;
  }

  // A stop that left the machine shut down: the chain of exceptions that
  // led to it, from the interrupt log. The views keep the guest's screen.
  uint32_t after_stop(uint32_t r) {
    if (!shut_down_ || ended()) return r;
    last_chain_ = kernel::chain_from_qemu_log(log_since());
    words_ = last_chain_.events.empty() ? "the machine shut down (a triple fault, or the guest's own shutdown)"
                                        : kernel::fault_chain(last_chain_.events, last_chain_.triple_fault);
    if (!last_chain_.triple_fault && !last_chain_.events.empty()) words_ += " -> shutdown";
    // A replay shuts the machine down where its recording ended.
    if (rr_.mode == RecordReplay::Mode::Replay && !last_chain_.triple_fault)
      words_ = "the end of the recording (QEMU's replay cannot go on or back from it)";
    return kStopShutDown;
  }

  // A LIDT at EIP while exceptions are caught: it is executed and the new
  // IDT's handlers planted, and the run goes on (kStopOrdinary); another
  // stop on the way is the request's.
  std::optional<uint32_t> new_idt(RunControl& rc, uint32_t eip) {
    if (caught_.empty() || !std::binary_search(lidt_.begin(), lidt_.end(), eip)) return std::nullopt;
    uint8_t code[8];
    read_memory(eip, code);
    if (!is_lidt(code)) return std::nullopt;
    const uint32_t r = RemoteBackend::trace(rc);
    if (r == kStopOrdinary && !ended()) plant_breakpoints();
    return r;
  }

  // The magic breakpoint at EIP: it is executed, as Bochs does, so the
  // stop is after it (reason 3, as after an INT3).
  std::optional<uint32_t> magic_stop(RunControl& rc, uint32_t eip) {
    if (!magic_on_ || !std::binary_search(magic_.begin(), magic_.end(), eip)) return std::nullopt;
    uint8_t code[4];
    read_memory(eip, code);
    const size_t n = kernel::magic_break_length(code);
    if (n == 0) return std::nullopt;  // the code changed since it was loaded
    const uint32_t r = RemoteBackend::trace(rc);
    if (r != kStopOrdinary) return r;
    words_ = std::string("magic breakpoint: ") + (n == 3 ? "xchg bx,bx" : "xchg ebx,ebx") + " at " + kernel::hex(eip, 8) + "h";
    return kVectorBreakpoint;
  }

  // A stop at a caught vector's handler that the log says an exception of
  // that vector made (raised at `raised_at`, for a step): the registers put
  // back to the instruction that raised it where the frame allows, the
  // event in words. The next request lets the exception through.
  std::optional<uint32_t> caught(uint32_t eip, std::optional<uint32_t> raised_at) {
    const auto h = handlers_.find(eip);
    if (h == handlers_.end()) return std::nullopt;
    const kernel::LoggedChain chain = kernel::chain_from_qemu_log(log_since());
    if (chain.events.empty()) return std::nullopt;
    const kernel::ExceptionEvent& e = chain.events.back();
    if (!h->second.contains(e.vector) || (raised_at && e.eip != *raised_at)) return std::nullopt;
    last_chain_ = chain;
    words_ = kernel::event_words(e);
    const std::optional<kernel::MonitorRegisters> r = monitor_registers();
    uint8_t frame[16];
    const Registers now = registers();
    read_memory(now.esp, frame);
    const std::optional<Undone> u = r ? undo_delivery(e, r->cs, now.esp, frame) : std::nullopt;
    if (u && set_register("eip", u->eip).empty() && set_register("eflags", u->eflags).empty() && set_register("esp", u->esp).empty()) {
      pass_next_ = true;
    } else {
      words_ += " (stopped in its handler: raised in another ring)";
    }
    return e.vector < kVectorExceptionsEnd ? e.vector : kStopBreak;
  }

  SystemInfo system() override {
    SystemInfo s = RemoteBackend::system();
    s.mode = kTargetHiColour;  // the guest's display as a picture
    return s;
  }

  // View 0: the guest's display as QEMU shows it, scaled to 320 x 200.
  // View 1: its centre at twice the size. View 2: the whole display at the
  // largest whole scale that fits (reduced by the smallest whole factor
  // when it is larger), centred; a guest in a text mode gets its text on
  // top of that picture.
  //
  // The debugger takes one video mode for all three views, and it is the
  // hi-colour mode here, so that views 0 and 1 are pictures and the
  // snapshot key saves them. For the text of view 2 the host switches its
  // card to the text mode after drawing the picture (show_text_cells): the
  // displays show the guest's characters and colours crisp, while the
  // video memory and the CRTC still hold the picture that a snapshot saves.
  // The debugger's mode set after the view puts everything back.
  void show(int view, MachineMemory& m) override {
    if (m.video().mode != kModeVesa110h) {
      show_text(m);
      return;
    }
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    if (!ended() && screendump(w, h, rgb)) {
      if (view == 1 && text_mode(w, h)) {
        show_kernel_page(m);
        return;
      }
      auto vram = m.vram();
      const uint32_t stride = std::max<uint32_t>(line_distance(m.video()), 640);
      int num = 1, den = 1;  // view 2's scale: num / den
      if (view == 2) {
        if (w <= 320 && h <= 200) {
          num = std::max(1, std::min(320 / w, 200 / h));
        } else {
          den = std::max((w + 319) / 320, (h + 199) / 200);
        }
      }
      const int off_x = (320 - w * num / den) / 2, off_y = (200 - h * num / den) / 2;
      for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 320; ++x) {
          int sx, sy;
          bool inside = true;
          if (view == 1) {
            sx = w / 4 + x * w / 640;
            sy = h / 4 + y * h / 400;
          } else if (view == 2) {
            sx = (x - off_x) * den / num;
            sy = (y - off_y) * den / num;
            inside = x >= off_x && y >= off_y && sx < w && sy < h;
          } else {
            sx = x * w / 320;
            sy = y * h / 200;
          }
          uint16_t px = 0;
          if (inside) {
            const uint8_t* c = &rgb[(static_cast<size_t>(sy) * w + sx) * 3];
            px = static_cast<uint16_t>((c[0] >> 3) << 10 | (c[1] >> 3) << 5 | (c[2] >> 3));
          }
          const size_t to = static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 2;
          if (to + 1 < vram.size()) {
            vram[to] = static_cast<uint8_t>(px);
            vram[to + 1] = static_cast<uint8_t>(px >> 8);
          }
        }
      if (view == 2 && text_mode(w, h)) {
        show_text_cells(m);
        show_text(m);
      }
    }
  }

  // View 1 of a guest in a text mode: the machine's own page, as text in
  // 50 rows (the centre of a text screen at twice the size tells nothing
  // that view 2's cells do not): the last stop's words, the debug port's
  // last lines, the chain of exceptions explained (or the linter's
  // findings), the page walk of the data window's address, then GDTR/IDTR/LDTR/TR and the
  // tables, as far as the rows go.
  void show_kernel_page(MachineMemory& m) {
    std::vector<std::string> lines;
    if (const std::string words = stop_facts().words; !words.empty()) lines.push_back("Stop: " + words);
    const std::string port = debug_port_text();
    if (!port.empty()) {
      lines.emplace_back("Debug port (E9h):");
      std::vector<std::string> said(1);
      for (const char c : port) {
        if (c == '\n') {
          said.emplace_back();
        } else {
          said.back() += c >= 0x20 && c < 0x7F ? c : '.';
        }
      }
      if (said.back().empty()) said.pop_back();
      for (size_t i = said.size() > kPortLines ? said.size() - kPortLines : 0; i < said.size(); ++i) lines.push_back("  " + said[i]);
    }
    const std::optional<Kernel> k = kernel_state();
    if (k && !last_chain_.events.empty()) {
      const std::vector<std::string> e = kernel::explain_faults(last_chain_.events, last_chain_.triple_fault, k->tables, k->lint);
      lines.insert(lines.end(), e.begin() + 1, e.end());  // the chain itself is the stop's words
    } else if (k) {
      for (const kernel::Finding& f : kernel::lint(k->tables, k->lint)) lines.push_back(f.message);
    }
    if (k) {
      const std::vector<std::string> walk = data_walk(*k);
      lines.insert(lines.end(), walk.begin(), walk.end());
      const std::vector<std::string> t = kernel::system_table_lines(k->tables);
      lines.insert(lines.end(), t.begin(), t.end());
    } else {
      lines.emplace_back("the processor's registers cannot be read from QEMU's monitor");
    }
    lines = kernel::wrap_lines(lines, kTextCols);
    show_text_cells(m);
    video_bios(m, Int10Regs{kInt10RomFont8x8}, {});  // 50 rows, as the debugger's own screen
    const unsigned rows = text_rows(m.video());
    for (unsigned y = 0; y < rows; ++y) {
      const std::string& line = y < lines.size() ? lines[y] : std::string();
      for (unsigned x = 0; x < kTextCols; ++x) m.set_text(x, y, x < line.size() ? static_cast<uint8_t>(line[x]) : ' ', 0x07);
    }
  }

 private:
  // Whether the guest's display is in an 80-column text mode: QEMU draws
  // the VGA text modes with 9-dot characters, so their screendump is 720
  // x 400, a width that no standard VGA mode and no mode of the BIOS's VBE
  // list has. So the guest's own register settings decide, with or without
  // a BIOS (the BIOS data area says nothing of a kernel that programs the
  // card itself). The 40-column modes (360 x 400) stay pictures, as 360 x
  // 400 is also a well-known tweaked 256-colour mode; so do text modes of
  // 8-dot characters (640 x 400), a size that pictures have too.
  static bool text_mode(int w, int h) { return w == 720 && h == 400; }

  // The guest's text screen (80 x 25 from B8000h) in the host's rows. The
  // cells are read from physical memory (QMP pmemsave), where the card
  // shows them: a guest with paging need not map B8000h at that address.
  void show_text(MachineMemory& m) {
    const unsigned rows = text_rows(m.video());
    uint8_t text[80 * 25 * 2] = {};
    read_text_memory(text);
    for (unsigned y = 0; y < rows; ++y)
      for (unsigned x = 0; x < kTextCols; ++x) {
        const bool in = y < 25 && x < 80;
        m.set_text(x, y, in ? text[(y * 80 + x) * 2] : ' ', in ? text[(y * 80 + x) * 2 + 1] : 0x07);
      }
  }

  // The cells from the CRT controller's start address, where the card
  // shows them (Linux's console scrolls by it): the whole 32 KiB window.
  void read_text_memory(std::span<uint8_t> out) {
    if (ended()) return;  // the cells stay blank
    std::vector<uint8_t> window(kTextWindowBytes);
    qmp_->command("pmemsave", "{\"val\":" + std::to_string(kTextBase) + ",\"size\":" + std::to_string(window.size()) +
                                  ",\"filename\":" + json_quote(text_file_) + "}");
    std::ifstream in(text_file_, std::ios::binary);
    in.read(reinterpret_cast<char*>(window.data()), static_cast<std::streamsize>(window.size()));
    if (in.gcount() != static_cast<std::streamsize>(window.size()))
      throw remote::ProtocolError("QEMU's pmemsave of the text screen came back short");
    text_from_window(window, crtc_start(), out);
  }

  // The CRT controller's start address in bytes, read with the monitor's
  // port commands while the guest is stopped: the controller's index
  // register is put back as the guest left it. At 3D4h, or 3B4h when the
  // miscellaneous output register (3CCh) selects the monochrome ports.
  // 0 when the monitor does not answer so.
  uint32_t crtc_start() {
    const auto in = [&](const std::string& port) { return port_byte(qmp_->human("i /b " + port)); };
    const std::optional<uint8_t> misc = in("0x3cc");
    if (!misc) return 0;
    const std::string index = (*misc & 1) != 0 ? "0x3d4" : "0x3b4", data = (*misc & 1) != 0 ? "0x3d5" : "0x3b5";
    const std::optional<uint8_t> was = in(index);
    if (!was) return 0;
    qmp_->human("o /b " + index + " 0x0c");
    const std::optional<uint8_t> high = in(data);
    qmp_->human("o /b " + index + " 0x0d");
    const std::optional<uint8_t> low = in(data);
    qmp_->human("o /b " + index + " " + std::to_string(*was));
    if (!high || !low) return 0;
    return (static_cast<uint32_t>(*high) << 8 | *low) * 2;
  }

  // QEMU's picture of the display, as a PPM file in the private folder.
  bool screendump(int& w, int& h, std::vector<uint8_t>& rgb) {
    qmp_->command("screendump", "{\"filename\":" + json_quote(screen_file_) + "}");
    std::ifstream in(screen_file_, std::ios::binary);
    std::string magic;
    int maxval = 0;
    if (!(in >> magic >> w >> h >> maxval) || magic != "P6" || maxval != 255 || w <= 0 || h <= 0 || w > 4096 || h > 4096)
      throw remote::ProtocolError("QEMU's screendump is not a picture this host reads");
    in.get();
    rgb.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    return in.gcount() == static_cast<std::streamsize>(rgb.size());
  }

 protected:
  void forward_keys(RunControl& rc) override {
    if (rr_.mode == RecordReplay::Mode::Replay) {
      (void)rc.take_keys();  // the recording's own keys are replayed
      return;
    }
    for (const Key k : rc.take_keys())
      if (const std::string events = key_events(k); !events.empty()) qmp_->command("input-send-event", "{\"events\":" + events + "}");
  }

  std::unique_ptr<Qmp> qmp_;
  std::string screen_file_;
  uint16_t pic_lines_ = 0;  // as of the last stop
  std::string text_file_;  // the text screen's bytes from pmemsave, beside the screendump
  std::string log_file_;         // QEMU's interrupt log (-d int,cpu_reset -D)
  std::string debug_port_file_;  // the debug port's bytes (-debugcon file:)
  ImageFacts image_;
  std::string name_;
  std::vector<uint32_t> magic_;  // the magic breakpoint's candidates in the image's code, in order
  std::vector<uint32_t> lidt_;   // LIDT's, in order: planted while exceptions are caught
  bool magic_on_ = true;
  std::vector<uint32_t> user_breaks_;
  std::set<int> caught_;                         // the vectors caught
  std::map<uint32_t, std::set<int>> handlers_;   // the caught vectors' handlers as last read
  bool pass_next_ = false;   // the last stop caught an exception, which the next request delivers
  bool shut_down_ = false;   // QEMU paused with the machine shut down (a triple fault)
  std::string words_;        // the last stop in words, where the machine tells more
  kernel::LoggedChain last_chain_;  // the last chain of exceptions told
  bool physical_ = false;    // the data window reads physical memory
  uint32_t data_address_ = 0;
  std::chrono::steady_clock::time_point last_look_{};
  std::streamoff log_from_ = 0;  // where the interrupt log stood when the request began
  RecordReplay rr_;
  pid_t qemu_ = 0;                // QEMU's process, waited for at the end of a recording
  uint64_t history_start_ = 0;    // a replay's instruction count at the first screen
  bool replaying_back_ = false;   // a request backwards is being served
  // True for the lifetime of one.
  class Flag {
   public:
    explicit Flag(bool& flag) : flag_(flag) { flag_ = true; }
    ~Flag() { flag_ = false; }
    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;

   private:
    bool& flag_;
  };

 private:
  // Runs to the image's first 32-bit instruction; empty when it got there.
  std::string first_stop() {
    if (run_to_first(image_.entry)) return {};
    char b[16];
    std::snprintf(b, sizeof b, "%08X", image_.entry);
    return name_ + (image_.kind == ImageFacts::Kind::Boot ? ": the machine did not reach the start address " : ": the machine did not reach the image's entry point ") + b;
  }
};

}  // namespace

ImageFacts inspect_image(std::span<const uint8_t> head, const std::string& name) {
  // Multiboot 1: the magic, 4-aligned in the first 8 KiB, with a checksum.
  for (size_t at = 0; at + 12 <= std::min<size_t>(head.size(), 8192); at += 4) {
    if (le32(head, at) != 0x1BADB002u) continue;
    const uint32_t flags = le32(head, at + 4);
    if (uint32_t(0x1BADB002u + flags + le32(head, at + 8)) != 0) continue;
    if ((flags & 0x10000) != 0) {
      if (at + 32 > head.size()) throw LoadError(name + ": the Multiboot header is cut short");
      return {ImageFacts::Kind::Multiboot, le32(head, at + 28)};
    }
    Elf32_Ehdr eh;
    if (head.size() < sizeof eh || std::memcmp(head.data(), ELFMAG, SELFMAG) != 0)
      throw LoadError(name + ": a Multiboot header without load addresses in a file that is not ELF");
    std::memcpy(&eh, head.data(), sizeof eh);
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_machine != EM_386)
      throw LoadError(name + ": a Multiboot kernel must be a 32-bit i386 ELF file (QEMU loads no other)");
    return {ImageFacts::Kind::Multiboot, eh.e_entry};
  }
  // The Linux boot protocol: "HdrS" at 202h, code32_start at 214h.
  if (head.size() >= 0x218 && std::memcmp(head.data() + 0x202, "HdrS", 4) == 0) {
    const uint32_t code32 = le32(head, 0x214);
    return {ImageFacts::Kind::LinuxBoot, code32 != 0 ? code32 : 0x100000u};
  }
  throw LoadError(name + ": neither a Multiboot kernel nor a Linux boot-protocol image");
}

namespace {

// --start with --boot: a hexadecimal address.
uint32_t boot_start(const std::optional<std::string>& start) {
  const std::string why = "--boot needs --start=0xADDRESS, the first 32-bit instruction to stop at";
  if (!start) throw LoadError(why);
  const std::string& s = *start;
  const bool is_hex = s.size() > 2 && s.size() <= 10 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
                      s.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
  if (!is_hex) throw LoadError(why + ", not '" + s + "' (a booted image has no symbols)");
  return static_cast<uint32_t>(std::stoul(s.substr(2), nullptr, 16));
}

}  // namespace

std::unique_ptr<Backend> make_qemu_backend(const BackendOptions& o) {
  if (o.target.empty()) throw LoadError("--machine=qemu needs an image");
  // The start address is checked before the image is opened, so a bad --start is told first.
  const uint32_t start = o.boot ? boot_start(o.start) : 0;
  std::ifstream in(o.target, std::ios::binary);
  if (!in) throw LoadError(o.target + ": cannot open it: " + std::strerror(errno));
  std::vector<uint8_t> head(64 * 1024);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  if (o.boot && head.size() < 512) throw LoadError(o.target + ": a boot image holds at least one 512-byte sector");
  const ImageFacts image = o.boot ? ImageFacts{ImageFacts::Kind::Boot, start} : inspect_image(head, o.target);
  if (remote::find_program("qemu-system-i386").empty())
    throw LoadError("qemu-system-i386 is not installed (Debian's package qemu-system-x86)");
  const RecordReplay rr = record_replay(o.record, o.replay);
  if (rr.mode != RecordReplay::Mode::Off && o.boot)
    throw LoadError(std::string(rr.mode == RecordReplay::Mode::Record ? "--record" : "--replay") +
                    " with --boot: a booted image's writes would not be replayed, and its raw drive takes no snapshot");
  prepare_files(rr);

  remote::Link link;
  link.dir = std::make_unique<remote::PrivateDir>();
  link.term = std::make_unique<common::Terminal>(false);
  const std::string gdb = (link.dir->path() / "gdb.sock").string();
  const std::string qmp = (link.dir->path() / "qmp.sock").string();
  std::vector<std::string> argv = {"qemu-system-i386", "-S", "-gdb", "unix:" + gdb + ",server=on,wait=off", "-qmp",
                                   "unix:" + qmp + ",server=on,wait=off", "-display", "none", "-nic", "none"};
  std::vector<std::string> extra = o.args;
  if (!extra.empty() && extra.front() == "--") extra.erase(extra.begin());
  if (std::find(extra.begin(), extra.end(), "-m") == extra.end()) argv.insert(argv.end(), {"-m", "64"});
  if (o.boot) {
    const std::string file = qemu_option_value(o.target);
    argv.insert(argv.end(), {"-drive", "file=" + file + ",format=raw,index=0,if=" + (*o.boot == "floppy" ? "floppy" : "ide")});
    argv.insert(argv.end(), {"-boot", *o.boot == "floppy" ? "a" : "c"});
  } else {
    argv.insert(argv.end(), {"-kernel", o.target});
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  // A triple fault pauses the machine rather than ending QEMU, its
  // registers and screen still there; the interrupt log tells the chain
  // of exceptions that led to it, and the debug port goes to a file.
  argv.insert(argv.end(), {"-action", "reboot=shutdown,shutdown=pause", "-d", "int,cpu_reset", "-D", (link.dir->path() / "int.log").string(),
                           "-debugcon", "file:" + (link.dir->path() / "debugcon").string()});
  const std::vector<std::string> recording = qemu_arguments(rr);
  argv.insert(argv.end(), recording.begin(), recording.end());
  const std::string log = (link.dir->path() / "qemu.log").string();
  try {
    link.stub = std::make_unique<remote::StubProcess>(argv, "", log, false);
  } catch (const std::runtime_error& e) {
    throw LoadError(std::string(e.what()) + " (Debian's package qemu-system-x86)");
  }
  const auto said = [&] {
    std::ifstream l(log);
    std::string s((std::istreambuf_iterator<char>(l)), std::istreambuf_iterator<char>());
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s.empty() ? std::string() : "; it said: " + s.substr(0, 300);
  };
  std::unique_ptr<Qmp> monitor;
  try {
    link.client = std::make_unique<remote::RspClient>(remote::connect_when_ready(gdb, *link.stub));
    // QEMU's stub offers no QStartNoAckMode but takes our next packet as
    // the acknowledgement of its last reply: a stop's requests go together.
    link.client->set_pipelined(true);
    monitor = std::make_unique<Qmp>(remote::connect_when_ready(qmp, *link.stub));
  } catch (const LoadError& e) {
    throw LoadError(std::string("qemu-system-i386: ") + e.what() + said());
  } catch (const remote::ProtocolError& e) {
    throw LoadError(std::string("qemu-system-i386: ") + e.what() + said());
  }
  if (!o.boot) link.program = o.target;
  link.x87_physical = true;  // a Multiboot kernel's symbols, when it is an ELF file
  const std::string screen = (link.dir->path() / "screen.ppm").string();
  // The magic breakpoint's candidates: a Multiboot kernel's ELF code, read whole.
  std::vector<uint8_t> file;
  if (!o.boot && image.kind == ImageFacts::Kind::Multiboot) {
    std::ifstream whole(o.target, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(whole), std::istreambuf_iterator<char>());
  }
  const pid_t qemu = link.stub->pid();
  auto b = std::make_unique<QemuBackend>(std::move(link), std::move(monitor), image, o.target, screen, code_candidates(file), o.magic_break,
                                         rr, qemu);
  if (o.catch_exceptions) b->catch_exceptions({});
  return b;
}

}  // namespace kmx::qemu
