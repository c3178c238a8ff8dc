#include "kormalix/backends/pc/pc_backend.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "kormalix/backends/pc/image.h"
#include "kormalix/backends/pc/layout.h"
#include "kormalix/machine_memory.h"
#include "machine/block.h"
#include "machine/machine.h"

namespace kmx {
using namespace pc;

namespace {

// An exit address that a 32-bit instruction pointer never reaches: runs
// without a go-to address end only through the hooks.
constexpr uint64_t kNoExit = 0x1'0000'0000ull;

constexpr uint32_t kFlagCarry = 1u << 0;
constexpr uint32_t kFlagZero = 1u << 6;
constexpr uint32_t kFlagTrap = 1u << 8;
constexpr uint32_t kFlagInterrupt = 1u << 9;

constexpr uint32_t kPtePresent = 1, kPteWritable = 2;

constexpr uint8_t kTimerVector = 0x08, kKeyboardVector = 0x09;
constexpr unsigned kBiosQueueSize = 16;

// Exceptions that leave the processor remembering them as "in flight"; see
// Machine::forget_fault.
constexpr bool contributory(uint32_t v) { return v == 0 || (v >= 10 && v <= 14); }

uint64_t descriptor(uint32_t base, uint32_t limit, uint8_t access, uint8_t flags) {
  return uint64_t{limit & 0xFFFF} | uint64_t{base & 0xFFFFFF} << 16 | uint64_t{access} << 40 |
         uint64_t{(limit >> 16) & 0xF} << 48 | uint64_t{flags & 0xFu} << 52 | uint64_t{base >> 24} << 56;
}

struct UcClose {
  void operator()(uc_engine* uc) const { uc_close(uc); }
};
struct UcContextFree {
  void operator()(uc_context* c) const { uc_context_free(c); }
};

void check(uc_err e, const char* what) {
  if (e != UC_ERR_OK) throw std::runtime_error(std::string("emulator: ") + what + ": " + uc_strerror(e));
}

}  // namespace

class PcBackend::Machine {
 public:
  explicit Machine(const BackendOptions& o);

  Registers registers();
  SystemInfo system() const {
    return SystemInfo{0, heap_base_, heap_top_, heap_cur_, file_base_, mode_};
  }
  uint16_t take_irqs() { return std::exchange(irq_seen_, uint16_t{0}); }
  uint32_t initial_data_address() const { return initial_data_; }
  void read_memory(uint32_t address, std::span<uint8_t> out);
  uint32_t trace(RunControl& rc);
  uint32_t run(std::optional<uint32_t> until, RunControl& rc);
  void show(int view, MachineMemory& m);

  bool ended() const { return ended_; }
  uint8_t exit_status() const { return exit_status_; }
  uint64_t instructions() const { return icount_; }
  uint64_t ticks() const { return ticks_; }

 private:
  enum class Cause { None, Event, Exception, End, WaitKey, Stepped, Handler };

  static void on_block(uc_engine* uc, uint64_t address, uint32_t size, void* self);
  static void on_interrupt(uc_engine* uc, uint32_t intno, void* self);
  static uint32_t on_in(uc_engine* uc, uint32_t port, int size, void* self);
  static void on_out(uc_engine* uc, uint32_t port, int size, uint32_t value, void* self);

  uint32_t get(int id);
  void set(int id, uint32_t v);
  void set_flag(uint32_t flag, bool on) {
    const uint32_t f = get(UC_X86_REG_EFLAGS);
    set(UC_X86_REG_EFLAGS, on ? f | flag : f & ~flag);
  }
  void stop(Cause c) {
    cause_ = c;
    uc_emu_stop(uc_.get());
  }

