// The core backend: a core file read as a target that has stopped for good.
//
// Choices a user meets:
// * The first screen is the thread the core is of (the one with the
//   signal, as gdb picks it); the signal is told in stop_facts() and, at
//   the end, as the target's end ("killed by SIGSEGV at 00000000 (read)").
// * Memory is what the core keeps; what the kernel left out (the read-only
//   text of the program and its libraries, under the default
//   coredump_filter) is read from the files the core's NT_FILE note names,
//   the program from the file given after the core when one is. Anything
//   else shows as FFh bytes.
// * Trace, go to and run do not move: they return the first screen's stop
//   reason (an ordinary stop: no message, the screen as it was), and
//   stop_facts() then says "a core file cannot run".
// * Symbols, lines and the backtrace come from libdwfl's reading of the
//   core (its modules by their build ids), as for a live program.
#include "kormalix/backends/core/core_backend.h"

#include <elf.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "kormalix/backends/common/constants.h"
#include "kormalix/backends/common/elf_check.h"
#include "kormalix/backends/common/memory_map.h"
#include "kormalix/backends/common/text_view.h"
#include "kormalix/backends/core/core_file.h"
#include "kormalix/backends/core/core_words.h"
#include "kormalix/machine_memory.h"
#include "kormalix/options.h"
#include "kormalix/symbols/symbols.h"
#include "machine/block.h"

namespace kmx::core {

namespace {

using namespace common;

constexpr char kCannotRun[] = "a core file cannot run";

class CoreBackend final : public Backend {
 public:
  CoreBackend(const std::string& core, const std::string& program) : file_(core, program), thread_(crashed_thread(file_.image())) {
    const std::string& p = file_.program();
    if (p.empty()) throw LoadError(core + " names no program file (no NT_FILE note): give the program after it, --core=CORE PROGRAM");
    if (program.empty() && access(p.c_str(), R_OK) != 0)
      throw LoadError(core + ": its program " + p + " cannot be read (" + std::strerror(errno) +
                      "): give it after the core, --core=CORE PROGRAM");
    check_program(p);
    regs_ = registers_of(file_.image().threads[thread_].status.regs);
    words_ = first_words();
  }

  Registers registers() override { return regs_; }
  SystemInfo system() override { return {}; }
  uint32_t initial_data_address() override { return regs_.esp; }
  void read_memory(uint32_t address, std::span<uint8_t> out) override { file_.read(address, out, kUnreadable); }

  uint32_t trace(RunControl&) override { return refuse_move(); }
  uint32_t run_to(uint32_t, RunControl&) override { return refuse_move(); }
  uint32_t run(RunControl&) override { return refuse_move(); }

  void show(int view, MachineMemory& m) override;
  uint32_t resolve(const std::string& where) override { return table().resolve(where); }
  std::string cannot_move() const override { return kCannotRun; }
  StopFacts stop_facts() override { return {std::nullopt, moved_ ? kCannotRun : words_}; }
  std::vector<MachineRegister> machine_registers() override { return machine_registers_of(file_.image().threads[thread_]); }
  std::string describe(uint32_t address) override;
  std::vector<std::string> symbol_names(const std::string& prefix, size_t max) override;
  std::optional<SourcePlace> source_place(uint32_t address) override;
  std::vector<CallFrame> backtrace(int max) override;
  // A core the kernel dumped: the program ended with its signal. One
  // taken of a process held stopped (gcore) tells of no end.
  std::string end_description() const override {
    return words_.empty() || taken_stopped() ? std::string() : "killed by " + words_ + " (core dumped)";
  }

 private:
  uint32_t refuse_move() {
    moved_ = true;
    return kStopOrdinary;
  }
  const Signal* signal() const;
  // The process was held stopped (state t or T) when the core was taken:
  // written by a debugger, not dumped by the kernel as it died.
  bool taken_stopped() const {
    const std::optional<Prpsinfo>& p = file_.image().process;
    return p && (p->state == 't' || p->state == 'T');
  }
  std::string first_words();
  std::vector<Region> regions() const;
  // The symbols, read when first needed; nothing when they cannot be had.
  const symbols::Table* symbols();
  const symbols::Table& table();

