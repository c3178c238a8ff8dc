#include "kormalix/backends/pc/cpu.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kormalix/backends/pc/debug.h"
#include "kormalix/backends/pc/pic.h"
#include "machine/block.h"

namespace kmx::pc {

namespace {

// An exit address that a 32-bit instruction pointer never reaches: runs
// without a go-to address end only through the hooks.
constexpr uint64_t kNoExit = 0x1'0000'0000ull;

// Exceptions that leave the processor remembering them as "in flight"; see
// Cpu::forget_fault.
constexpr bool contributory(uint32_t v) { return v == 0 || (v >= 10 && v <= 14); }

uint64_t descriptor(uint32_t base, uint32_t limit, uint8_t access, uint8_t flags) {
  return uint64_t{limit & 0xFFFF} | uint64_t{base & 0xFFFFFF} << 16 | uint64_t{access} << 40 | uint64_t{(limit >> 16) & 0xF} << 48 |
         uint64_t{flags & 0xFu} << 52 | uint64_t{base >> 24} << 56;
}

int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void check(uc_err e, const char* what) {
  if (e != UC_ERR_OK) throw std::runtime_error(std::string("emulator: ") + what + ": " + uc_strerror(e));
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up

Cpu::Cpu(const Timer& timer, const InterruptController& pic) : timer_(timer), pic_(pic) {
  uc_engine* raw = nullptr;
  check(uc_open(UC_ARCH_X86, UC_MODE_32, &raw), "open");
  uc_.reset(raw);
  uc_engine* uc = uc_.get();
  // The host holds the memory (zero pages until written), so that the
  // history reads and compares it in place.
  const auto hold = [](size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("emulator: cannot reserve the machine's memory");
    return std::unique_ptr<uint8_t, Unmap>(static_cast<uint8_t*>(p), Unmap{size});
  };
  ram_ = hold(kRamEnd);
  lfb_ = hold(kLfbSize);
  check(uc_mem_map_ptr(uc, 0, kRamBase, UC_PROT_ALL, ram_.get()), "map low memory");
  check(uc_mem_map_ptr(uc, kRamBase, kRamEnd - kRamBase, UC_PROT_ALL, ram_.get() + kRamBase), "map memory");
  check(uc_mem_map_ptr(uc, kLfbBase, kLfbSize, UC_PROT_ALL, lfb_.get()), "map frame buffer");
  // The rest of the address space is not mapped in the engine: no page
  // table entry reaches it, so a reference there is a page fault at the
  // instruction. (Unicorn 2.0 looked its memory map up before the page
  // tables and needed the whole space mapped; 2.1 does not.)

  // Flat segments: code 08h and data 10h, base 0, limit 4 GiB, accessed bit
  // set so that the processor never writes the table.
  const uint64_t gdt[3] = {0, descriptor(0, 0xFFFFF, 0x9B, 0xC), descriptor(0, 0xFFFFF, 0x93, 0xC)};
  check(uc_mem_write(uc, kGdtBase, gdt, sizeof gdt), "write GDT");
  uc_x86_mmr gdtr{};
  gdtr.base = kGdtBase;
  gdtr.limit = sizeof gdt - 1;
  check(uc_reg_write(uc, UC_X86_REG_GDTR, &gdtr), "load GDTR");
  uc_x86_mmr idtr{};
  idtr.base = kIdtBase;
  idtr.limit = 256 * 8 - 1;
  check(uc_reg_write(uc, UC_X86_REG_IDTR, &idtr), "load IDTR");
  set(UC_X86_REG_CS, kCodeSelector);
  for (int s : {UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS}) set(s, kDataSelector);

  // Identity paging: every page table the address map can use, all pages
  // absent until mapped.
  for (uint32_t t = 0; t < kRamEnd >> 22; ++t) {
    const uint32_t pde = (kPageTables + t * kPage) | kPtePresent | kPteWritable;
    check(uc_mem_write(uc, kPageDirectory + t * 4, &pde, 4), "write page directory");
  }
  const uint32_t lfb_table = kPageTables + (kRamEnd >> 22) * kPage;
  // Every other 4 MiB shares one table of absent pages: a reference there
  // must fault on the page, as the engine reports a fault on an absent
  // directory entry without the exact instruction.
  const uint32_t empty_table = lfb_table + kPage;
  static_assert(kPageTables + ((kRamEnd >> 22) + 2) * kPage <= kVgaWindow);
  for (uint32_t t = kRamEnd >> 22; t < 1024; ++t) {
    const uint32_t pde = (t == (kLfbBase >> 22) ? lfb_table : empty_table) | kPtePresent | kPteWritable;
    check(uc_mem_write(uc, kPageDirectory + t * 4, &pde, 4), "write page directory");
  }
  map_page(kGdtBase, kPtePresent);  // the descriptor tables, read-only
  map_range(kVgaWindow, kVgaWindowSize, kPtePresent | kPteWritable);
  map_range(kLfbBase, kLfbSize, kPtePresent | kPteWritable);
}

Cpu::~Cpu() = default;

void Cpu::enable_paging() {
  set(UC_X86_REG_CR3, kPageDirectory);
  set(UC_X86_REG_CR0, get(UC_X86_REG_CR0) | kCr0PagingWriteProtect);
}

void Cpu::load(uint32_t address, const void* data, size_t n, const char* what) { check(uc_mem_write(uc_.get(), address, data, n), what); }

void Cpu::start(Board& board) {
  board_ = &board;
  uc_engine* uc = uc_.get();
  uc_hook h;
  check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block), this, 1, 0), "hook blocks");
  check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&on_interrupt), this, 1, 0), "hook interrupts");
  check(uc_hook_add(uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&on_in), this, 1, 0, UC_X86_INS_IN), "hook IN");
  check(uc_hook_add(uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(&on_out), this, 1, 0, UC_X86_INS_OUT), "hook OUT");

  uc_context* ctx = nullptr;
  check(uc_context_alloc(uc, &ctx), "allocate context");
  clean_.reset(ctx);
  check(uc_context_save(uc, ctx), "save context");
}