  void map_page(uint32_t address, uint32_t flags);
  void map_range(uint32_t address, uint64_t size, uint32_t flags);
  bool present(uint32_t address);
  bool write_target(uint32_t address, const void* data, size_t n);
  static uint64_t block_key(uint64_t address, uint32_t size) { return uint64_t{size} << 32 | (address & 0xFFFF'FFFFu); }
  // The low bits of the address: the blocks of a loop lie side by side.
  static size_t block_slot(uint64_t address) { return address & (kBlockSlots - 1); }
  [[gnu::noinline]] void count_block(uint64_t address, uint32_t size);
  [[gnu::noinline]] void block_event(uint64_t address, uint32_t size);
  void arm_block_hook() { check_at_ = stepping_ || deliverable_ ? 0 : next_tick_; }

  void interrupt(uint32_t vector);
  void dos();
  void video();
  void keyboard_bios();
  uint32_t in(uint32_t port, int size);
  void out(uint32_t port, int size, uint32_t value);

  void key_arrived(Key k);
  void update_deliverable();
  std::optional<uint32_t> service_lines(RunControl& rc, bool poll_user = true);
  std::optional<uint32_t> enter_handler(uint32_t handler);
  std::optional<uint32_t> after_slice(uc_err e, bool stepping, RunControl& rc);
  std::optional<uint32_t> wait_for_key(RunControl& rc);
  std::optional<uint32_t> halt(bool stepping, RunControl& rc);
  uint32_t fault(uint32_t vector);
  void forget_fault();

  std::unique_ptr<uc_engine, UcClose> uc_;
  std::unique_ptr<uc_context, UcContextFree> clean_;

  // Memory
  uint32_t heap_base_ = 0, heap_top_ = kRamEnd, heap_cur_ = 0, file_base_ = 0;
  uint32_t initial_data_ = 0;

  // Execution state
  Cause cause_ = Cause::None;
  uint32_t vector_ = 0;
  bool stepping_ = false;
  uint32_t step_trap_ = 0;  // the target's own trap flag during a step
  // Changes of EIP that a hook asks for are made once the engine returned:
  // the engine does not stop when a hook both moves EIP and stops it.
  uint32_t rewind_ = 0;
  uint32_t soft_handler_ = 0;
  bool ended_ = false;
  uint8_t exit_status_ = 0;
  uint64_t icount_ = 0;
  uint64_t next_tick_ = kTickInstructions;
  // The block hook looks closer only once icount_ reaches this: the next
  // tick, or at once while stepping or while an interrupt waits for IF.
  uint64_t check_at_ = kTickInstructions;
  uint64_t ticks_ = 0;
  struct BlockCount {
    uint64_t key = ~uint64_t{0};
    uint32_t n = 0;
  };
  static constexpr size_t kBlockSlots = 4096;
  std::array<BlockCount, kBlockSlots> block_cache_{};

  // Interrupt controller: lines 0 (timer) and 1 (keyboard).
  std::array<uint32_t, 256> handler_{};
  uint8_t irr_ = 0, isr_ = 0, imr_ = 0;
  bool deliverable_ = false;
  uint16_t irq_seen_ = 0;

  // Keyboard
  std::deque<Key> bios_keys_;
  std::deque<uint8_t> scan_codes_;  // waiting for the keyboard handler
  uint8_t port60_ = 0;

  // Video
  uint16_t mode_ = 2;
  VideoState dac_{};  // only the DAC fields are used: the target's palette
  uint8_t dac_read_index_ = 0, dac_read_component_ = 0;
  uint8_t retrace_ = 0;
};

// ---------------------------------------------------------------------------
// Set-up

PcBackend::Machine::Machine(const BackendOptions& o) {
  const std::vector<uint8_t> file = read_whole_file(o.target, kMaxImageSize + uint64_t{0x10000}, "image");
  const Image img = parse_image(o.target, file);

  const uint32_t guard = static_cast<uint32_t>(page_ceil(img.high));
  const uint32_t stack_low = guard + kPage;
  const uint32_t stack_top = stack_low + kStackSize;
  std::vector<uint8_t> data;
  if (o.data_file) {
    data = read_whole_file(*o.data_file, kRamEnd - stack_top - kPage, "data file");
    if (stack_top + page_ceil(data.size()) >= kRamEnd)
      throw LoadError(*o.data_file + ": data file too large for the target's memory (" + std::to_string(data.size()) + " bytes)");
    file_base_ = stack_top;
  }
  heap_base_ = heap_cur_ = static_cast<uint32_t>(page_ceil(uint64_t{stack_top} + data.size()));
  heap_top_ = kRamEnd;

  uc_engine* raw = nullptr;
  check(uc_open(UC_ARCH_X86, UC_MODE_32, &raw), "open");
  uc_.reset(raw);
  uc_engine* uc = uc_.get();
  check(uc_mem_map(uc, 0, kRamBase, UC_PROT_ALL), "map low memory");
  check(uc_mem_map(uc, kRamBase, kRamEnd - kRamBase, UC_PROT_ALL), "map memory");
  check(uc_mem_map(uc, kLfbBase, kLfbSize, UC_PROT_ALL), "map frame buffer");
  // The engine looks a reference up in its own memory map before the page
  // tables, and for an address outside it reports a fault without the exact
  // instruction. The rest of the address space is therefore mapped too (host
  // memory that is never touched: no page table reaches it), so that the
  // page tables decide and the fault is a page fault at the instruction.
  check(uc_mem_map(uc, kRamEnd, kLfbBase - kRamEnd, UC_PROT_ALL), "map address space");
  check(uc_mem_map(uc, kLfbBase + kLfbSize, 0x1'0000'0000ull - (kLfbBase + kLfbSize), UC_PROT_ALL), "map address space");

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
  map_range(img.low, img.high - img.low, kPtePresent | kPteWritable);
  map_range(stack_low, kStackSize, kPtePresent | kPteWritable);
  if (o.data_file) map_range(file_base_, data.size(), kPtePresent | kPteWritable);
  set(UC_X86_REG_CR3, kPageDirectory);
  set(UC_X86_REG_CR0, get(UC_X86_REG_CR0) | 0x8001'0000u);  // PG, WP

  for (const Segment& s : img.segments)
    if (!s.bytes.empty()) check(uc_mem_write(uc, s.address, s.bytes.data(), s.bytes.size()), "load image");
  if (!data.empty()) check(uc_mem_write(uc, file_base_, data.data(), data.size()), "load data file");

  initial_data_ = o.data_file ? file_base_ : img.low;
  if (!o.data_file)
    for (const Segment& s : img.segments)
      if (s.writable) {
        initial_data_ = s.address;
        break;
      }

  reset_dac(dac_);
  set(UC_X86_REG_EIP, img.entry);
  set(UC_X86_REG_ESP, stack_top);
  set(UC_X86_REG_ESI, file_base_);
  set(UC_X86_REG_ECX, static_cast<uint32_t>(data.size()));
  set(UC_X86_REG_EFLAGS, 0x202);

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

uint32_t PcBackend::Machine::get(int id) {
  uint32_t v = 0;
  uc_reg_read(uc_.get(), id, &v);
  return v;
}

void PcBackend::Machine::set(int id, uint32_t v) { check(uc_reg_write(uc_.get(), id, &v), "write register"); }

void PcBackend::Machine::map_page(uint32_t address, uint32_t flags) {
  const uint32_t pde_at = kPageDirectory + (address >> 22) * 4;
  uint32_t pde = 0;
  uc_mem_read(uc_.get(), pde_at, &pde, 4);
  const uint32_t pte = page_floor(address) | flags;
  check(uc_mem_write(uc_.get(), (pde & ~(kPage - 1)) + ((address >> 12) & 0x3FF) * 4, &pte, 4), "write page table");
}

void PcBackend::Machine::map_range(uint32_t address, uint64_t size, uint32_t flags) {
  for (uint64_t a = page_floor(address); a < uint64_t{address} + size; a += kPage) map_page(static_cast<uint32_t>(a), flags);
}

bool PcBackend::Machine::present(uint32_t address) {
  uint32_t pde = 0, pte = 0;
  uc_mem_read(uc_.get(), kPageDirectory + (address >> 22) * 4, &pde, 4);
  if (!(pde & kPtePresent)) return false;
  uc_mem_read(uc_.get(), (pde & ~(kPage - 1)) + ((address >> 12) & 0x3FF) * 4, &pte, 4);
  return (pte & kPtePresent) != 0;
}

bool PcBackend::Machine::write_target(uint32_t address, const void* data, size_t n) {
  for (size_t i = 0; i < n; i += kPage - ((address + i) & (kPage - 1)))
    if (!present(static_cast<uint32_t>(address + i))) return false;
  if (n > 0 && !present(static_cast<uint32_t>(address + n - 1))) return false;
  return uc_mem_write(uc_.get(), address, data, n) == UC_ERR_OK;
}

Registers PcBackend::Machine::registers() {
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

// Bytes of pages that are not present read as FFh, like a bus with nothing
// on it.
void PcBackend::Machine::read_memory(uint32_t address, std::span<uint8_t> out) {
  size_t i = 0;
  while (i < out.size()) {
    const uint32_t a = static_cast<uint32_t>(address + i);
    const size_t n = std::min<size_t>(out.size() - i, kPage - (a & (kPage - 1)));
    if (!present(a) || uc_mem_read(uc_.get(), a, out.data() + i, n) != UC_ERR_OK) std::fill_n(out.data() + i, n, uint8_t{0xFF});
    i += n;
  }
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
void PcBackend::Machine::on_block(uc_engine*, uint64_t address, uint32_t size, void* self) {
  auto* m = static_cast<Machine*>(self);
  if (m->icount_ >= m->check_at_) return m->block_event(address, size);
  const BlockCount& e = m->block_cache_[block_slot(address)];
  if (e.key != block_key(address, size)) return m->count_block(address, size);
  m->icount_ += e.n;
}

void PcBackend::Machine::count_block(uint64_t address, uint32_t size) {
  BlockCount& e = block_cache_[block_slot(address)];
  if (e.key != block_key(address, size)) {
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
void PcBackend::Machine::block_event(uint64_t address, uint32_t size) {
  if (stepping_) return;
  if (icount_ >= next_tick_ || (deliverable_ && (get(UC_X86_REG_EFLAGS) & kFlagInterrupt))) {
    cause_ = Cause::Event;
    uc_emu_stop(uc_.get());
    return;
  }
  count_block(address, size);
}

void PcBackend::Machine::on_interrupt(uc_engine*, uint32_t intno, void* self) { static_cast<Machine*>(self)->interrupt(intno); }

uint32_t PcBackend::Machine::on_in(uc_engine*, uint32_t port, int size, void* self) { return static_cast<Machine*>(self)->in(port, size); }

void PcBackend::Machine::on_out(uc_engine*, uint32_t port, int size, uint32_t value, void* self) {
  static_cast<Machine*>(self)->out(port, size, value);
}

// Every interrupt and exception comes here instead of going through the
// IDT: the services, the exceptions that stop the target, and software
// interrupts to handlers the target installed.
void PcBackend::Machine::interrupt(uint32_t vector) {
  const uint32_t eip = get(UC_X86_REG_EIP);
  uint8_t before[2] = {0, 0};
  read_memory(eip - 2, before);
  const bool software = before[0] == 0xCD && before[1] == vector;
  if (stepping_ && vector == 1 && !software && !step_trap_) return stop(Cause::Stepped);  // the host's own trap
  if (software && (vector == 0x21 || vector == 0x10 || vector == 0x16)) {
    if (vector == 0x21) dos();
    if (vector == 0x10) video();
    if (vector == 0x16) keyboard_bios();
    // The trap of a step does not come after an INT that the host served.
    if (stepping_ && cause_ == Cause::None) stop(Cause::Stepped);
    return;
  }
  if (vector < 18 || !software) {
    vector_ = vector;
    return stop(Cause::Exception);
  }
  if (handler_[vector] != 0) {
    // A software interrupt to the target's own handler: the host's IDT gate
    // is an interrupt gate, so IF is cleared on entry.
    soft_handler_ = handler_[vector];
    return stop(Cause::Handler);
  }
  // No gate for the vector: the processor raises "segment not present".
  rewind_ = 2;
  vector_ = 11;
  stop(Cause::Exception);
}

void PcBackend::Machine::dos() {
  const uint32_t eax = get(UC_X86_REG_EAX);
  switch ((eax >> 8) & 0xFF) {
    case 0x4C:
      ended_ = true;
      exit_status_ = static_cast<uint8_t>(eax);
      stop(Cause::End);
      return;
    case 0x48: {
      // Allocation in 16-byte units; the pages it reaches become present.
      const uint64_t size = (uint64_t{get(UC_X86_REG_EBX)} + 15) & ~uint64_t{15};
      if (uint64_t{heap_cur_} + size > heap_top_) {
        set(UC_X86_REG_EAX, 0);
        set(UC_X86_REG_EBX, heap_top_ - heap_cur_);
        set_flag(kFlagCarry, true);
        return;
      }
      set(UC_X86_REG_EAX, heap_cur_);
      map_range(heap_cur_, size, kPtePresent | kPteWritable);
      heap_cur_ = static_cast<uint32_t>(heap_cur_ + size);
      // No TLB flush is needed: absent pages are never cached.
      set_flag(kFlagCarry, false);
      return;
    }
    case 0x25: {
      const uint8_t v = static_cast<uint8_t>(eax);
      const uint32_t edx = get(UC_X86_REG_EDX);
      handler_[v] = edx;
      const uint64_t gate = edx == 0 ? 0
                                     : (uint64_t{edx & 0xFFFF} | uint64_t{kCodeSelector} << 16 | uint64_t{0x8E} << 40 |
                                        uint64_t{edx >> 16} << 48);
      uc_mem_write(uc_.get(), kIdtBase + v * 8u, &gate, 8);
      update_deliverable();
      set_flag(kFlagCarry, false);
      return;
    }
    case 0x35:
      set(UC_X86_REG_EBX, handler_[eax & 0xFF]);
      set_flag(kFlagCarry, false);
      return;
    default:
      set(UC_X86_REG_EAX, (eax & 0xFFFF0000u) | 1);  // invalid function
      set_flag(kFlagCarry, true);
      return;
  }
}

void PcBackend::Machine::video() {
  const uint32_t eax = get(UC_X86_REG_EAX);
  const uint16_t ax = static_cast<uint16_t>(eax);
  if (ax == 0x0013) {
    mode_ = 0;
    reset_dac(dac_);
    static const std::vector<uint8_t> zeros(kVgaWindowSize);
    uc_mem_write(uc_.get(), kVgaWindow, zeros.data(), zeros.size());
    set(UC_X86_REG_EDI, kVgaWindow);
  } else if (ax == 0x0003) {
    mode_ = 2;
  } else if (ax == 0x4F02) {
    const uint32_t bx = get(UC_X86_REG_EBX) & 0xFFFF;
    if ((bx & 0x1FF) == 0x110) {
      mode_ = 1;
      if (!(bx & 0x8000)) {
        static const std::vector<uint8_t> zeros(kLfbSize);
        uc_mem_write(uc_.get(), kLfbBase, zeros.data(), zeros.size());
      }
      set(UC_X86_REG_EDI, kLfbBase);
      set(UC_X86_REG_EAX, (eax & 0xFFFF0000u) | 0x004F);
    } else {
      set(UC_X86_REG_EAX, (eax & 0xFFFF0000u) | 0x014F);  // mode not supported
    }
  }
  // Other functions are ignored, as a BIOS ignores what it does not have.
}

void PcBackend::Machine::keyboard_bios() {
  const uint32_t eax = get(UC_X86_REG_EAX);
  switch ((eax >> 8) & 0xFF) {
    case 0x00:
    case 0x10:
      if (bios_keys_.empty()) {
        // Wait outside the engine; the INT is executed again once a key is there.
        rewind_ = 2;
        return stop(Cause::WaitKey);
      }
      set(UC_X86_REG_EAX, (eax & 0xFFFF0000u) | uint32_t{bios_keys_.front().scan} << 8 | bios_keys_.front().ascii);
      bios_keys_.pop_front();
      return;
    case 0x01:
    case 0x11:
      if (!bios_keys_.empty())
        set(UC_X86_REG_EAX, (eax & 0xFFFF0000u) | uint32_t{bios_keys_.front().scan} << 8 | bios_keys_.front().ascii);
      set_flag(kFlagZero, bios_keys_.empty());
      return;
    case 0x02:
      set(UC_X86_REG_EAX, eax & 0xFFFFFF00u);  // no shift key held
      return;
    default:
      return;
  }
}

uint32_t PcBackend::Machine::in(uint32_t port, int size) {
  const uint32_t mask = size == 1 ? 0xFF : size == 2 ? 0xFFFF : 0xFFFFFFFF;
  switch (port) {
    case 0x20: return isr_;
    case 0x21: return imr_;
    case 0x60: return port60_;
    case 0x64: return 0x1C;  // keyboard controller: idle
    case 0x3C7: return 3;    // DAC in read mode
    case 0x3C8: return dac_.dac_write_index;
    case 0x3C9: {
      const uint8_t v = dac_.dac[dac_read_index_][dac_read_component_];
      if (++dac_read_component_ == 3) {
        dac_read_component_ = 0;
        ++dac_read_index_;
      }
      return v;
    }
    case 0x3DA:
      // Input status: the retrace bits change on every read so that loops
      // waiting for the start or the end of a retrace always finish.
      retrace_ ^= 0x09;
      return retrace_;
    default: return 0xFFFFFFFF & mask;
  }
}

void PcBackend::Machine::out(uint32_t port, int size, uint32_t value) {
  for (int i = 0; i < size; ++i) {
    const uint32_t p = port + static_cast<uint32_t>(i);
    const uint8_t v = static_cast<uint8_t>(value >> (8 * i));
    switch (p) {
      case 0x20:
        if (v & 0x20) {  // end of interrupt: the line in service with the highest priority
          isr_ &= static_cast<uint8_t>(isr_ - 1);
          update_deliverable();
        }
        break;
      case 0x21:
        imr_ = v;
        update_deliverable();
        break;
      case 0x3C7:
        dac_read_index_ = v;
        dac_read_component_ = 0;
        break;
      case 0x3C8:
      case 0x3C9: dac_write(dac_, static_cast<uint16_t>(p), v); break;
      default: break;
    }
  }
}

// ---------------------------------------------------------------------------
// Interrupt lines

void PcBackend::Machine::key_arrived(Key k) {
  if (bios_keys_.size() < kBiosQueueSize) bios_keys_.push_back(k);
  irq_seen_ |= 2;
  if (handler_[kKeyboardVector] != 0) {
    scan_codes_.push_back(k.scan);
    irr_ |= 2;
  } else {
    port60_ = k.scan;
  }
  update_deliverable();
}

// A line can be delivered when it is requested, not masked, has a handler
// and no line of the same or a higher priority is in service.
void PcBackend::Machine::update_deliverable() {
  deliverable_ = false;
  for (unsigned line = 0; line < 2; ++line) {
    const uint8_t bit = static_cast<uint8_t>(1u << line);
    if (isr_ & ((bit << 1) - 1)) break;
    if ((irr_ & bit) && !(imr_ & bit) && handler_[kTimerVector + line] != 0) {
      deliverable_ = true;
      break;
    }
  }
  arm_block_hook();
}

// Pushes EFLAGS, CS and EIP and enters a handler with IF and TF clear. A
// stack that cannot take the frame gives a page fault.
std::optional<uint32_t> PcBackend::Machine::enter_handler(uint32_t handler) {
  const uint32_t esp = get(UC_X86_REG_ESP) - 12;
  uint32_t eflags = get(UC_X86_REG_EFLAGS);
  if (stepping_) eflags = (eflags & ~kFlagTrap) | step_trap_;  // not the host's trap flag
  const uint32_t frame[3] = {get(UC_X86_REG_EIP), kCodeSelector, eflags};
  if (!write_target(esp, frame, sizeof frame)) {
    set(UC_X86_REG_CR2, esp);
    return 14u;
  }
  set(UC_X86_REG_ESP, esp);
  set(UC_X86_REG_EFLAGS, eflags & ~(kFlagInterrupt | kFlagTrap));
  set(UC_X86_REG_EIP, handler);
  return std::nullopt;
}

// At a boundary between instructions: the ticks that came due, the user's
// keys, and at most one interrupt delivered to the target.
std::optional<uint32_t> PcBackend::Machine::service_lines(RunControl& rc, bool poll_user) {
  if (icount_ >= next_tick_) {
    while (icount_ >= next_tick_) {
      ++ticks_;
      next_tick_ += kTickInstructions;
    }
    irq_seen_ |= 1;
    // Without a handler of its own the BIOS serves the tick.
    if (handler_[kTimerVector] != 0) irr_ |= 1;
    if (poll_user) {
      if (rc.poll(0)) return kStopBreak;
      for (const Key k : rc.take_keys()) key_arrived(k);
    }
    update_deliverable();
  }
  if (!deliverable_ || !(get(UC_X86_REG_EFLAGS) & kFlagInterrupt)) return std::nullopt;
  for (unsigned line = 0; line < 2; ++line) {
    const uint8_t bit = static_cast<uint8_t>(1u << line);
    if (!(irr_ & bit) || (imr_ & bit) || handler_[kTimerVector + line] == 0) continue;
    if (const auto s = enter_handler(handler_[kTimerVector + line])) return fault(*s);
    isr_ |= bit;
    irr_ &= static_cast<uint8_t>(~bit);
    if (line == 1 && !scan_codes_.empty()) {
      port60_ = scan_codes_.front();
      scan_codes_.pop_front();
      if (!scan_codes_.empty()) irr_ |= 2;
    }
    break;
  }
  update_deliverable();
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Execution

// The engine keeps state of its own that goes wrong in two cases. It never
// delivers an exception through the IDT, so it never forgets one either: a
// second page fault or general protection fault after the first would come
// back as a double fault. And once a run has been stopped from a hook, with
// paging on, the exception of a later faulting instruction is lost (the
// engine returns as if nothing happened) or taken for a double fault. Going
// back to the state saved at start-up and writing the registers over it
// clears both; every run and step starts so.
void PcBackend::Machine::forget_fault() {
  uc_engine* uc = uc_.get();
  uc_context* now = nullptr;
  if (uc_context_alloc(uc, &now) != UC_ERR_OK) return;
  std::unique_ptr<uc_context, UcContextFree> keep(now);
  uc_context_save(uc, now);
  uc_context_restore(uc, clean_.get());
  const auto copy = [&](int id, size_t n) {
    alignas(16) uint8_t buf[64] = {};
    (void)n;
    if (uc_context_reg_read(now, id, buf) == UC_ERR_OK) uc_reg_write(uc, id, buf);
  };
  for (int id : {UC_X86_REG_CR0, UC_X86_REG_CR2, UC_X86_REG_CR3, UC_X86_REG_CR4, UC_X86_REG_GDTR, UC_X86_REG_IDTR})
    copy(id, 16);
  for (int id : {UC_X86_REG_CS, UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_FS, UC_X86_REG_GS,
                 UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI, UC_X86_REG_EDI,
                 UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_EIP, UC_X86_REG_EFLAGS, UC_X86_REG_DR0, UC_X86_REG_DR1,
                 UC_X86_REG_DR2, UC_X86_REG_DR3, UC_X86_REG_DR6, UC_X86_REG_DR7, UC_X86_REG_FPCW, UC_X86_REG_FPSW,
                 UC_X86_REG_FPTAG, UC_X86_REG_MXCSR})
    copy(id, 4);
  for (int id = UC_X86_REG_ST0; id <= UC_X86_REG_ST7; ++id) copy(id, 10);
  for (int id = UC_X86_REG_XMM0; id <= UC_X86_REG_XMM7; ++id) copy(id, 16);
}

uint32_t PcBackend::Machine::fault(uint32_t vector) {
  if (contributory(vector)) forget_fault();
  return vector;
}

std::optional<uint32_t> PcBackend::Machine::after_slice(uc_err e, bool stepping, RunControl& rc) {
  if (rewind_ != 0) set(UC_X86_REG_EIP, get(UC_X86_REG_EIP) - std::exchange(rewind_, 0));
  switch (e) {
    case UC_ERR_OK: break;
    case UC_ERR_INSN_INVALID: return fault(6);
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT:
    case UC_ERR_FETCH_PROT: return fault(14);
    default: return fault(13);
  }
  switch (std::exchange(cause_, Cause::None)) {
    case Cause::Exception: return fault(vector_);
    case Cause::End: return kStopEnded;
    case Cause::WaitKey: return wait_for_key(rc);
    case Cause::Handler:
      if (const auto s = enter_handler(std::exchange(soft_handler_, 0))) return fault(*s);
      return std::nullopt;
    case Cause::Event:
    case Cause::Stepped: return std::nullopt;
    case Cause::None: break;
  }
  // The engine returns by itself after HLT.
  const uint32_t eip = get(UC_X86_REG_EIP);
  uint8_t op = 0;
  read_memory(eip - 1, std::span(&op, 1));
  if (op == 0xF4) return halt(stepping, rc);
  return std::nullopt;
}

// INT 16h is waiting for a key: the time goes by a tick each 55 ms of
// waiting, and the interrupts of the ticks are delivered meanwhile.
std::optional<uint32_t> PcBackend::Machine::wait_for_key(RunControl& rc) {
  while (bios_keys_.empty()) {
    if (rc.poll(55)) return kStopBreak;
    for (const Key k : rc.take_keys()) key_arrived(k);
    if (!bios_keys_.empty()) break;
    const uint32_t eip = get(UC_X86_REG_EIP);
    icount_ = std::max(icount_, next_tick_);
    if (const auto s = service_lines(rc, false)) return s;
    if (get(UC_X86_REG_EIP) != eip) break;  // a handler was entered
  }
  return std::nullopt;
}

// HLT: the processor sleeps until the next interrupt. With IF clear nothing
// can wake it, and only the break key ends the wait.
std::optional<uint32_t> PcBackend::Machine::halt(bool stepping, RunControl& rc) {
  const uint32_t eip = get(UC_X86_REG_EIP);
  for (;;) {
    if (!stepping && rc.poll(55)) return kStopBreak;
    for (const Key k : rc.take_keys()) key_arrived(k);
    icount_ = std::max(icount_, next_tick_);
    if (const auto s = service_lines(rc, false)) return s;
    // Woken by a handler, or by a line the BIOS serves itself.
    if (get(UC_X86_REG_EIP) != eip || (get(UC_X86_REG_EFLAGS) & kFlagInterrupt) || stepping) return std::nullopt;
  }
}

// One instruction, by the trap flag as a debugger steps a processor: the
// engine's own instruction count loses the exceptions of the counted
// instruction once paging is on. The target never sees the host's trap flag:
// it is taken off EFLAGS afterwards (unless the instruction loaded EFLAGS
// itself) and off a copy that PUSHF made.
uint32_t PcBackend::Machine::trace(RunControl& rc) {
  if (ended_) return kStopEnded;
  for (;;) {
    const uint32_t eip = get(UC_X86_REG_EIP);
    uint8_t op[2] = {0, 0};
    read_memory(eip, op);
    const uint8_t code = op[0] == 0x66 ? op[1] : op[0];
    forget_fault();
    const uint32_t flags = get(UC_X86_REG_EFLAGS);
    step_trap_ = flags & kFlagTrap;
    set(UC_X86_REG_EFLAGS, flags | kFlagTrap);
    cause_ = Cause::None;
    stepping_ = true;
    arm_block_hook();
    const uc_err e = uc_emu_start(uc_.get(), eip, kNoExit, 0, 0);
    stepping_ = false;
    const uint32_t after = get(UC_X86_REG_EFLAGS);
    if (code != 0x9D && code != 0xCF) set(UC_X86_REG_EFLAGS, (after & ~kFlagTrap) | step_trap_);
    forget_fault();
    if (code == 0x9C && get(UC_X86_REG_EIP) != eip && !step_trap_) {
      uint8_t pushed[4];
      const uint32_t esp = get(UC_X86_REG_ESP);
      read_memory(esp + 1, std::span(pushed, 1));
      pushed[0] &= static_cast<uint8_t>(~(kFlagTrap >> 8));
      write_target(esp + 1, pushed, 1);
    }
    const bool waited = cause_ == Cause::WaitKey;
    if (!waited) ++icount_;
    if (const auto s = after_slice(e, true, rc)) return *s;
    if (waited && get(UC_X86_REG_EIP) == eip) continue;  // the key is there: now the INT
    if (const auto s = service_lines(rc)) return *s;
    return kStopOrdinary;
  }
}

uint32_t PcBackend::Machine::run(std::optional<uint32_t> until, RunControl& rc) {
  if (ended_) return kStopEnded;
  if (until && get(UC_X86_REG_EIP) == *until) {
    // Already there: go on until the address comes round again.
    if (const uint32_t s = trace(rc); s != kStopOrdinary) return s;
    if (get(UC_X86_REG_EIP) == *until) return kStopOrdinary;
  }
  for (;;) {
    if (const auto s = service_lines(rc)) return *s;
    const uint32_t eip = get(UC_X86_REG_EIP);
    if (until && eip == *until) return kStopOrdinary;
    cause_ = Cause::None;
    // The engine decides at translation time where a run stops; a block
    // translated earlier with the address inside it would run past it. The
    // block it translates now ends with the stop, which its instruction count
    // includes: a go-to that ends inside a block counts one more.
    if (until) uc_ctl_remove_cache(uc_.get(), *until, uint64_t{*until} + 1);
    forget_fault();
    arm_block_hook();
    const uc_err e = uc_emu_start(uc_.get(), eip, until ? *until : kNoExit, 0, 0);
    if (const auto s = after_slice(e, false, rc)) return *s;
  }
}

// ---------------------------------------------------------------------------
// Views

// View 0: the screen as the target drew it. View 1: the centre of the screen
// at twice the size. View 2: in mode 13h the 256 colours of the palette as a
// 16 x 16 chart, in the hi-colour mode the centre at four times the size.
void PcBackend::Machine::show(int view, MachineMemory& m) {
  const uint16_t machine_mode = m.video().mode;
  auto vram = m.vram();
  const auto zoom = [](int v, int mode) { return v == 1 ? 2 : (v == 2 && mode == 1) ? 4 : 1; };
  if (mode_ == 0 && machine_mode == kMode13h) {
    std::vector<uint8_t> px(kMode13hBytes);
    uc_mem_read(uc_.get(), kVgaWindow, px.data(), px.size());
    std::memcpy(m.video().dac, dac_.dac, sizeof dac_.dac);
    for (unsigned y = 0; y < 200; ++y)
      for (unsigned x = 0; x < 320; ++x) {
        uint8_t c;
        if (view == 2) {
          c = static_cast<uint8_t>((y * 16 / 200) * 16 + x * 16 / 320);
        } else {
          const int z = zoom(view, 0);
          c = px[(100 - 100 / z + y / z) * 320 + (160 - 160 / z + x / z)];
        }
        vram[y * 320 + x] = c;
      }
  } else if (mode_ == 1 && machine_mode == kModeVesa110h) {
    std::vector<uint8_t> px(kHiColourBytes);
    uc_mem_read(uc_.get(), kLfbBase, px.data(), px.size());
    const uint32_t stride = std::max<uint32_t>(line_distance(m.video()), 640);
    const int z = zoom(view, 1);
    for (unsigned y = 0; y < 200; ++y)
      for (unsigned x = 0; x < 320; ++x) {
        const size_t from = (100 - 100 / z + y / z) * kHiColourPitch + (160 - 160 / z + x / z) * 2;
        const size_t to = size_t{y} * stride + x * 2;
        if (to + 1 < vram.size()) {
          vram[to] = px[from];
          vram[to + 1] = px[from + 1];
        }
      }
  }
  // Any other pairing (no mode set yet, or the debugger chose another
  // mode) leaves video memory as it is.
}

// ---------------------------------------------------------------------------

PcBackend::PcBackend(const BackendOptions& options) : m_(std::make_unique<Machine>(options)) {}
PcBackend::~PcBackend() = default;
Registers PcBackend::registers() { return m_->registers(); }
SystemInfo PcBackend::system() { return m_->system(); }
uint16_t PcBackend::take_irqs() { return m_->take_irqs(); }
uint32_t PcBackend::initial_data_address() { return m_->initial_data_address(); }
void PcBackend::read_memory(uint32_t address, std::span<uint8_t> out) { m_->read_memory(address, out); }
uint32_t PcBackend::trace(RunControl& rc) { return m_->trace(rc); }
uint32_t PcBackend::run_to(uint32_t address, RunControl& rc) { return m_->run(address, rc); }
uint32_t PcBackend::run(RunControl& rc) { return m_->run(std::nullopt, rc); }
void PcBackend::show(int view, MachineMemory& m) { m_->show(view, m); }
bool PcBackend::ended() const { return m_->ended(); }
uint8_t PcBackend::exit_status() const { return m_->exit_status(); }
uint64_t PcBackend::instructions() const { return m_->instructions(); }
uint64_t PcBackend::ticks() const { return m_->ticks(); }

BackendEntry pc_backend_entry() {
  return BackendEntry{"pc", "a 32-bit protected-mode image on an emulated PC with a VGA (Unicorn)",
                      [](const BackendOptions& o) -> std::unique_ptr<Backend> { return std::make_unique<PcBackend>(o); }};
}

}  // namespace kmx