  CoreFile file_;
  size_t thread_;
  Registers regs_;
  std::string words_;
  bool moved_ = false;
  std::unique_ptr<symbols::Table> symbols_;
  std::string symbols_error_;
};

// The signal of the core's thread: NT_SIGINFO's (the kernel's, for the
// thread that dumped) else its NT_PRSTATUS's.
const Signal* CoreBackend::signal() const {
  const CoreImage& c = file_.image();
  if (c.signal && c.signal->signo != 0 && thread_ == 0) return &*c.signal;
  const Prstatus& st = c.threads[thread_].status;
  return st.cursig != 0 ? &st.info : nullptr;
}

std::string CoreBackend::first_words() {
  const Signal* s = signal();
  if (s == nullptr) return {};
  uint8_t code[16];
  std::optional<bool> write;
  if (file_.read(regs_.eip, code, kUnreadable)) write = fault_is_write(code, regs_, s->addr);
  const int32_t pid = file_.image().process ? file_.image().process->pid : file_.image().threads[0].status.pid;
  return signal_words(*s, pid, write);
}

std::vector<Region> CoreBackend::regions() const {
  const CoreImage& c = file_.image();
  const std::optional<uint32_t> vdso = aux_value(c.auxv, AT_SYSINFO_EHDR);
  const uint32_t stack = c.threads[0].status.regs[kEsp];  // the first thread's: the process's own stack
  std::vector<Region> out;
  for (const Segment& s : c.segments) {
    Region r;
    r.start = s.vaddr;
    r.end = s.vaddr + s.memsz;
    r.access = std::string(s.flags & PF_R ? "r" : "-") + (s.flags & PF_W ? "w" : "-") + (s.flags & PF_X ? "x" : "-") + "p";
    for (const FileMapping& f : c.files)
      if (f.start == s.vaddr) r.name = f.path;
    if (r.name.empty() && vdso && *vdso == s.vaddr) r.name = "[vdso]";
    if (r.name.empty() && stack >= r.start && stack - r.start < s.memsz) r.name = "[stack]";
    out.push_back(std::move(r));
  }
  return out;
}

const symbols::Table* CoreBackend::symbols() {
  if (!symbols_ && symbols_error_.empty()) {
    try {
      symbols_ = symbols::Table::for_core(file_.path(), file_.program());
    } catch (const LoadError& e) {
      symbols_error_ = e.what();
    }
  }
  return symbols_.get();
}

const symbols::Table& CoreBackend::table() {
  if (symbols() == nullptr) throw LoadError(symbols_error_);
  return *symbols_;
}

std::vector<std::string> CoreBackend::symbol_names(const std::string& prefix, size_t max) {
  const symbols::Table* t = symbols();
  return t != nullptr ? t->names(prefix, max) : std::vector<std::string>{};
}

std::string CoreBackend::describe(uint32_t address) {
  const symbols::Table* t = symbols();
  return t != nullptr ? t->describe(address) : std::string();
}

std::optional<SourcePlace> CoreBackend::source_place(uint32_t address) {
  const symbols::Table* t = symbols();
  if (t == nullptr) return std::nullopt;
  const std::optional<symbols::SourceLine> l = t->source(address);
  if (!l) return std::nullopt;
  return symbols::place_of(*l);
}

std::vector<CallFrame> CoreBackend::backtrace(int max) {
  const symbols::Table* t = symbols();
  if (t == nullptr) return {{regs_.eip, {}, std::nullopt}};
  const symbols::TargetState state{regs_, [this](uint32_t a) { return file_.read32(a); }};
  std::vector<CallFrame> out;
  for (const symbols::Frame& f : t->backtrace(state, max)) {
    CallFrame c{f.pc, f.where, std::nullopt};
    if (f.source) c.source = symbols::place_of(*f.source);
    out.push_back(std::move(c));
  }
  return out;
}

// View 2: the map under where the program was (its backtrace, the fault);
// views 0 and 1: what the core is of, for a core keeps no screen.
void CoreBackend::show(int view, MachineMemory& m) {
  const int rows = static_cast<int>(text_rows(m.video()));
  const CoreImage& c = file_.image();
  const int32_t pid = c.process ? c.process->pid : c.threads[0].status.pid;
  std::vector<Cell> cells;
  if (view == 2) {
    WhereFacts f;
    f.eip = regs_.eip;
    f.esp = regs_.esp;
    const Signal* s = signal();
    if (s != nullptr && (s->signo == SIGSEGV || s->signo == SIGBUS) && s->code > 0) f.fault = s->addr;
    for (const CallFrame& fr : backtrace(12))
      f.frames.push_back({fr.pc, fr.where, fr.source ? fr.source->file + ":" + std::to_string(fr.source->line) : std::string()});
    std::vector<std::string> head = {" Where the program was"};
    const std::vector<Region> map = regions();
    for (std::string& l : where_lines(f, map)) head.push_back(std::move(l));
    cells = map_view(map, rows, "Memory map of the core of process " + std::to_string(pid), regs_.eip, regs_.esp, head);
  } else {
    std::vector<std::string> lines = {" The core file " + file_.path()};
    // The kernel's psargs are the arguments with a blank after each.
    const std::string args = c.process ? c.process->psargs.substr(0, c.process->psargs.find_last_not_of(' ') + 1) : std::string();
    lines.push_back(" of process " + std::to_string(pid) + ", " + file_.program() + (args.empty() ? std::string() : " (" + args + ")"));
    lines.push_back(words_.empty()    ? " taken while it ran"
                    : taken_stopped() ? " taken while it was stopped by " + words_
                                      : " killed by " + words_);
    lines.push_back(" " + std::to_string(c.threads.size()) + (c.threads.size() == 1 ? " thread" : " threads") +
                    "; shown: " + std::to_string(c.threads[thread_].status.pid));
    lines.push_back(" A core keeps no screen: what the program wrote to its terminal is not in it.");
    cells = text_page(lines, rows);
  }
  show_cells(cells, m);
}

std::unique_ptr<Backend> make_core_backend(const BackendOptions& o) {
  if (o.args.size() > 1) throw LoadError("a core file takes one program, not " + std::to_string(o.args.size()));
  return std::make_unique<CoreBackend>(o.target, o.args.empty() ? std::string() : o.args.front());
}

}  // namespace

}  // namespace kmx::core

namespace kmx {

BackendEntry core_backend_entry() {
  return {kCoreMachine, "the state a core file of an i386 program keeps (--core=CORE [PROGRAM])", core::make_core_backend};
}

}  // namespace kmx
