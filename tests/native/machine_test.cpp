// The native machine as the host's commands drive it, against the backend
// itself: watchpoints in the debug registers, the stops in words, the
// breakpoints that other threads and forked children meet, the edits of
// registers and memory, the registers beyond the debugger's eight, the
// symbols and the program started again. Real programs (traps.c), really
// traced.
#include <signal.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kormalix/backend.h"
#include "kormalix/backends/native/debug_registers.h"
#include "kormalix/backends/native/fx_registers.h"
#include "kormalix/backends/native/native_backend.h"
#include "kormalix/backends/native/native_backend_class.h"
#include "kormalix/symbols/symbols.h"
#include "machine/block.h"

namespace {

using kmx::Watchpoint;
using Kind = kmx::Watchpoint::Kind;
using namespace kmx::native;

const std::string kTraps = TRAPS_PATH;

// ---- The pure rules -------------------------------------------------------

TEST(DebugRegisters, RangesSplitIntoAlignedPiecesOfOneTwoOrFour) {
  const struct {
    uint32_t address, length;
    std::vector<Piece> want;
  } cases[] = {
      {0x1000, 4, {{0x1000, 4}}},
      {0x1000, 1, {{0x1000, 1}}},
      {0x1002, 2, {{0x1002, 2}}},
      {0x1001, 2, {{0x1001, 1}, {0x1002, 1}}},
      {0x1001, 3, {{0x1001, 1}, {0x1002, 2}}},
      {0x1001, 4, {{0x1001, 1}, {0x1002, 2}, {0x1004, 1}}},
      {0x1000, 8, {{0x1000, 4}, {0x1004, 4}}},
      {0x1003, 6, {{0x1003, 1}, {0x1004, 4}, {0x1008, 1}}},
      {0xFFFFFFFE, 2, {{0xFFFFFFFE, 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(aligned_pieces(c.address, c.length), c.want) << std::hex << c.address << "+" << c.length;
}

TEST(DebugRegisters, PlanFitsFourRegistersOrSaysWhyNot) {
  const struct {
    const char* name;
    std::vector<Watchpoint> w;
    size_t slots;
    std::string refused;
  } cases[] = {
      {"none", {}, 0, ""},
      {"four words", {{Kind::Write, 0x100, 4}, {Kind::Read, 0x104, 4}, {Kind::Access, 0x108, 4}, {Kind::Write, 0x10C, 4}}, 4, ""},
      {"16 aligned bytes", {{Kind::Write, 0x100, 16}}, 4, ""},
      {"one unaligned word and a byte", {{Kind::Write, 0x101, 4}, {Kind::Write, 0x200, 1}}, 4, ""},
      {"five registers' worth",
       {{Kind::Write, 0x101, 4}, {Kind::Write, 0x200, 2}, {Kind::Write, 0x300, 1}},
       0,
       "the watchpoints need 5 debug registers; the processor has 4"},
      {"17 bytes", {{Kind::Write, 0x100, 17}}, 0, "the watchpoints need 5 debug registers; the processor has 4"},
      {"no bytes", {{Kind::Write, 0x100, 0}}, 0, "a watchpoint of 0 bytes watches nothing"},
      {"past the end of memory", {{Kind::Write, 0xFFFFFFFF, 2}}, 0, "a watchpoint cannot go past the end of memory"},
  };
  for (const auto& c : cases) {
    const DebugPlan p = plan_debug_registers(c.w);
    EXPECT_EQ(p.slots.size(), c.slots) << c.name;
    EXPECT_EQ(p.refused, c.refused) << c.name;
  }
  // Each slot names the watchpoint it is a piece of.
  const std::vector<Watchpoint> two = {{Kind::Write, 0x101, 2}, {Kind::Read, 0x200, 4}};
  const DebugPlan p = plan_debug_registers(two);
  const std::vector<DebugSlot> want = {{0x101, 1, Kind::Write, 0}, {0x102, 1, Kind::Write, 0}, {0x200, 4, Kind::Read, 1}};
  EXPECT_EQ(p.slots, want);
}

TEST(DebugRegisters, Dr7EnablesEachSlotWithItsAccessAndLength) {
  const struct {
    const char* name;
    std::vector<DebugSlot> slots;
    uint32_t dr7;
  } cases[] = {
      {"none", {}, 0},
      {"a written byte in DR0", {{0x100, 1, Kind::Write, 0}}, 0x00010001},
      {"a written word in DR0", {{0x100, 4, Kind::Write, 0}}, 0x000D0001},
      {"a read half-word in DR0 (read or write)", {{0x100, 2, Kind::Read, 0}}, 0x00070001},
      {"an accessed word in DR0", {{0x100, 4, Kind::Access, 0}}, 0x000F0001},
      {"DR1 written, 4 bytes", {{0x100, 1, Kind::Write, 0}, {0x104, 4, Kind::Write, 0}}, 0x00D10005},
      {"all four", {{0, 1, Kind::Write, 0}, {0, 2, Kind::Read, 0}, {0, 4, Kind::Write, 0}, {0, 4, Kind::Access, 0}}, 0xFD71'0055},
  };
  for (const auto& c : cases) EXPECT_EQ(dr7_for(c.slots), c.dr7) << c.name << std::hex << " got " << dr7_for(c.slots);
  const std::vector<DebugSlot> slots = {{0x100, 1, Kind::Write, 0}, {0x101, 1, Kind::Write, 0}, {0x200, 4, Kind::Access, 1}};
  const DebugRegisterValues v = debug_register_values(slots);
  EXPECT_EQ(v.address, (std::array<uint32_t, 4>{0x100, 0x101, 0x200, 0}));
  // DR6: B0-B3 name the slot, its watchpoint the answer; BS (a step) alone is none.
  EXPECT_EQ(watch_hit(0x1, slots), 0u);
  EXPECT_EQ(watch_hit(0x2, slots), 0u);
  EXPECT_EQ(watch_hit(0x4 | 0x4000, slots), 1u);
  EXPECT_EQ(watch_hit(0x4000, slots), std::nullopt);
  EXPECT_EQ(watch_hit(0x8, slots), std::nullopt);  // a register not in use
}

TEST(FxRegisters, FullTagWordFromTheAbridgedOneAndTheValues) {
  // st(i) values, 10 bytes each: mantissa (integer bit 63) and exponent.
  const auto value = [](uint64_t mantissa, uint16_t exponent) {
    std::array<uint8_t, 10> v{};
    std::memcpy(v.data(), &mantissa, 8);
    v[8] = static_cast<uint8_t>(exponent);
    v[9] = static_cast<uint8_t>(exponent >> 8);
    return v;
  };
  const auto one = value(0x8000000000000000, 0x3FFF);
  const auto zero = value(0, 0);
  const auto inf = value(0x8000000000000000, 0x7FFF);
  const auto denormal = value(1, 0);
  const auto unnormal = value(1, 0x3FFF);
  const struct {
    const char* name;
    uint8_t abridged;
    unsigned top;
    std::vector<std::array<uint8_t, 10>> stack;  // st0 first
    uint16_t want;
  } cases[] = {
      {"all empty", 0x00, 0, {}, 0xFFFF},
      {"one valid pushed: physical 7", 0x80, 7, {one}, 0x3FFF},
      {"zero at physical 0", 0x01, 0, {zero}, 0xFFFD},
      {"infinity, denormal, unnormal: special", 0x07, 0, {inf, denormal, unnormal}, 0xFFEA},
      {"two with TOP 6: st0 is physical 6", 0xC0, 6, {zero, one}, 0x1FFF},
  };
  for (const auto& c : cases) {
    std::array<uint8_t, 80> st{};
    for (size_t i = 0; i < c.stack.size(); ++i) std::memcpy(st.data() + i * 10, c.stack[i].data(), 10);
    const uint16_t fstat = static_cast<uint16_t>(c.top << 11);
    EXPECT_EQ(full_tag_word(c.abridged, fstat, st), c.want) << c.name << std::hex << " got " << full_tag_word(c.abridged, fstat, st);
  }
}

// ---- The real program -----------------------------------------------------

struct Traced {
  std::unique_ptr<kmx::Backend> b;
  std::unique_ptr<kmx::symbols::Table> image = kmx::symbols::Table::for_image(kTraps);
  LoadControl user;  // nobody at the keyboard: the waits only wait
  explicit Traced(std::vector<std::string> args) {
    kmx::BackendOptions o;
    o.target = kTraps;
    o.args = std::move(args);
    b = kmx::make_native_backend(o);
  }
  uint32_t at(const char* symbol) const { return image->resolve(symbol); }
  uint32_t run() { return b->run(user); }
  uint32_t trace() { return b->trace(user); }
  uint32_t run_to(const char* symbol) { return b->run_to(at(symbol), user); }
  uint32_t word(uint32_t address) {
    uint32_t v = 0;
    b->read_memory(address, std::span(reinterpret_cast<uint8_t*>(&v), 4));
    return v;
  }
};

TEST(NativeWatchpoints, RunsStopAfterEachStoreOrReadAndTheLastSetStands) {
  Traced t({"watch"});
  const uint32_t watched = t.at("watched");
  ASSERT_EQ(t.run_to("main"), kmx::kStopOrdinary);
  // The second of two watchpoints, its word: the stop names index 1.
  ASSERT_EQ(t.b->set_watchpoints({{Kind::Write, t.at("other_word"), 4}, {Kind::Write, watched, 4}}), "");
  ASSERT_EQ(t.run(), kmx::kVectorDebug);
  EXPECT_EQ(t.b->registers().eip, t.at("after_first_store"));
  EXPECT_EQ(t.word(watched), 1u);
  EXPECT_EQ(t.b->stop_facts().watch, 1u);
  EXPECT_EQ(t.b->stop_facts().words, "");
  ASSERT_EQ(t.run(), kmx::kVectorDebug);
  EXPECT_EQ(t.word(watched), 2u);
  // Refused: the earlier set stays.
  EXPECT_EQ(t.b->set_watchpoints({{Kind::Write, watched + 1, 4}, {Kind::Write, watched + 8, 3}}),
            "the watchpoints need 5 debug registers; the processor has 4");
  ASSERT_EQ(t.run(), kmx::kVectorDebug);
  EXPECT_EQ(t.word(watched), 3u);
  // A write watchpoint misses the read; a read one (read or write) has it,
  // on one byte of the word.
  ASSERT_EQ(t.b->set_watchpoints({{Kind::Read, watched + 2, 1}}), "");
  ASSERT_EQ(t.run(), kmx::kVectorDebug);
  EXPECT_EQ(t.b->registers().eip, t.at("read_back") + 5);  // movl watched,%eax: A1 and the address
  EXPECT_EQ(t.b->stop_facts().watch, 0u);
  // None: it runs to its end, its debug trap never delivered to it.
  ASSERT_EQ(t.b->set_watchpoints({}), "");
  EXPECT_EQ(t.run(), kmx::kStopEnded);
  EXPECT_EQ(t.b->end_description(), "exited with status 0");
}

TEST(NativeWatchpoints, ATraceOntoAWatchedStoreReportsTheWatchpoint) {
  Traced t({"watch"});
  ASSERT_EQ(t.run_to("first_store"), kmx::kStopOrdinary);
  ASSERT_EQ(t.b->set_watchpoints({{Kind::Write, t.at("watched"), 4}}), "");
  ASSERT_EQ(t.trace(), kmx::kVectorDebug);
  EXPECT_EQ(t.b->registers().eip, t.at("after_first_store"));
  EXPECT_EQ(t.b->stop_facts().watch, 0u);
  // The next step stores again: the watchpoint again; then a plain step.
  EXPECT_EQ(t.trace(), kmx::kVectorDebug);
  EXPECT_EQ(t.trace(), kmx::kVectorDebug);
  EXPECT_EQ(t.trace(), kmx::kStopOrdinary);  // the read back
  EXPECT_EQ(t.b->stop_facts().watch, std::nullopt);
}

TEST(NativeWatchpoints, ThreadsStartedAfterTheyAreSetAreWatchedToo) {
  Traced t({"threads"});
  ASSERT_EQ(t.run_to("main"), kmx::kStopOrdinary);
  ASSERT_EQ(t.b->set_watchpoints({{Kind::Write, t.at("watched"), 4}}), "");
  const uint32_t worker = t.at("worker");
  for (int hit = 0; hit < 2; ++hit) {
    ASSERT_EQ(t.run(), kmx::kVectorDebug) << "hit " << hit;
    const uint32_t eip = t.b->registers().eip;
    EXPECT_GT(eip, worker) << "in worker";
    EXPECT_LT(eip, worker + 0x80) << "in worker";
    EXPECT_EQ(t.b->stop_facts().watch, 0u);
  }
  EXPECT_EQ(t.run(), kmx::kStopEnded);
  EXPECT_EQ(t.b->end_description(), "exited with status 0");
}

TEST(NativeThreads, ABreakpointThatAnotherThreadMeetsStopsThere) {
  Traced t({"threads"});
  ASSERT_EQ(t.run_to("main"), kmx::kStopOrdinary);
  const uint32_t main_esp = t.b->registers().esp;
  t.b->set_breakpoints({t.at("worker")});
  for (int hit = 0; hit < 2; ++hit) {
    ASSERT_EQ(t.run(), kmx::kVectorBreakpoint) << "hit " << hit << ": " << t.b->end_description();
    const kmx::Registers r = t.b->registers();
    EXPECT_EQ(r.eip, t.at("worker"));
    EXPECT_GT(main_esp - r.esp, 0x10000u) << "the worker's own stack, not the first thread's";
    EXPECT_EQ(t.b->stop_facts().words, "");
  }
  // A trace goes on in the thread that stopped.
  EXPECT_EQ(t.trace(), kmx::kStopOrdinary);
  EXPECT_EQ(t.b->registers().eip, t.at("worker") + 1);  // push %ebp
  EXPECT_EQ(t.run(), kmx::kStopEnded);
  EXPECT_EQ(t.b->end_description(), "exited with status 0");
}

// A fault of another thread stops the run in that thread, at the faulting
// instruction, as the first thread's would; the next run delivers it, and
// the program's end tells the fault again (as after the first thread's).
TEST(NativeThreads, AnotherThreadsFaultStopsThere) {
  Traced t({"thread-segv"});
  ASSERT_EQ(t.run_to("main"), kmx::kStopOrdinary);
  const uint32_t main_esp = t.b->registers().esp;
  ASSERT_EQ(t.run(), kmx::kVectorPageFault) << t.b->end_description();
  const kmx::Registers r = t.b->registers();
  EXPECT_EQ(r.eip, t.at("write_zero") + 2);  // movl %eax,(%ecx)
  EXPECT_GT(main_esp - r.esp, 0x10000u) << "the thread's own stack";
  EXPECT_EQ(t.b->stop_facts().words, "SIGSEGV at 00000000 (write)");
  EXPECT_EQ(t.run(), kmx::kVectorPageFault);
  EXPECT_EQ(t.b->stop_facts().words.rfind("killed by SIGSEGV", 0), 0u) << t.b->stop_facts().words;
}

TEST(NativeFork, ChildrenRunWithoutTheBreakpointsOfTheParent) {
  const struct {
    const char* name;
    const char* mode;
    const char* go_to;  // the parent runs to here first (a go-to's breakpoint the child meets too)
    const char* breaks;
  } cases[] = {
      {"fork, a breakpoint in the child's code", "fork", nullptr, "child_work"},
      {"vfork, a breakpoint in the child's code", "vfork", nullptr, "child_work"},
      {"a go-to over the call of fork", "fork", "after_fork", "child_work"},
  };
  for (const auto& c : cases) {
    Traced t({c.mode});
    ASSERT_EQ(t.run_to("main"), kmx::kStopOrdinary) << c.name;
    t.b->set_breakpoints({t.at(c.breaks)});
    if (c.go_to) {
      ASSERT_EQ(t.run_to(c.go_to), kmx::kStopOrdinary) << c.name << ": " << t.b->end_description();
    }
    EXPECT_EQ(t.run(), kmx::kStopEnded) << c.name;
    EXPECT_EQ(t.b->end_description(), "exited with status 42") << c.name;
  }
}

TEST(NativeStops, TheStopInWords) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int runs;  // the stop of the last run
    uint32_t reason;
    std::string words;  // the start of them
  } cases[] = {
      {"a read of address 0", {"segv-read"}, 1, kmx::kVectorPageFault, "SIGSEGV at 00000000 (read)"},
      {"a write to address 0", {"segv-write"}, 1, kmx::kVectorPageFault, "SIGSEGV at 00000000 (write)"},
      {"abort()", {"abort"}, 1, 256 + SIGABRT, "SIGABRT raised by the program itself"},
      {"a signal from another process", {"term"}, 1, 256 + SIGTERM, "SIGTERM sent by process "},
      {"an exit status", {"exit", "3"}, 1, kmx::kStopEnded, "exited with status 3"},
      {"killed", {"kill9"}, 1, 256 + SIGKILL, "killed by SIGKILL"},
      {"the end after the fault: it stays", {"segv-read"}, 3, kmx::kVectorPageFault, "killed by SIGSEGV"},
  };
  for (const auto& c : cases) {
    Traced t(c.args);
    uint32_t reason = 0;
    for (int i = 0; i < c.runs; ++i) reason = t.run();
    EXPECT_EQ(reason, c.reason) << c.name;
    const std::string words = t.b->stop_facts().words;
    EXPECT_TRUE(words.starts_with(c.words)) << c.name << ": " << words;
  }
  // Ordinary stops and breakpoints have none.
  Traced t({"watch"});
  EXPECT_EQ(t.trace(), kmx::kStopOrdinary);
  EXPECT_EQ(t.b->stop_facts().words, "");
  t.b->set_breakpoints({t.at("store_three")});
  EXPECT_EQ(t.run(), kmx::kVectorBreakpoint);
  EXPECT_EQ(t.b->stop_facts().words, "");
  EXPECT_EQ(t.b->stop_facts().watch, std::nullopt);
}

TEST(NativeEdits, RegistersAndMemoryChangeForTheNextRequest) {
  Traced t({"segv-read"});
  ASSERT_EQ(t.run(), kmx::kVectorPageFault);
  ASSERT_EQ(t.b->registers().eip, t.at("bad_read"));
  // Past the fault for ever repeated: EIP moved on, its fault left behind.
  EXPECT_EQ(t.b->set_register("eip", t.at("after_bad_read")), "");
  EXPECT_EQ(t.b->set_register("eax", 0x12345678), "");
  EXPECT_EQ(t.b->registers().eax, 0x12345678u);
  EXPECT_EQ(t.b->set_register("cr0", 1), "no register cr0 (eax ebx ecx edx esi edi esp ebp eip eflags)");
  EXPECT_EQ(t.b->set_register("eflags", t.b->registers().eflags | 1), "");
  EXPECT_EQ(t.b->registers().eflags & 1, 1u);
  // Code is read-only to the program, not to the host; a page that is not there is refused.
  const uint8_t nop = 0x90;
  EXPECT_EQ(t.b->write_memory(t.at("read_back"), std::span(&nop, 1)), "");
  uint8_t back = 0;
  t.b->read_memory(t.at("read_back"), std::span(&back, 1));
  EXPECT_EQ(back, 0x90);
  const uint8_t four[4] = {1, 2, 3, 4};
  EXPECT_EQ(t.b->write_memory(0, four), "cannot write 4 bytes at 00000000");
  EXPECT_EQ(t.run(), kmx::kStopEnded);
  EXPECT_EQ(t.b->end_description(), "exited with status 0");
}

TEST(NativeEdits, AWriteOverABreakpointIsWhatTheNextRunFinds) {
  Traced t({"watch"});
  const uint32_t store = t.at("after_first_store");  // movl $2, watched: C7 05 addr 02 00 00 00
  ASSERT_EQ(t.run_to("main"), kmx::kStopOrdinary);
  t.b->set_breakpoints({store});
  ASSERT_EQ(t.run(), kmx::kVectorBreakpoint);
  // The immediate becomes 7; the breakpoint byte is not in the program at the stop.
  const uint8_t seven = 7;
  ASSERT_EQ(t.b->write_memory(store + 6, std::span(&seven, 1)), "");
  uint8_t op = 0;
  t.b->read_memory(store, std::span(&op, 1));
  EXPECT_EQ(op, 0xC7);
  t.b->set_breakpoints({store, t.at("read_back")});
  ASSERT_EQ(t.run(), kmx::kVectorBreakpoint);
  EXPECT_EQ(t.b->registers().eip, t.at("read_back"));
  // The third store has run too: 3; the edited one stored 7 before it.
  EXPECT_EQ(t.word(t.at("watched")), 3u);
}

TEST(NativeMachine, RegistersBeyondTheDebuggersEight) {
  Traced t({"watch"});
  ASSERT_EQ(t.run_to("main"), kmx::kStopOrdinary);
  std::vector<kmx::MachineRegister> regs = t.b->machine_registers();
  const auto find = [&](const std::string& name) -> const kmx::MachineRegister* {
    for (const auto& r : regs)
      if (r.name == name) return &r;
    return nullptr;
  };
  const auto u = [](const kmx::MachineRegister* r) {
    uint32_t v = 0;
    std::memcpy(&v, r->value.data(), std::min<size_t>(4, r->value.size()));
    return v;
  };
  for (const char* name : {"cs", "ds", "es", "fs", "gs", "ss", "fs_base", "gs_base", "st0", "st7", "fctrl", "fstat", "ftag",
                           "xmm0", "xmm7", "mxcsr"})
    ASSERT_NE(find(name), nullptr) << name;
  EXPECT_EQ(u(find("cs")), 0x23u);  // the kernel's 32-bit user code segment
  EXPECT_EQ(u(find("ss")), 0x2Bu);
  EXPECT_EQ(find("st0")->value.size(), 10u);
  EXPECT_EQ(find("xmm0")->value.size(), 16u);
  EXPECT_EQ(u(find("fctrl")), 0x37Fu);  // as the kernel starts every program
  EXPECT_EQ(u(find("ftag")), 0xFFFFu);
  EXPECT_EQ(u(find("mxcsr")), 0x1F80u);
  // glibc's thread pointer: GS names the thread's TLS entry, whose base
  // holds the thread's own address.
  EXPECT_NE(u(find("gs")), 0u);
  const uint32_t base = u(find("gs_base"));
  ASSERT_NE(base, 0u);
  EXPECT_EQ(t.word(base), base);
}

TEST(NativeMachine, SymbolsSourceAndBacktraceForTheHost) {
  Traced t({"threads"});
  t.b->set_breakpoints({t.at("worker")});
  ASSERT_EQ(t.run(), kmx::kVectorBreakpoint);
  EXPECT_EQ(t.b->describe(t.at("worker") + 3), "worker+0x3");
  const std::optional<kmx::SourcePlace> at = t.b->source_place(t.at("child_work"));
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->file, "traps.c");
  EXPECT_GT(at->line, 0);
  const std::vector<kmx::CallFrame> bt = t.b->backtrace(8);
  ASSERT_FALSE(bt.empty());
  EXPECT_EQ(bt[0].where, "worker");
  ASSERT_TRUE(bt[0].source.has_value());
  EXPECT_EQ(bt[0].source->file, "traps.c");
  EXPECT_LE(bt.size(), 8u);
}

TEST(NativeRestart, TheProgramStartsAgainAsItWasMade) {
  Traced t({"exit", "3"});
  EXPECT_EQ(t.run(), kmx::kStopEnded);
  EXPECT_EQ(t.b->end_description(), "exited with status 3");
  // Again after its end; then again from a stop, with its breakpoints gone.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(t.b->restart(), "") << round;
    EXPECT_EQ(t.b->end_description(), "");
    EXPECT_EQ(t.b->registers().eip, t.image->resolve("_start")) << round;
    EXPECT_EQ(t.b->stop_facts().words, "");
    t.b->set_breakpoints({t.at("main")});
    ASSERT_EQ(t.run(), kmx::kVectorBreakpoint) << round;
  }
  ASSERT_EQ(t.b->restart(), "");
  EXPECT_EQ(t.run(), kmx::kStopEnded);
  EXPECT_EQ(t.b->end_description(), "exited with status 3");
}

}  // namespace