// ---------------------------------------------------------------------------
// Registers and memory

uint32_t Cpu::get(int id) {
  uint32_t v = 0;
  uc_reg_read(uc_.get(), id, &v);
  return v;
}

bool Cpu::read_register(int id, std::span<uint8_t> out) {
  // The engine writes as many bytes as the register has: a buffer as wide
  // as the widest it gives (a YMM register), then the part asked for.
  alignas(16) uint8_t buf[64] = {};
  if (uc_reg_read(uc_.get(), id, buf) != UC_ERR_OK) return false;
  std::copy_n(buf, std::min(out.size(), sizeof buf), out.begin());
  return true;
}

std::optional<int> shown_register(std::string_view name) {
  static constexpr std::pair<std::string_view, int> ids[] = {
      {"eax", UC_X86_REG_EAX}, {"ebx", UC_X86_REG_EBX}, {"ecx", UC_X86_REG_ECX}, {"edx", UC_X86_REG_EDX},
      {"esi", UC_X86_REG_ESI}, {"edi", UC_X86_REG_EDI}, {"esp", UC_X86_REG_ESP}, {"ebp", UC_X86_REG_EBP},
      {"eip", UC_X86_REG_EIP}, {"eflags", UC_X86_REG_EFLAGS}};
  for (const auto& [n, id] : ids)
    if (n == name) return id;
  return std::nullopt;
}

void Cpu::set(int id, uint32_t v) { check(uc_reg_write(uc_.get(), id, &v), "write register"); }

Registers Cpu::registers() {
  Registers r;
  r.eax = get(UC_X86_REG_EAX);
  r.ebx = get(UC_X86_REG_EBX);
  r.ecx = get(UC_X86_REG_ECX);
  r.edx = get(UC_X86_REG_EDX);
  r.esi = get(UC_X86_REG_ESI);
  r.edi = get(UC_X86_REG_EDI);
  r.esp = get(UC_X86_REG_ESP);
  r.ebp = get(UC_X86_REG_EBP);
  r.eip = get(UC_X86_REG_EIP);
  r.eflags = get(UC_X86_REG_EFLAGS);
  return r;
}

