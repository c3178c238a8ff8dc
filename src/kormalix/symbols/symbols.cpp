#include "kormalix/symbols/symbols.h"

#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

namespace kmx::symbols {

namespace {

// Null selects libdwfl's default search path. The callback tables hold this pointer's address, so
// it has to outlive the sessions.
char* debuginfo_path = nullptr;

// Debug information is looked for beside the files and in /usr/lib/debug,
// as gdb does (libdw also asks a debuginfod server when DEBUGINFOD_URLS
// says so).
const Dwfl_Callbacks kProcessCallbacks = {
    dwfl_linux_proc_find_elf,
    dwfl_standard_find_debuginfo,
    nullptr,
    &debuginfo_path,
};
const Dwfl_Callbacks kImageCallbacks = {
    dwfl_build_id_find_elf,
    dwfl_standard_find_debuginfo,
    dwfl_offline_section_address,
    &debuginfo_path,
};

// libdw asks a debuginfod server for missing debug information when
// DEBUGINFOD_URLS names one: a wait on the network that no key could end.
// The host's lookups stay on this machine (the target's environment was
// made before, and keeps the variable).
Dwfl* begin(const Dwfl_Callbacks* callbacks) {
  if (std::getenv("DEBUGINFOD_URLS") != nullptr && unsetenv("DEBUGINFOD_URLS") != 0) return nullptr;
  return dwfl_begin(callbacks);
}

struct DwflClose {
  void operator()(Dwfl* d) const { dwfl_end(d); }
};

std::string base_name(const char* path) {
  if (path == nullptr) return {};
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Compares device and inode, so a relative path or a symbolic link to the program still matches
// the name libdwfl reports. A file that cannot be examined matches nothing.
bool same_file(const char* a, const std::string& b) {
  struct stat sa, sb;
  return a != nullptr && stat(a, &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Looks for .symtab alone: stripping removes it but leaves .dynsym, so a stripped program can
// still have some symbols.
bool has_symtab(Elf* elf) {
  Elf_Scn* scn = nullptr;
  while ((scn = elf_nextscn(elf, scn)) != nullptr) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) != nullptr && sh.sh_type == SHT_SYMTAB) return true;
  }
  return false;
}

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// A number as the user wrote it: 0x for hexadecimal, else decimal.
std::optional<uint32_t> number(const std::string& s, bool hex_only) {
  const bool is_hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex_only && !is_hex) return std::nullopt;
  const std::string digits = is_hex ? s.substr(2) : s;
  // At most 8 hexadecimal or 10 decimal digits, which keeps strtoull far from overflow. 4294967296
  // has 10 digits and passes here, then fails the range check below.
  if (digits.empty() || digits.size() > 8 + (is_hex ? 0 : 2)) return std::nullopt;
  // strtoull itself would accept leading blanks and a sign, so "-1" has to be refused before it.
  for (const char c : digits)
    if (!(is_hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c)))) return std::nullopt;
  errno = 0;
  const unsigned long long v = std::strtoull(digits.c_str(), nullptr, is_hex ? 16 : 10);
  if (errno != 0 || v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

struct Table::Impl {
  // What the modules are read from beyond their files (a core file's
  // Elf): it outlives the dwfl, declared before it.
  std::shared_ptr<void> source;
  std::unique_ptr<Dwfl, DwflClose> dwfl;
  std::string program;  // as the user named it
  Dwfl_Module* main = nullptr;
  bool stripped = false;  // the program has no .symtab
  bool dynamic = false;   // more modules than the program
  // Every defined function and object, the program's first: name -> address.
  std::map<std::string, uint32_t> by_name;

  // The unwinder's view of the target during one backtrace.
  const TargetState* state = nullptr;
  // A libdwfl session takes a process state only once, so later backtraces reuse the first
  // attachment.
  bool attached = false;

  void collect();
  bool attach();
};

namespace {

// Presents the target as a single thread numbered 1, the number backtrace() asks for. The first
// call hands on the Impl, which initial_registers receives as its argument; the second call finds
// it set and returns 0 to end the list.
pid_t next_thread(Dwfl*, void* arg, void** thread_arg) {
  if (*thread_arg != nullptr) return 0;
  *thread_arg = arg;
  return 1;
}

bool memory_read(Dwfl*, Dwarf_Addr addr, Dwarf_Word* result, void* arg) {
  const auto* impl = static_cast<const Table::Impl*>(arg);
  // 0xFFFFFFFC is the last address where a whole 32-bit word fits. Without a state no backtrace is
  // running, so there is nothing to read from.
  if (impl->state == nullptr || addr > 0xFFFFFFFCull) return false;
  const std::optional<uint32_t> v = impl->state->read32(static_cast<uint32_t>(addr));
  if (!v) return false;
  *result = *v;
  return true;
}

bool initial_registers(Dwfl_Thread* thread, void* arg) {
  const auto* impl = static_cast<const Table::Impl*>(arg);
  if (impl->state == nullptr) return false;
  const Registers& r = impl->state->regs;
  // The DWARF numbers of i386: EAX ECX EDX EBX ESP EBP ESI EDI EIP.
  const Dwarf_Word regs[9] = {r.eax, r.ecx, r.edx, r.ebx, r.esp, r.ebp, r.esi, r.edi, r.eip};
  if (!dwfl_thread_state_registers(thread, 0, 9, regs)) return false;
  dwfl_thread_state_register_pc(thread, r.eip);
  return true;
}

const Dwfl_Thread_Callbacks kThreadCallbacks = {next_thread, nullptr, memory_read, initial_registers, nullptr, nullptr};

}  // namespace

Table::Table(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Table::~Table() = default;

void Table::Impl::collect() {
  struct Ctx {
    Impl* self;
    // Gathers the modules first; the symbol work then runs in plain loops outside the libdwfl
    // callback.
    std::vector<Dwfl_Module*> modules;
  } ctx{this, {}};
  dwfl_getmodules(
      dwfl.get(),
      [](Dwfl_Module* m, void**, const char*, Dwarf_Addr, void* arg) -> int {
        static_cast<Ctx*>(arg)->modules.push_back(m);
        return DWARF_CB_OK;
      },
      &ctx, 0);
  // The program first, then the libraries in address order.
  std::vector<std::pair<Dwarf_Addr, Dwfl_Module*>> order;
  for (Dwfl_Module* m : ctx.modules) {
    Dwarf_Addr bias;
    Elf* elf = dwfl_module_getelf(m, &bias);
    Dwarf_Addr start = 0;
    const char* mainfile = nullptr;
    dwfl_module_info(m, nullptr, &start, nullptr, nullptr, nullptr, &mainfile, nullptr);
    if (main == nullptr && same_file(mainfile, program)) {
      main = m;
      stripped = elf == nullptr || !has_symtab(elf);
      // Together with the start + 1 below, this gives the program sort key 0 and a library at
      // least 1, so even a module starting at address 0 sorts after the program.
      start = 0;
    }
    order.emplace_back(m == main ? 0 : start + 1, m);
  }
  // No module is the named file, so the first one reported stands in. The stripped flag then stays
  // false.
  if (main == nullptr && !order.empty()) main = order.front().second;
  dynamic = ctx.modules.size() > 1;
  std::sort(order.begin(), order.end());
  for (const auto& [at, m] : order) {
    const int n = dwfl_module_getsymtab(m);
    // Entry 0 of an ELF symbol table is the reserved null symbol. A failed table read gives n =
    // -1, and the loop does not run.
    for (int i = 1; i < n; ++i) {
      GElf_Sym sym;
      GElf_Addr addr;
      GElf_Word shndx;
      Elf* elf;
      Dwarf_Addr bias;
      const char* name = dwfl_module_getsym_info(m, i, &sym, &addr, &shndx, &elf, &bias);
      // Undefined entries are imports. Kept, a program's import of a function could take the name
      // before the library that defines it is reached.
      if (name == nullptr || *name == '\0' || shndx == SHN_UNDEF) continue;
      const int type = GELF_ST_TYPE(sym.st_info);
      // Untyped symbols are kept because labels in assembly code often carry no type; section,
      // file and thread-local symbols drop out.
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_GNU_IFUNC && type != STT_NOTYPE) continue;
      if (addr > 0xFFFFFFFFull) continue;
      by_name.emplace(name, static_cast<uint32_t>(addr));  // the first module's wins
    }
  }
}

bool Table::Impl::attach() {
  // libdwfl keeps the Impl pointer for its callbacks. It stays valid when the owning unique_ptr
  // moves into the Table, because the Impl itself does not move. A failed attach leaves the flag
  // false, so the next backtrace tries again.
  if (!attached) attached = dwfl_attach_state(dwfl.get(), nullptr, 1, &kThreadCallbacks, this);
  return attached;
}

std::unique_ptr<Table> Table::for_process(pid_t pid, const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->program = path;
  impl->dwfl.reset(begin(&kProcessCallbacks));
  if (!impl->dwfl) throw LoadError(path + ": cannot read its symbols: " + dwfl_errmsg(-1));
  dwfl_report_begin(impl->dwfl.get());
  // A mapping that cannot be read (a library gone since) is only left out.
  dwfl_linux_proc_report(impl->dwfl.get(), pid);
  // Ends the report begun above; collect() must come after it, when the module list is settled.
  dwfl_report_end(impl->dwfl.get(), nullptr, nullptr);
  impl->collect();
  return std::unique_ptr<Table>(new Table(std::move(impl)));
}

std::unique_ptr<Table> Table::for_image(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->program = path;
  impl->dwfl.reset(begin(&kImageCallbacks));
  if (!impl->dwfl) throw LoadError(path + ": cannot read its symbols: " + dwfl_errmsg(-1));
  dwfl_report_begin(impl->dwfl.get());
  // The descriptor -1 makes libdwfl open the path itself. The module is named by the file's base
  // name, which describe_from shows for addresses without a symbol.
  if (dwfl_report_offline(impl->dwfl.get(), base_name(path.c_str()).c_str(), path.c_str(), -1) == nullptr)
    throw LoadError(path + ": cannot read its symbols: " + dwfl_errmsg(-1));
  dwfl_report_end(impl->dwfl.get(), nullptr, nullptr);
  impl->collect();
  return std::unique_ptr<Table>(new Table(std::move(impl)));
}

std::vector<std::string> Table::names(const std::string& prefix, size_t max) const {
  std::vector<std::string> out;
  for (auto it = impl_->by_name.lower_bound(prefix); it != impl_->by_name.end() && out.size() < max && it->first.starts_with(prefix); ++it)
    out.push_back(it->first);
  return out;
}

uint32_t Table::resolve(const std::string& where) const {
  const Impl& t = *impl_;
  if (where.empty()) throw LoadError("an empty place to start or break at");
  // Only the 0x form counts as an address here; a bare "1234" goes on and is looked up as a
  // symbol.
  if (const auto a = number(where, true)) return *a;

  // FILE:LINE
  if (const size_t colon = where.rfind(':'); colon != std::string::npos && colon > 0) {
    const std::string file = where.substr(0, colon);
    const std::optional<uint32_t> line = number(where.substr(colon + 1), false);
    // Lines count from 1, and libdwfl takes the line as an int, hence the upper bound.
    if (!line || *line == 0 || *line > 0x7FFFFFFF) throw LoadError("bad line number in " + where);
    bool any_lines = false;
    std::optional<uint32_t> best;
    {
      // Any module's lines count, the program's as much as a library's.
      struct Ctx {
        std::vector<Dwfl_Module*> all;
      } ctx;
      dwfl_getmodules(
          t.dwfl.get(),
          [](Dwfl_Module* mod, void**, const char*, Dwarf_Addr, void* arg) -> int {
            static_cast<Ctx*>(arg)->all.push_back(mod);
            return DWARF_CB_OK;
          },
          &ctx, 0);
      for (Dwfl_Module* mod : ctx.all) {
        Dwarf_Addr bias;
        if (dwfl_module_getdwarf(mod, &bias) == nullptr) continue;
        // Tells the two failures apart at the end: no module with debug information, or none with
        // code for this line.
        any_lines = true;
        Dwfl_Line** lines = nullptr;
        size_t n = 0;
        if (dwfl_module_getsrc_file(mod, file.c_str(), static_cast<int>(*line), 0, &lines, &n) != 0 || lines == nullptr) continue;
        for (size_t i = 0; i < n; ++i) {
          Dwarf_Addr a;
          int lineno;
          if (dwfl_lineinfo(lines[i], &a, &lineno, nullptr, nullptr, nullptr) == nullptr || a > 0xFFFFFFFFull) continue;
          // libdwfl may offer the nearest line that has code; only the exact one is accepted.
          if (lineno != static_cast<int>(*line)) continue;
          // One line can have several pieces of code, and the lowest address wins.
          if (!best || a < *best) best = static_cast<uint32_t>(a);
        }
        // libdwfl allocates the array and the caller owns it, so it is freed before the return
        // below. The first module with a match ends the search.
        std::free(lines);
        if (best) return *best;
      }
    }
    if (!any_lines) throw LoadError(t.program + " has no line information (built without -g?), so " + where + " cannot be found");
    throw LoadError("no code for " + where + " in " + t.program);
  }

  // SYMBOL or SYMBOL+OFFSET
  std::string name = where;
  uint32_t offset = 0;
  // "main+0x10" and "main+16" both mean 16 bytes past main. With main at 0x8049000 the result is
  // 0x8049010.
  if (const size_t plus = where.find('+'); plus != std::string::npos) {
    name = where.substr(0, plus);
    const std::optional<uint32_t> off = number(where.substr(plus + 1), false);
    if (!off || name.empty()) throw LoadError("bad offset in " + where + " (SYMBOL+0xOFFSET)");
    offset = *off;
  }
  const auto it = t.by_name.find(name);
  if (it == t.by_name.end()) {
    std::string why = "no symbol " + name + " in " + t.program;
    if (t.stripped)
      why += " (stripped?)";
    else if (t.dynamic)
      why += " or its libraries";
    throw LoadError(why);
  }
  return it->second + offset;
}

std::string Table::describe(uint32_t address) const { return describe_from(address, 0); }

// The name of `address`, shown `delta` bytes further on.
std::string Table::describe_from(uint32_t address, uint32_t delta) const {
  Dwfl_Module* m = dwfl_addrmodule(impl_->dwfl.get(), address);
  if (m == nullptr) return {};
  GElf_Off off = 0;
  GElf_Sym sym;
  const char* name = dwfl_module_addrinfo(m, address, &off, &sym, nullptr, nullptr, nullptr);
  // For a call that returns to 0x8049020 in a function at 0x8049000, the lookup uses 0x804901f and
  // finds offset 0x1f; a delta of 1 shows +0x20. Looking up the return address itself could name
  // the next function when the call is the last instruction.
  off += delta;
  if (name != nullptr && *name != '\0') return off == 0 ? std::string(name) : std::string(name) + "+" + hex(static_cast<uint32_t>(off));
  Dwarf_Addr start = 0;
  const char* mod_name = dwfl_module_info(m, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
  // No symbol covers the address, so it is shown as an offset from the module's start.
  return base_name(mod_name) + "+" + hex(static_cast<uint32_t>(address + delta - start));
}

std::optional<SourceLine> Table::source(uint32_t address) const {
  Dwfl_Module* m = dwfl_addrmodule(impl_->dwfl.get(), address);
  if (m == nullptr) return std::nullopt;
  Dwfl_Line* l = dwfl_module_getsrc(m, address);
  if (l == nullptr) return std::nullopt;
  int lineno = 0;
  const char* file = dwfl_lineinfo(l, nullptr, &lineno, nullptr, nullptr, nullptr);
  if (file == nullptr || lineno <= 0) return std::nullopt;
  return SourceLine{base_name(file), lineno, file};
}

namespace {

// One frame as the unwinder found it.
struct RawFrame {
  uint32_t pc = 0;
  std::optional<uint32_t> esp;  // the stack pointer of the frame, where the unwinder knows it
  bool activation = false;      // pc is the instruction's own address, not a return address
};

// The signal trampolines that a handler returns to: the kernel's in the
// vDSO (which the kernel uses when no restorer is given, as glibc on i386
// does) and glibc's own restorers.
enum class Trampoline { None, Plain, Rt };
Trampoline trampoline(const char* name) {
  if (name == nullptr) return Trampoline::None;
  const std::string n = name;
  if (n == "__kernel_sigreturn" || n == "__restore") return Trampoline::Plain;
  if (n == "__kernel_rt_sigreturn" || n == "__restore_rt") return Trampoline::Rt;
  return Trampoline::None;
}

// The registers that the signal frame saved, the handler's return popped
// off it (ESP at the frame's `sig` word): struct sigcontext right after it
// for a plain frame, the ucontext that its `puc` word points at (its
// mcontext 20 bytes in) for an RT frame.
std::optional<Registers> signal_frame_registers(const TargetState& t, Trampoline kind, uint32_t esp) {
  std::optional<uint32_t> context = esp + 4;
  if (kind == Trampoline::Rt) {
    const std::optional<uint32_t> uc = t.read32(esp + 8);
    context = uc ? std::optional<uint32_t>(*uc + 20) : std::nullopt;
  }
  if (!context) return std::nullopt;
  // struct sigcontext (i386): gs fs es ds, then edi esi ebp esp ebx edx ecx
  // eax trapno err eip cs eflags.
  const auto word = [&](uint32_t off) { return t.read32(*context + off); };
  const auto edi = word(16), esi = word(20), ebp = word(24), sp = word(28), ebx = word(32), edx = word(36), ecx = word(40),
             eax = word(44), eip = word(56), eflags = word(64);
  if (!edi || !esi || !ebp || !sp || !ebx || !edx || !ecx || !eax || !eip || !eflags) return std::nullopt;
  return Registers{*eax, *ebx, *ecx, *edx, *esi, *edi, *sp, *ebp, *eip, *eflags};
}

}  // namespace

std::vector<Frame> Table::backtrace(const TargetState& state, int max) const {
  Impl& t = *impl_;
  // Frames through the call frame information (up the chain of EBP where
  // none is found for the first frame), from the registers `from`.
  const auto unwind = [&](const TargetState& from, int most) {
    std::vector<RawFrame> raw;
    t.state = &from;
    if (t.attach()) {
      struct Ctx {
        std::vector<RawFrame>* raw;
        int max;
      } ctx{&raw, most};
      dwfl_getthread_frames(
          t.dwfl.get(), 1,
          [](Dwfl_Frame* f, void* arg) -> int {
            auto* c = static_cast<Ctx*>(arg);
            Dwarf_Addr pc;
            bool activation = false;
            if (!dwfl_frame_pc(f, &pc, &activation) || pc > 0xFFFFFFFFull) return DWARF_CB_ABORT;
            RawFrame r{static_cast<uint32_t>(pc), std::nullopt, activation};
            Dwarf_Word esp;
            if (dwfl_frame_reg(f, 4, &esp) == 0 && esp <= 0xFFFFFFFFull) r.esp = static_cast<uint32_t>(esp);
            c->raw->push_back(r);
            return static_cast<int>(c->raw->size()) >= c->max ? DWARF_CB_ABORT : DWARF_CB_OK;
          },
          &ctx);
    }
    t.state = nullptr;
    if (raw.size() < 2) {
      // Up the chain of saved EBPs: each frame's EBP points at its caller's,
      // with the return address above it.
      raw = {RawFrame{from.regs.eip, from.regs.esp, true}};
      uint32_t ebp = from.regs.ebp;
      while (static_cast<int>(raw.size()) < most && ebp != 0 && ebp >= from.regs.esp) {
        const std::optional<uint32_t> next = from.read32(ebp);
        const std::optional<uint32_t> ret = ebp <= 0xFFFFFFFBu ? from.read32(ebp + 4) : std::nullopt;
        if (!next || !ret || *ret == 0) break;
        raw.push_back(RawFrame{*ret, std::nullopt, false});
        if (*next <= ebp) break;
        ebp = *next;
      }
    }
    return raw;
  };

  // A signal trampoline's frame ends what the unwinder gives (it does not
  // always know the trampoline's frame): the frames go on from the
  // registers that the signal frame saved, the interrupted instruction
  // first.
  std::vector<RawFrame> raw;
  std::vector<bool> trampolines;
  TargetState from = state;
  bool restarted = true;
  while (restarted && static_cast<int>(raw.size()) < max) {
    restarted = false;
    std::vector<RawFrame> part = unwind(from, max - static_cast<int>(raw.size()));
    if (!raw.empty() && !part.empty()) part[0].activation = true;
    for (const RawFrame& f : part) {
      raw.push_back(f);
      Dwfl_Module* m = dwfl_addrmodule(t.dwfl.get(), f.pc);
      GElf_Off off = 0;
      GElf_Sym sym;
      const char* name = m != nullptr ? dwfl_module_addrinfo(m, f.pc, &off, &sym, nullptr, nullptr, nullptr) : nullptr;
      const Trampoline kind = off == 0 ? trampoline(name) : Trampoline::None;
      trampolines.push_back(kind != Trampoline::None);
      if (kind == Trampoline::None || !f.esp || static_cast<int>(raw.size()) >= max) continue;
      if (const std::optional<Registers> saved = signal_frame_registers(from, kind, *f.esp)) {
        from = TargetState{*saved, state.read32};
        restarted = true;
        break;
      }
    }
  }

  std::vector<Frame> frames;
  for (size_t i = 0; i < raw.size(); ++i) {
    Frame f;
    f.pc = raw[i].pc;
    // A return address is after the call: the call's own line is one byte
    // back. The trampoline's is its first instruction (the handler's
    // return goes there).
    const uint32_t at = i == 0 || raw[i].activation || trampolines[i] ? f.pc : f.pc - 1;
    f.where = describe_from(at, f.pc - at);  // named by the call, shown at the return address
    f.source = source(at);
    frames.push_back(std::move(f));
  }
  return frames;
}

// A core file's modules: libdwfl reads the core's notes (NT_FILE) and
// finds each file by its build id, the program by the name given.
namespace {

const Dwfl_Callbacks kCoreCallbacks = {
    dwfl_build_id_find_elf,
    dwfl_standard_find_debuginfo,
    dwfl_offline_section_address,
    &debuginfo_path,
};

// The core's descriptor and its Elf, ended together.
struct CoreElf {
  int fd = -1;
  Elf* elf = nullptr;
  ~CoreElf() {
    if (elf != nullptr) elf_end(elf);
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::unique_ptr<Table> Table::for_core(const std::string& core, const std::string& program) {
  auto impl = std::make_unique<Impl>();
  impl->program = program;
  auto source = std::make_shared<CoreElf>();
  impl->source = source;
  const std::string why = core + ": cannot read its symbols: ";
  source->fd = open(core.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (source->fd < 0) throw LoadError(why + std::strerror(errno));
  if (elf_version(EV_CURRENT) == EV_NONE) throw LoadError(why + elf_errmsg(-1));
  source->elf = elf_begin(source->fd, ELF_C_READ_MMAP, nullptr);
  if (source->elf == nullptr) throw LoadError(why + elf_errmsg(-1));
  impl->dwfl.reset(begin(&kCoreCallbacks));
  if (!impl->dwfl) throw LoadError(why + dwfl_errmsg(-1));
  dwfl_report_begin(impl->dwfl.get());
  if (dwfl_core_file_report(impl->dwfl.get(), source->elf, program.empty() ? nullptr : program.c_str()) < 0)
    throw LoadError(why + dwfl_errmsg(-1));
  dwfl_report_end(impl->dwfl.get(), nullptr, nullptr);
  impl->collect();
  return std::unique_ptr<Table>(new Table(std::move(impl)));
}

}  // namespace kmx::symbols