// Every register beyond the debugger's eight that the engine gives in
// 32-bit mode, by gdb's names (the engine has no GS base here, so none is
// shown).
std::vector<MachineRegister> Cpu::machine_registers() {
  // Runs of registers of one group and width, in gdb's order; a name ending
  // in '#' is eight registers that the engine numbers in order (st0-st7).
  struct Run {
    const char* group;
    size_t bytes;
    std::vector<std::pair<std::string, int>> regs;
  };
  static const Run runs[] = {
      {"segment", 2, {{"cs", UC_X86_REG_CS}, {"ss", UC_X86_REG_SS}, {"ds", UC_X86_REG_DS}, {"es", UC_X86_REG_ES}, {"fs", UC_X86_REG_FS}, {"gs", UC_X86_REG_GS}}},
      {"base", 4, {{"fs_base", UC_X86_REG_FS_BASE}, {"gs_base", UC_X86_REG_GS_BASE}}},
      {"control", 4, {{"cr0", UC_X86_REG_CR0}, {"cr2", UC_X86_REG_CR2}, {"cr3", UC_X86_REG_CR3}, {"cr4", UC_X86_REG_CR4}}},
      {"x87", 10, {{"st#", UC_X86_REG_ST0}}},
      {"x87", 2, {{"fctrl", UC_X86_REG_FPCW}, {"fstat", UC_X86_REG_FPSW}, {"ftag", UC_X86_REG_FPTAG}, {"fiseg", UC_X86_REG_FCS}}},
      {"x87", 4, {{"fioff", UC_X86_REG_FIP}}},
      {"x87", 2, {{"foseg", UC_X86_REG_FDS}}},
      {"x87", 4, {{"fooff", UC_X86_REG_FDP}}},
      {"x87", 2, {{"fop", UC_X86_REG_FOP}}},
      {"sse", 16, {{"xmm#", UC_X86_REG_XMM0}}},
      {"sse", 4, {{"mxcsr", UC_X86_REG_MXCSR}}},
  };
  std::vector<MachineRegister> out;
  const auto add = [&](const Run& r, const std::string& name, int id) {
    MachineRegister m{r.group, name, std::vector<uint8_t>(r.bytes)};
    if (!read_register(id, m.value)) return;
    if (id == UC_X86_REG_CR2)
      for (size_t i = 0; i < 4; ++i) m.value[i] = static_cast<uint8_t>(cr2_ >> (8 * i));
    out.push_back(std::move(m));
  };
  for (const Run& r : runs)
    for (const auto& [name, id] : r.regs) {
      if (name.back() != '#') {
        add(r, name, id);
        continue;
      }
      for (int i = 0; i < 8; ++i) add(r, name.substr(0, name.size() - 1) + std::to_string(i), id + i);
    }
  return out;
}

// The page table entry of `address`; 0 (absent) where no table of its own
// holds it.
uint32_t Cpu::pte(uint32_t address) {
  uint32_t pde = 0, e = 0;
  uc_mem_read(uc_.get(), kPageDirectory + (address >> 22) * 4, &pde, 4);
  if (!(pde & kPtePresent)) return 0;
  uc_mem_read(uc_.get(), (pde & ~(kPage - 1)) + ((address >> 12) & 0x3FF) * 4, &e, 4);
  return e;
}

void Cpu::write_pte(uint32_t address, uint32_t e) {
  uint32_t pde = 0;
  uc_mem_read(uc_.get(), kPageDirectory + (address >> 22) * 4, &pde, 4);
  check(uc_mem_write(uc_.get(), (pde & ~(kPage - 1)) + ((address >> 12) & 0x3FF) * 4, &e, 4), "write page table");
}

// A page mapped while it is watched withholds its bits at once.
void Cpu::map_page(uint32_t address, uint32_t flags) {
  const auto w = watched_pages_.find(address >> 12);
  write_pte(address, page_floor(address) | (w == watched_pages_.end() ? flags : withhold(flags, w->second)));
}

void Cpu::map_range(uint32_t address, uint64_t size, uint32_t flags) {
  for (uint64_t a = page_floor(address); a < uint64_t{address} + size; a += kPage) map_page(static_cast<uint32_t>(a), flags);
}

bool Cpu::present(uint32_t address) { return pte_present(pte(address)); }

bool Cpu::write_target(uint32_t address, const void* data, size_t n) {
  if (target_paging()) return write_paged(address, data, n);
  for (size_t i = 0; i < n; i += kPage - ((address + i) & (kPage - 1)))
    if (!present(static_cast<uint32_t>(address + i))) return false;
  if (n > 0 && !present(static_cast<uint32_t>(address + n - 1))) return false;
  return uc_mem_write(uc_.get(), address, data, n) == UC_ERR_OK;
}

// Bytes of pages that are not present read as FFh, like a bus with nothing
// on it.
void Cpu::read_memory(uint32_t address, std::span<uint8_t> out) {
  if (target_paging()) return read_paged(address, out);
  size_t i = 0;
  while (i < out.size()) {
    const uint32_t a = static_cast<uint32_t>(address + i);
    const size_t n = std::min<size_t>(out.size() - i, kPage - (a & (kPage - 1)));
    if (!present(a) || uc_mem_read(uc_.get(), a, out.data() + i, n) != UC_ERR_OK) std::fill_n(out.data() + i, n, uint8_t{0xFF});
    i += n;
  }
}

void Cpu::read_physical(uint32_t address, std::span<uint8_t> out) { uc_mem_read(uc_.get(), address, out.data(), out.size()); }

void Cpu::write_physical(uint32_t address, const void* data, size_t n) { uc_mem_write(uc_.get(), address, data, n); }

void Cpu::clear_physical(uint32_t address, uint32_t size) {
  static const std::vector<uint8_t> zeros(std::max(kVgaWindowSize, kLfbSize));
  write_physical(address, zeros.data(), std::min<size_t>(size, zeros.size()));
}

// ---------------------------------------------------------------------------
// Hooks

// Counts the instructions of every block that runs: the timer's clock. The
// hook runs once per block before the block's instructions (a tight loop is
// one block), so the common case is kept to a compare, a compare and an add:
// the count of a block comes from the engine's translation cache, remembered
// in a small direct-mapped table by address and size, and everything else
// waits in block_event until the count reaches check_at_.
// (The other paths are tail calls, so the common one saves no registers.)
template <class F>
void Cpu::guarded(F&& body) noexcept {
  try {
    body();
  } catch (...) {
    if (!hook_error_) hook_error_ = std::current_exception();
    uc_emu_stop(uc_.get());  // its own failure would leave nothing more to report
  }
}

void Cpu::raise_hook_error() {
  if (hook_error_) std::rethrow_exception(std::exchange(hook_error_, nullptr));
}

void Cpu::on_block(uc_engine*, uint64_t address, uint32_t size, void* self) {
  auto* m = static_cast<Cpu*>(self);
  // The common path (a block whose count is known) cannot fail.
  if (m->icount_ >= m->check_at_.load(std::memory_order_acquire)) return m->guarded([&] { m->block_event(address, size); });
  const BlockCount& e = m->block_cache_[block_slot(address)];
  if (e.key != block_key(address, size)) return m->count_block(address, size);
  m->icount_ += e.n;
}

void Cpu::count_block(uint64_t address, uint32_t size) {
  BlockCount& e = block_cache_[block_slot(address)];
  if (e.key != block_key(address, size)) {
    if (magic_on_ && find_magic(address, size)) return;
    uc_tb tb{};
    e.key = block_key(address, size);
    e.n = uc_ctl_request_cache(uc_.get(), address, &tb) == UC_ERR_OK && tb.size == size && tb.icount > 0 ? tb.icount : 1;
  }
  icount_ += e.n;
}

// The count reached check_at_. A step counts its one instruction itself. A
// block the run stops before (a tick came due, or an interrupt waits and IF
// is set) does not run, so it does not count: the engine leaves at once when
// a block hook stops it, with EIP at the block.
void Cpu::block_event(uint64_t address, uint32_t size) {
  if (stepping_) return;
  if (replay_end_ != 0) return replay_block(address, size);  // history.cpp
  if (icount_ >= timer_.next_tick || (pic_.deliverable && (get(UC_X86_REG_EFLAGS) & kFlagInterrupt))) {
    cause_ = Cause::Event;
    uc_emu_stop(uc_.get());
    return;
  }
  if (icount_ >= forced_at_) {
    forced_ = true;
    cause_ = Cause::Event;
    uc_emu_stop(uc_.get());
    return;
  }
  if (slice_over_.load()) {
    cause_ = Cause::Slice;
    uc_emu_stop(uc_.get());
    return;
  }
  arm_block_hook();
  count_block(address, size);
}

// The watchdog may set check_at_ to 0 at any moment; the order of the two
// stores here and there keeps its 0 from being overwritten.
void Cpu::arm_block_hook() {
  check_at_.store(stepping_ || pic_.deliverable || replay_end_ != 0 ? 0 : std::min(timer_.next_tick, forced_at_));
  if (slice_over_.load()) check_at_.store(0);
}

Cpu::Watchdog::Watchdog(std::atomic<uint64_t>& check_at, std::atomic<bool>& over) : check_at_(check_at), over_(over), thread_([this] { watch(); }) {}

Cpu::Watchdog::~Watchdog() {
  {
    const std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Cpu::Watchdog::arm(int64_t deadline_ns) {
  {
    const std::lock_guard lock(mutex_);
    deadline_ = deadline_ns;
  }
  wake_.notify_one();
}

void Cpu::Watchdog::disarm() {
  const std::lock_guard lock(mutex_);
  deadline_ = 0;
}

void Cpu::Watchdog::watch() {
  std::unique_lock lock(mutex_);
  while (!quit_) {
    if (deadline_ == 0) {
      wake_.wait(lock);
      continue;
    }
    const int64_t now = steady_ns();
    if (now < deadline_) {
      wake_.wait_for(lock, std::chrono::nanoseconds(deadline_ - now));
      continue;
    }
    // The run is over its slice: the next block hook stops it.
    over_.store(true);
    check_at_.store(0);
    deadline_ = 0;
  }
}

void Cpu::on_interrupt(uc_engine*, uint32_t intno, void* self) {
  auto* m = static_cast<Cpu*>(self);
  m->guarded([&] { m->interrupt(intno); });
}

uint32_t Cpu::on_in(uc_engine*, uint32_t port, int size, void* self) {
  auto* m = static_cast<Cpu*>(self);
  uint32_t value = 0xFFFFFFFFu;  // what an empty bus reads, should the port fail
  m->guarded([&] { value = m->board_->in(port, size); });
  return value;
}

void Cpu::on_out(uc_engine*, uint32_t port, int size, uint32_t value, void* self) {
  auto* m = static_cast<Cpu*>(self);
  m->guarded([&] { m->board_->out(port, size, value); });
}

// Every interrupt and exception comes here instead of going through the
// IDT: the services, the exceptions that stop the target, and software
// interrupts to handlers the target installed.
void Cpu::interrupt(uint32_t vector) {
  if (vector == kVectorPageFault) cr2_ = get(UC_X86_REG_CR2);
  const uint32_t eip = get(UC_X86_REG_EIP);
  uint8_t before[kIntLength] = {0, 0};
  read_memory(eip - kIntLength, before);
  const bool software = before[0] == kOpInt && before[1] == vector;
  if (stepping_ && vector == kVectorDebug && !software && !step_trap_) return stop(Cause::Stepped);  // the host's own trap
  if (software && (vector == kVectorDos || vector == kVectorVideo || vector == kVectorKeyboardBios)) {
    board_->serve(vector);
    // The trap of a step does not come after an INT that the host served.
    if (stepping_ && cause_ == Cause::None) stop(Cause::Stepped);
    return;
  }
  if (vector < kVectorExceptionsEnd || !software) {
    vector_ = vector;
    return stop(Cause::Exception);
  }
  if (pic_.handler[vector] != 0) {
    // A software interrupt to the target's own handler: the host's IDT gate
    // is an interrupt gate, so IF is cleared on entry.
    soft_handler_ = pic_.handler[vector];
    return stop(Cause::Handler);
  }
  // No gate for the vector: the processor raises "segment not present".
  rewind_ = kIntLength;
  vector_ = kVectorSegmentNotPresent;
  stop(Cause::Exception);
}

// ---------------------------------------------------------------------------
// Execution

void Cpu::forget_code(uint64_t address, uint64_t n) { uc_ctl_remove_cache(uc_.get(), address, address + n); }

std::optional<uint32_t> Cpu::enter_handler(uint32_t handler) {
  const uint32_t esp = get(UC_X86_REG_ESP) - 12;
  uint32_t eflags = get(UC_X86_REG_EFLAGS);
  if (stepping_) eflags = (eflags & ~kFlagTrap) | step_trap_;  // not the host's trap flag
  const uint32_t frame[3] = {get(UC_X86_REG_EIP), kCodeSelector, eflags};
  if (!write_target(esp, frame, sizeof frame)) {
    cr2_ = esp;
    return kVectorPageFault;
  }
  set(UC_X86_REG_ESP, esp);
  set(UC_X86_REG_EFLAGS, eflags & ~(kFlagInterrupt | kFlagTrap));
  set(UC_X86_REG_EIP, handler);
  return std::nullopt;
}

// The engine keeps state of its own that goes wrong in two cases. It never
// delivers an exception through the IDT, so it never forgets one either: a
// second page fault or general protection fault after the first would come
// back as a double fault. And once a run has been stopped from a hook, with
// paging on, the exception of a later faulting instruction is lost (the
// engine returns as if nothing happened) or taken for a double fault. Going
// back to the state saved at start-up and writing the registers over it
// clears both; every run and step starts so.
// The engine leaves its CR2 at FFFFFFFFh whenever it returns, after a stop
// from a hook and after its own exit alike, though nothing the guest did
// changed it: a kernel's page fault handler stopped before its MOV from CR2
// (a breakpoint, a step, the end of a time slice) would read that. The
// value the guest is to read is put back: the fault's address where the
// run stopped at a page fault, else what it was. (A MOV to CR2 of the
// guest's own is the one change this loses.)
// The engine is given neither a timeout nor a count: a run ends at its time
// slice (the watchdog makes the next block hook stop it, and a REP string
// instruction ends its block at every round, so no block runs long), a step
// after its one instruction by the trap flag, and a run again of the
// history at its stretch's recorded count (at most four slices of the run
// it came from).
uc_err Cpu::emulate(uint64_t begin, uint64_t until) {
  const uint32_t cr2 = get(UC_X86_REG_CR2);
  const uc_err e = uc_emu_start(uc_.get(), begin, until, 0, 0);
  const uint32_t want = cause_ == Cause::Exception && vector_ == kVectorPageFault ? cr2_ : cr2;
  if (get(UC_X86_REG_CR2) != want) set_cr2(want);
  return e;
}

void Cpu::set_cr2(uint32_t value) {
  // The engine takes a write of CR2 for one of CR3 too: CR3 again.
  const uint32_t cr3 = get(UC_X86_REG_CR3);
  set(UC_X86_REG_CR2, value);
  set(UC_X86_REG_CR3, cr3);
}

void Cpu::forget_fault() {
  uc_engine* uc = uc_.get();
  uc_context* now = nullptr;
  if (uc_context_alloc(uc, &now) != UC_ERR_OK) return;
  std::unique_ptr<uc_context, UcContextFree> keep(now);
  uc_context_save(uc, now);
  uc_context_restore(uc, clean_.get());
  // One buffer holds any of these registers (the widest, XMM, takes 16 bytes).
  const auto copy = [&](int id) {
    alignas(16) uint8_t buf[64] = {};
    if (uc_context_reg_read(now, id, buf) == UC_ERR_OK) uc_reg_write(uc, id, buf);
  };
  // CR3 after CR2, whose write the engine takes for one of CR3 too.
  for (int id : {UC_X86_REG_CR0, UC_X86_REG_CR2, UC_X86_REG_CR3, UC_X86_REG_CR4, UC_X86_REG_GDTR, UC_X86_REG_IDTR, UC_X86_REG_LDTR,
                 UC_X86_REG_TR})
    copy(id);
  for (int id : {UC_X86_REG_CS,  UC_X86_REG_SS,     UC_X86_REG_DS,   UC_X86_REG_ES,    UC_X86_REG_FS,   UC_X86_REG_GS,  UC_X86_REG_EAX,
                 UC_X86_REG_EBX, UC_X86_REG_ECX,    UC_X86_REG_EDX,  UC_X86_REG_ESI,   UC_X86_REG_EDI,  UC_X86_REG_ESP, UC_X86_REG_EBP,
                 UC_X86_REG_EIP, UC_X86_REG_EFLAGS, UC_X86_REG_DR0,  UC_X86_REG_DR1,   UC_X86_REG_DR2,  UC_X86_REG_DR3, UC_X86_REG_DR6,
                 UC_X86_REG_DR7, UC_X86_REG_FPCW,   UC_X86_REG_FPSW, UC_X86_REG_FPTAG, UC_X86_REG_MXCSR})
    copy(id);
  for (int id = UC_X86_REG_ST0; id <= UC_X86_REG_ST7; ++id) copy(id);
  for (int id = UC_X86_REG_XMM0; id <= UC_X86_REG_XMM7; ++id) copy(id);
}

uint32_t Cpu::fault(uint32_t vector) {
  if (contributory(vector)) forget_fault();
  return vector;
}

std::optional<uint32_t> Cpu::after_slice(uc_err e, bool stepping, std::optional<uint32_t> until, RunControl& rc) {
  if (rewind_ != 0) set(UC_X86_REG_EIP, get(UC_X86_REG_EIP) - std::exchange(rewind_, 0));
  switch (e) {
    case UC_ERR_OK: break;
    case UC_ERR_INSN_INVALID: return fault(kVectorInvalidOpcode);
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT:
    case UC_ERR_FETCH_PROT: return fault(kVectorPageFault);
    default: return fault(kVectorGeneralProtection);
  }
  switch (std::exchange(cause_, Cause::None)) {
    case Cause::Exception: return fault(vector_);
    case Cause::End: return kStopEnded;
    case Cause::WaitKey: return board_->wait_for_key(rc);
    case Cause::Handler:
      if (const auto s = enter_handler(std::exchange(soft_handler_, 0))) return fault(*s);
      return std::nullopt;
    case Cause::Slice: slice_ended_ = true; return std::nullopt;
    case Cause::Magic: return kVectorBreakpoint;
    case Cause::Event:
    case Cause::Stepped: return std::nullopt;
    case Cause::None: break;
  }
  // Nothing of the host stopped the engine: it returned by itself, which it
  // does at the go-to address and after executing HLT (its own exit on the
  // halted processor), and nowhere else. What lies before EIP says nothing:
  // F4h is as likely a displacement (mov [ebp-0Ch],eax).
  if (until && get(UC_X86_REG_EIP) == *until) return std::nullopt;
  return board_->halt(stepping, rc);
}

// One instruction, by the trap flag as a debugger steps a processor: the
// engine's own instruction count loses the exceptions of the counted
// instruction once paging is on. The target never sees the host's trap flag:
// it is taken off EFLAGS afterwards (unless the instruction loaded EFLAGS
// itself) and off a copy that PUSHF made.
uint32_t Cpu::trace(RunControl& rc) {
  watch_hit_.reset();
  if (ended_) return kStopEnded;
  if (const auto s = step(rc)) return *s;
  // The debug trap of a watchpoint comes before any interrupt.
  if (watch_hit_) return kVectorDebug;
  if (const auto s = board_->service_lines(rc, true)) return *s;
  return kStopOrdinary;
}

std::optional<uint32_t> Cpu::step(RunControl& rc) {
  for (;;) {
    const uint32_t eip = get(UC_X86_REG_EIP);
    uint8_t op[2] = {0, 0};
    read_memory(eip, op);
    const uint8_t code = op[0] == kOpOperandSize ? op[1] : op[0];
    forget_fault();
    const uint32_t flags = get(UC_X86_REG_EFLAGS);
    step_trap_ = flags & kFlagTrap;
    set(UC_X86_REG_EFLAGS, flags | kFlagTrap);
    cause_ = Cause::None;
    stepping_ = true;
    arm_block_hook();
    uc_err e;
    {
      const WatchedStep watching(*this);
      e = emulate(eip, kNoExit);
    }
    stepping_ = false;
    raise_hook_error();
    const uint32_t after = get(UC_X86_REG_EFLAGS);
    if (code != kOpPopf && code != kOpIret) set(UC_X86_REG_EFLAGS, (after & ~kFlagTrap) | step_trap_);
    forget_fault();
    if (code == kOpPushf && get(UC_X86_REG_EIP) != eip && !step_trap_) {
      uint8_t pushed[4];
      const uint32_t esp = get(UC_X86_REG_ESP);
      read_memory(esp + 1, std::span(pushed, 1));
      pushed[0] &= static_cast<uint8_t>(~(kFlagTrap >> 8));
      write_target(esp + 1, pushed, 1);
    }
    const bool waited = cause_ == Cause::WaitKey;
    if (!waited) ++icount_;
    if (const auto s = after_slice(e, true, std::nullopt, rc)) return *s;
    if (waited && get(UC_X86_REG_EIP) == eip) continue;  // the key is there: now the INT
    return std::nullopt;
  }
}

uint32_t Cpu::run(std::optional<uint32_t> until, RunControl& rc) {
  watch_hit_.reset();
  if (ended_) return kStopEnded;
  if ((until && get(UC_X86_REG_EIP) == *until) || stops_at(get(UC_X86_REG_EIP))) {
    // Already there: go on until the address comes round again.
    if (const uint32_t s = trace(rc); s != kStopOrdinary) return s;
    if (until && get(UC_X86_REG_EIP) == *until) return kStopOrdinary;
  }
  // The instructions that touch a watched page share the time slice they
  // came in, so that the user is looked at every slice however often they
  // come.
  int64_t deadline = 0;
  bool fresh = true;
  for (;;) {
    if (const auto s = board_->service_lines(rc, true)) return *s;
    const uint32_t eip = get(UC_X86_REG_EIP);
    if (until && eip == *until) return kStopOrdinary;
    if (stops_at(eip)) return kVectorBreakpoint;
    cause_ = Cause::None;
    forget_fault();
    if (std::exchange(fresh, true)) {
      slice_over_.store(false);
      deadline = steady_ns() + kSliceNanoseconds;
    }
    arm_block_hook();
    watchdog_.arm(deadline);
    const uint32_t cr2 = cr2_;
    const uc_err e = start_run(eip, until);
    watchdog_.disarm();
    if (const auto s = breakpoint_stop(e, until)) return *s;
    if (e == UC_ERR_OK && watch_fault()) {
      // Not the target's fault: the instruction touched a watched page.
      // (The block it began counted its instructions already; the step
      // counts the instruction again, the same on every run.)
      cause_ = Cause::None;
      cr2_ = cr2;
      if (const auto s = step(rc)) return *s;
      if (watch_hit_) return kVectorDebug;
      if (steady_ns() >= deadline)
        slice_ended_ = true;
      else
        fresh = false;
      continue;
    }
    if (const auto s = after_slice(e, false, until, rc)) return *s;
  }
}

}  // namespace kmx::pc
