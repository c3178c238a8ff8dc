// The emulated PC's debugging: watchpoints (the page table bits a watched
// page withholds, and the stops after the accessing instruction on runs and
// traces), breakpoints changed between runs, a stop in words, register and
// memory edits, the registers beyond the debugger's, the frames of a flat
// image and a restart.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "kormalix/backends/pc/cpu.h"
#include "kormalix/backends/pc/debug.h"
#include "kormalix/backends/pc/layout.h"
#include "machine/block.h"
#include "pc_fixture.h"

using namespace pctest;
using kmx::Watchpoint;
using Kind = kmx::Watchpoint::Kind;
namespace pc = kmx::pc;

namespace {

uint32_t read32(kmx::PcBackend& b, uint32_t a) {
  uint8_t v[4];
  b.read_memory(a, v);
  return v[0] | v[1] << 8 | v[2] << 16 | uint32_t{v[3]} << 24;
}

std::optional<kmx::MachineRegister> machine_register(kmx::PcBackend& b, const std::string& name) {
  for (kmx::MachineRegister& r : b.machine_registers())
    if (r.name == name) return std::move(r);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The rules

TEST(PcDebugRules, PageTableBitsOfAWatchedPage) {
  constexpr uint32_t P = pc::kPtePresent, W = pc::kPteWritable, HP = pc::kPteWithheldPresent, HW = pc::kPteWithheldWritable;
  constexpr uint32_t frame = 0x00123000;
  struct Case {
    uint32_t pte, bits, withheld;
  } const cases[] = {
      {frame | P | W, W, frame | P | HW},  // writes fault, reads do not
      {frame | P | W, P, frame | HP | W},  // every reference faults
      {frame | P | W, P | W, frame | HP | HW},
      {frame | P, W, frame | P},  // read-only already: nothing to withhold
      {frame, P | W, frame},      // absent: stays absent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pte);
    EXPECT_EQ(pc::withhold(c.pte, c.bits), c.withheld);
    EXPECT_EQ(pc::give_back(c.withheld), c.pte);
    EXPECT_EQ(pc::pte_present(c.withheld), (c.pte & P) != 0);
    // Withholding again changes nothing.
    EXPECT_EQ(pc::withhold(c.withheld, c.bits), c.withheld);
  }
  EXPECT_EQ(pc::withheld_for(Kind::Write), W);
  EXPECT_EQ(pc::withheld_for(Kind::Read), P);
  EXPECT_EQ(pc::withheld_for(Kind::Access), P);
}

TEST(PcDebugRules, WhichAccessAWatchpointSees) {
  struct Case {
    Watchpoint w;
    bool write;
    uint64_t address, size;
    bool seen;
  } const cases[] = {
      {{Kind::Write, 0x1000, 4}, true, 0x1000, 4, true},
      {{Kind::Write, 0x1000, 4}, false, 0x1000, 4, false},  // a read of a written-watched byte
      {{Kind::Read, 0x1000, 4}, true, 0x1000, 4, false},
      {{Kind::Read, 0x1000, 4}, false, 0x1002, 1, true},
      {{Kind::Access, 0x1000, 4}, true, 0x1003, 1, true},
      {{Kind::Access, 0x1000, 4}, false, 0x1003, 1, true},
      {{Kind::Write, 0x1000, 4}, true, 0x0FFD, 4, true},   // its last byte is the first watched
      {{Kind::Write, 0x1000, 4}, true, 0x0FFC, 4, false},  // ends right before
      {{Kind::Write, 0x1000, 4}, true, 0x1004, 1, false},  // starts right after
      {{Kind::Write, 0xFFFFFFFF, 1}, true, 0xFFFFFFFF, 1, true},
      {{Kind::Write, 0x1000, 0x10000}, true, 0x10FFF, 1, true},  // any length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.w.address << "+" << c.w.length << " access " << c.address << "+" << c.size);
    EXPECT_EQ(pc::sees(c.w, c.write, c.address, c.size), c.seen);
  }
}

TEST(PcDebugRules, WatchpointsThatCannotBeSetAndTheirPages) {
  EXPECT_EQ(pc::refusal({Kind::Write, 0x100000, 0}), "a watchpoint at 00100000 of no bytes");
  EXPECT_EQ(pc::refusal({Kind::Write, 0xFFFFFFFE, 4}), "a watchpoint at FFFFFFFE of 4 bytes goes past FFFFFFFF");
  EXPECT_EQ(pc::refusal({Kind::Write, 0xFFFFFFFC, 4}), "");
  struct Case {
    Watchpoint w;
    uint32_t first, last;
  } const cases[] = {
      {{Kind::Write, 0x100FFF, 1}, 0x100, 0x100},
      {{Kind::Write, 0x100FFF, 2}, 0x100, 0x101},
      {{Kind::Write, 0x101000, 0x1000}, 0x101, 0x101},
      {{Kind::Write, 0xFFFFFFFC, 4}, 0xFFFFF, 0xFFFFF},
  };
  for (const Case& c : cases) {
    const pc::PageSpan s = pc::pages_of(c.w);
    EXPECT_EQ(s.first, c.first) << std::hex << c.w.address;
    EXPECT_EQ(s.last, c.last) << std::hex << c.w.address;
  }
}

TEST(PcDebugRules, ExceptionsInWords) {
  struct Case {
    uint32_t vector;
    const char* words;
  } const cases[] = {
      {0, "#DE at 0008:00101234"},
      {1, "#DB at 0008:00101234"},
      {2, ""},
      {3, "#BP at 0008:00101234"},
      {6, "#UD at 0008:00101234"},
      {8, "#DF at 0008:00101234"},
      {9, ""},
      {11, "#NP at 0008:00101234"},
      {12, "#SS at 0008:00101234"},
      {13, "#GP at 0008:00101234"},
      {14, "#PF at 0008:00101234 referencing 0000ABCD"},
      {15, ""},
      {17, "#AC at 0008:00101234"},
      {18, ""},
      {kmx::kStopOrdinary, ""},
      {kmx::kStopBreak, ""},
      {kmx::kStopEnded, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(pc::exception_words(c.vector, 8, 0x101234, 0xABCD), c.words) << c.vector;
}

TEST(PcDebugRules, ChainOfSavedFramePointers) {
  // Stack words: frame at 1000h -> 1010h -> 1020h -> 0.
  const std::map<uint32_t, uint32_t> stack = {{0x1000, 0x1010}, {0x1004, 0x500}, {0x1010, 0x1020},
                                              {0x1014, 0x600},  {0x1020, 0},     {0x1024, 0x700}};
  const auto read = [&](uint32_t a) -> std::optional<uint32_t> {
    const auto it = stack.find(a);
    return it == stack.end() ? std::nullopt : std::optional(it->second);
  };
  kmx::Registers r;
  r.eip = 0x400;
  r.esp = 0xFF0;
  r.ebp = 0x1000;
  struct Case {
    uint32_t ebp;
    uint32_t esp;
    int max;
    std::vector<uint32_t> pcs;
  } const cases[] = {
      {0x1000, 0xFF0, 10, {0x400, 0x500, 0x600, 0x700}},  // ends at a saved EBP of 0
      {0x1000, 0xFF0, 2, {0x400, 0x500}},
      {0x1000, 0xFF0, 0, {}},
      {0x1000, 0x1008, 10, {0x400}},  // EBP below ESP is no frame
      {0, 0xFF0, 10, {0x400}},
      {0x2000, 0xFF0, 10, {0x400}},  // unreadable
      {0x1010, 0xFF0, 10, {0x400, 0x600, 0x700}},
  };
  for (const Case& c : cases) {
    r.ebp = c.ebp;
    r.esp = c.esp;
    EXPECT_EQ(pc::ebp_chain(r, read, c.max), c.pcs) << std::hex << c.ebp << " " << c.esp << " " << c.max;
  }
  // A chain that goes down the stack is cut where it turns.
  const auto loop = [](uint32_t a) -> std::optional<uint32_t> { return a == 0x1000 ? 0x1000 : 0x800; };
  r.ebp = 0x1000;
  r.esp = 0xFF0;
  EXPECT_EQ(pc::ebp_chain(r, loop, 10), (std::vector<uint32_t>{0x400, 0x800}));
}

TEST(PcDebugRules, RegistersTheDebuggerShowsByName) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"eax", UC_X86_REG_EAX}, {"ebx", UC_X86_REG_EBX}, {"ecx", UC_X86_REG_ECX}, {"edx", UC_X86_REG_EDX}, {"esi", UC_X86_REG_ESI},
      {"edi", UC_X86_REG_EDI}, {"esp", UC_X86_REG_ESP}, {"ebp", UC_X86_REG_EBP}, {"eip", UC_X86_REG_EIP}, {"eflags", UC_X86_REG_EFLAGS},
      {"ax", std::nullopt},    {"cs", std::nullopt},    {"EAX", std::nullopt},   {"", std::nullopt}};
  for (const auto& [name, id] : cases) EXPECT_EQ(pc::shown_register(name), id) << name;
}

// ---------------------------------------------------------------------------
// Watchpoints on the machine

constexpr uint32_t kData = kBase + 0x2000;  // a page of its own, after the code's
constexpr uint32_t kVideo = pc::kVgaWindow + 10;

// Each instruction's end, from the code's start: where a watchpoint stops.
const Bytes kWatched = pad(cat({mov_eax(7),                      // 5
                                store_eax(kData),                // 10
                                load_eax(kData),                 // 15
                                inc_mem(kData + 4),              // 21: reads and writes [kData+4]
                                store_eax(kData),                // 26: the same value again
                                {0xA2, 0x0A, 0x00, 0x0A, 0x00},  // 31: mov [A000Ah],al
                                mov_eax(0x4C00),
                                int_(0x21)}),
                           0x3000);

struct WatchCase {
  const char* name;
  std::vector<Watchpoint> watches;
  std::vector<std::pair<uint32_t, size_t>> stops;  // EIP after the instruction (from the code's start), the watchpoint
};

class Watches : public ::testing::TestWithParam<WatchCase> {
 protected:
  Images images;
};

TEST_P(Watches, StopAfterTheAccessingInstructionOnRunsAndTraces) {
  const WatchCase& c = GetParam();
  for (const bool traced : {false, true}) {
    SCOPED_TRACE(traced ? "traced" : "run");
    auto b = images.load(kWatched);
    ASSERT_EQ(b->set_watchpoints(c.watches), "");
    Script rc;
    rc.by_ticks_of(*b);
    std::vector<std::pair<uint32_t, size_t>> stops;
    for (int i = 0; i < 100; ++i) {
      const uint32_t r = traced ? b->trace(rc) : b->run(rc);
      if (r == kmx::kStopEnded) break;
      if (traced && r == kmx::kStopOrdinary) continue;
      ASSERT_EQ(r, kmx::kVectorDebug) << "at " << std::hex << b->registers().eip;
      const kmx::StopFacts f = b->stop_facts();
      ASSERT_TRUE(f.watch.has_value());
      EXPECT_EQ(f.words, "");
      stops.emplace_back(b->registers().eip - kBase, *f.watch);
    }
    EXPECT_EQ(stops, c.stops);
    // The target saw nothing of it: its stores and the fault address.
    EXPECT_TRUE(b->ended());
    EXPECT_EQ(read32(*b, kData), 7u);
    EXPECT_EQ(read32(*b, kData + 4), 0x90909091u);  // the image's padding, once increased
    EXPECT_EQ(machine_register(*b, "cr2")->value, (std::vector<uint8_t>{0, 0, 0, 0}));
  }
}

const WatchCase kWatchCases[] = {
    {"write", {{Kind::Write, kData, 4}}, {{10, 0}, {26, 0}}},
    {"read", {{Kind::Read, kData, 4}}, {{15, 0}}},
    {"access", {{Kind::Access, kData + 4, 1}}, {{21, 0}}},
    {"write_of_two_bytes_across_two_stores", {{Kind::Write, kData + 3, 2}}, {{10, 0}, {21, 0}, {26, 0}}},
    // Over the code's own page too: its instructions are fetched, not read.
    {"read_of_any_length", {{Kind::Read, kBase, 0x3000}}, {{15, 0}, {21, 0}}},
    {"video_memory", {{Kind::Write, kVideo, 1}}, {{31, 0}}},
    {"two_named_by_their_index", {{Kind::Write, kVideo, 1}, {Kind::Access, kData + 4, 4}}, {{21, 1}, {31, 0}}},
    {"byte_beside_the_watched_ones", {{Kind::Write, kData + 8, 4}}, {}},
};
INSTANTIATE_TEST_SUITE_P(Pc, Watches, ::testing::ValuesIn(kWatchCases), [](const auto& i) { return std::string(i.param.name); });

TEST(PcWatch, PageMappedAfterTheWatchpointWasSetIsWatched) {
  // alloc 100 bytes -> eax; mov edi,eax; mov [edi],ebx; jmp $
  const Bytes code = cat({mov_eax(0x4800), mov_ebx(100), int_(0x21), {0x89, 0xC7}, {0x89, 0x1F}, kHang});
  Images images;
  auto b = images.load(code);
  const uint32_t heap = b->system().heap_base;
  ASSERT_EQ(b->set_watchpoints({{Kind::Write, heap, 4}}), "");
  Script rc;
  rc.by_ticks_of(*b);
  ASSERT_EQ(b->run(rc), kmx::kVectorDebug);
  EXPECT_EQ(b->registers().eip, kBase + 16);
  EXPECT_EQ(read32(*b, heap), 100u);
}

// An instruction traced before the watchpoint was set was translated
// without the memory hooks: its step with them is translated anew, or the
// second of two reads of one page (the first fills the engine's TLB) would
// not be seen.
TEST(PcWatch, InstructionTracedBeforeTheWatchpointIsSeen) {
  // 0: mov esi,kData; 5: mov edi,kData+8; 10: cmpsd; 11: jmp 0
  Images images;
  auto b = images.load(pad(cat({mov(0xBE, kData), mov(0xBF, kData + 8), {0xA7, 0xEB, 0xF3}}), 0x3000));
  Script rc;
  rc.by_ticks_of(*b);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(b->trace(rc), kmx::kStopOrdinary);
  ASSERT_EQ(b->registers().eip, kBase);
  ASSERT_EQ(b->set_watchpoints({{Kind::Read, kData + 8, 4}}), "");
  for (int i = 0; i < 2; ++i) ASSERT_EQ(b->trace(rc), kmx::kStopOrdinary);
  EXPECT_EQ(b->trace(rc), kmx::kVectorDebug);
  EXPECT_EQ(b->registers().eip, kBase + 11);
  EXPECT_EQ(b->run(rc), kmx::kVectorDebug);  // once round the loop
  EXPECT_EQ(b->registers().eip, kBase + 11);
}

// Code that touches a watched page all the time, never a watched byte, is
// still broken into when its time slice ends, long before a tick.
TEST(PcWatch, BreakKeyIsSeenWhileAWatchedPageIsTouchedAllTheTime) {
  // 0: mov [kData+8],eax; 5: jmp 0
  Images images;
  auto b = images.load(pad(cat({store_eax(kData + 8), {0xEB, 0xF9}}), 0x3000));
  ASSERT_EQ(b->set_watchpoints({{Kind::Write, kData, 4}}), "");
  Script rc{brk()};
  EXPECT_EQ(b->run(rc), kmx::kStopBreak);
  EXPECT_EQ(b->ticks(), 0u);
}

TEST(PcWatch, ReplacedClearedAndRefusedSets) {
  Images images;
  auto b = images.load(kWatched);
  Script rc;
  rc.by_ticks_of(*b);
  ASSERT_EQ(b->set_watchpoints({{Kind::Write, kData, 4}}), "");
  // A set that cannot be made keeps the earlier one.
  EXPECT_EQ(b->set_watchpoints({{Kind::Read, kData, 4}, {Kind::Write, kData, 0}}), "a watchpoint at 00102000 of no bytes");
  ASSERT_EQ(b->run(rc), kmx::kVectorDebug);
  EXPECT_EQ(b->registers().eip, kBase + 10);
  // Replaced: now the read.
  ASSERT_EQ(b->set_watchpoints({{Kind::Read, kData, 4}}), "");
  ASSERT_EQ(b->run(rc), kmx::kVectorDebug);
  EXPECT_EQ(b->registers().eip, kBase + 15);
  // Cleared: on to the end; the memory reads as it is.
  ASSERT_EQ(b->set_watchpoints({}), "");
  EXPECT_EQ(b->run(rc), kmx::kStopEnded);
  EXPECT_EQ(b->stop_facts().watch, std::nullopt);
  EXPECT_EQ(b->stop_facts().words, "exited with status 0");
}

// ---------------------------------------------------------------------------
// Breakpoints set and cleared between runs, with go-to

TEST(PcBreak, SetAndClearedAtAnyStopTakeEffectOnTheNextRun) {
  // 0: inc eax; 1: inc ebx; 2: inc ecx; 3: cmp eax,3; 6: jne 0; 8: mov eax,4C00h; 13: int 21h
  const Bytes code = cat({{0x40, 0x43, 0x41, 0x83, 0xF8, 0x03, 0x75, 0xF8}, mov_eax(0x4C00), int_(0x21)});
  struct Move {
    std::optional<std::vector<uint32_t>> breaks;  // set before the move (offsets); nothing: unchanged
    std::optional<uint32_t> go_to;                // a go-to (offset), else a run
    uint32_t reason;
    uint32_t eip, eax;
  } const moves[] = {
      {std::vector<uint32_t>{1, 2}, {}, 3, 1, 1},
      {{}, {}, 3, 2, 1},
      {std::vector<uint32_t>{2}, {}, 3, 2, 2},  // the one at 1 disabled
      {std::vector<uint32_t>{1}, 8, 3, 1, 3},   // a breakpoint on the way of a go-to
      {{}, 2, kmx::kStopOrdinary, 2, 3},
      {std::vector<uint32_t>{8, 1}, 8, kmx::kStopOrdinary, 8, 3},  // at the go-to's own address
      {std::vector<uint32_t>{}, {}, kmx::kStopEnded, 15, 0x4C00},
  };
  Images images;
  auto b = images.load(code);
  Script rc;
  rc.by_ticks_of(*b);
  int i = 0;
  for (const Move& m : moves) {
    SCOPED_TRACE(i++);
    if (m.breaks) {
      std::vector<uint32_t> at;
      for (const uint32_t o : *m.breaks) at.push_back(kBase + o);
      b->set_breakpoints(at);
    }
    EXPECT_EQ(m.go_to ? b->run_to(kBase + *m.go_to, rc) : b->run(rc), m.reason);
    EXPECT_EQ(b->registers().eip, kBase + m.eip);
    EXPECT_EQ(b->registers().eax, m.eax);
    EXPECT_EQ(b->stop_facts().words, m.reason == kmx::kStopEnded ? "exited with status 0" : "");
  }
}

// ---------------------------------------------------------------------------
// Registers and memory

TEST(PcEdit, RegistersTheDebuggerShowsAreSetForTheNextRequest) {
  Images images;
  auto b = images.load(cat({{0x90}, kHang}));  // nop
  struct Case {
    const char* name;
    uint32_t value;
    uint32_t kmx::Registers::*field;
  } const cases[] = {
      {"eax", 0x11111111, &kmx::Registers::eax}, {"ebx", 0x22222222, &kmx::Registers::ebx}, {"ecx", 0x33, &kmx::Registers::ecx},
      {"edx", 0x44, &kmx::Registers::edx},       {"esi", 0x55, &kmx::Registers::esi},       {"edi", 0x66, &kmx::Registers::edi},
      {"ebp", 0x77, &kmx::Registers::ebp},       {"esp", 0x201000, &kmx::Registers::esp},   {"eflags", 0x203, &kmx::Registers::eflags},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(b->set_register(c.name, c.value), "") << c.name;
    EXPECT_EQ(b->registers().*(c.field), c.value) << c.name;
  }
  EXPECT_NE(b->set_register("ax", 1), "");
  // EIP set: the next trace runs from there.
  ASSERT_EQ(b->set_register("eip", kBase + 1), "");
  Script rc;
  rc.by_ticks_of(*b);
  EXPECT_EQ(b->trace(rc), kmx::kStopOrdinary);
  EXPECT_EQ(b->registers().eip, kBase + 1);  // jmp $
  EXPECT_EQ(b->registers().eax, 0x11111111u);
}

TEST(PcEdit, MemoryWritesReachCodeAlreadyTranslatedAndVideoMemory) {
  // 0: mov eax,1; 5: jmp 0
  Images images;
  auto b = images.load(cat({mov_eax(1), {0xEB, 0xF9}}));
  Script rc;
  rc.by_ticks_of(*b);
  ASSERT_EQ(b->run_to(kBase + 5, rc), kmx::kStopOrdinary);
  ASSERT_EQ(b->registers().eax, 1u);
  const uint8_t two[] = {2, 0, 0, 0};
  ASSERT_EQ(b->write_memory(kBase + 1, two), "");
  ASSERT_EQ(b->run_to(kBase + 5, rc), kmx::kStopOrdinary);  // once round the loop
  EXPECT_EQ(b->registers().eax, 2u);

  const uint8_t pixels[] = {1, 2, 3};
  for (const uint32_t at : {pc::kVgaWindow, pc::kLfbBase + 0x100}) {
    ASSERT_EQ(b->write_memory(at, pixels), "") << std::hex << at;
    uint8_t back[3] = {};
    b->read_memory(at, back);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 3), std::vector<uint8_t>(pixels, pixels + 3));
  }
  EXPECT_EQ(b->write_memory(0, pixels), "cannot write 3 bytes at 00000000");
  EXPECT_EQ(b->write_memory(pc::kRamEnd - 1, pixels), "cannot write 3 bytes at 03FFFFFF");  // its end is absent
  EXPECT_EQ(b->write_memory(0xFFFFFFFF, std::span(pixels, 1)), "cannot write 1 byte at FFFFFFFF");
  EXPECT_EQ(b->write_memory(0xFFFFFFFE, pixels), "cannot write 3 bytes at FFFFFFFE");
}

TEST(PcEdit, RegistersBeyondTheDebuggersAsTheEngineGivesThem) {
  // fninit; fld1; fldz (the machine gives its targets no SSE: CR4.OSFXSR is clear)
  Images images;
  auto b = images.load(cat({{0xDB, 0xE3, 0xD9, 0xE8, 0xD9, 0xEE}, kHang}));
  Script rc;
  rc.by_ticks_of(*b);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(b->trace(rc), kmx::kStopOrdinary);
  using V = std::vector<uint8_t>;
  const std::pair<const char*, V> cases[] = {
      {"cs", {0x08, 0}},
      {"ds", {0x10, 0}},
      {"ss", {0x10, 0}},
      {"fs_base", {0, 0, 0, 0}},
      {"cr3", {0x00, 0x20, 0, 0}},
      {"st0", V(10, 0)},                                 // 0.0, on top of
      {"st1", {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}},  // 1.0
      {"fctrl", {0x7F, 0x03}},
      {"fstat", {0x00, 0x30}},  // TOP = 6
      {"ftag", {0xFF, 0x1F}},   // registers 7 valid, 6 zero, the rest empty
      {"xmm7", V(16, 0)},
  };
  for (const auto& [name, value] : cases) {
    const auto r = machine_register(*b, name);
    ASSERT_TRUE(r.has_value()) << name;
    EXPECT_EQ(r->value, value) << name;
  }
  const auto cr0 = machine_register(*b, "cr0");
  ASSERT_TRUE(cr0.has_value());
  EXPECT_EQ(cr0->value[3] & 0x80, 0x80);  // paging
  EXPECT_EQ(cr0->group, "control");
  const auto mxcsr = machine_register(*b, "mxcsr");
  ASSERT_TRUE(mxcsr.has_value());
  EXPECT_EQ(mxcsr->value.size(), 4u);
  // The engine gives no GS base in 32-bit mode: none is made up.
  EXPECT_FALSE(machine_register(*b, "gs_base").has_value());
}

// ---------------------------------------------------------------------------
// A flat image's frames, and a restart

TEST(PcFrames, FlatImageHasNoNamesAndItsFramesComeFromTheChainOfEbp) {
  // 0: call 5; 5: push ebp; mov ebp,esp; call 13; 13: push ebp; mov ebp,esp; jmp $
  const Bytes code = {0xE8, 0x00, 0x00, 0x00, 0x00, 0x55, 0x89, 0xE5, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x55, 0x89, 0xE5, 0xEB, 0xFE};
  Images images;
  auto b = images.load(code);
  Script rc;
  rc.by_ticks_of(*b);
  ASSERT_EQ(b->run_to(kBase + 16, rc), kmx::kStopOrdinary);
  EXPECT_EQ(b->describe(kBase), "");
  EXPECT_EQ(b->source_place(kBase), std::nullopt);
  std::vector<uint32_t> pcs;
  for (const kmx::CallFrame& f : b->backtrace(10)) {
    pcs.push_back(f.pc);
    EXPECT_EQ(f.where, "");
  }
  EXPECT_EQ(pcs, (std::vector<uint32_t>{kBase + 16, kBase + 13, kBase + 5}));
}

TEST(PcRestart, TheImageAndItsDataLoadedAgainWithNothingSet) {
  // mov [kData],eax (eax = 4C05h); mov esi's first byte to ebx; end 5
  Images images;
  kmx::BackendOptions o;
  o.target = images.write("r.bin", pad(cat({mov_eax(0x4C05), store_eax(kData), int_(0x21)}), 0x3000));
  o.data_file = images.write("r.dat", Bytes{'D', 'A', 'T'});
  kmx::PcBackend b(o);
  const kmx::Registers at_entry = b.registers();
  b.set_breakpoints({kBase + 5});
  ASSERT_EQ(b.set_watchpoints({{Kind::Write, kData, 4}}), "");
  Script rc;
  rc.by_ticks_of(b);
  ASSERT_EQ(b.run(rc), 3u);
  ASSERT_EQ(b.run(rc), kmx::kVectorDebug);
  const uint8_t junk[] = {'X'};
  ASSERT_EQ(b.write_memory(b.system().file_base, junk), "");
  ASSERT_EQ(b.run(rc), kmx::kStopEnded);
  ASSERT_EQ(b.end_description(), "exited with status 5");

  EXPECT_EQ(b.restart(), "");
  EXPECT_FALSE(b.ended());
  EXPECT_EQ(b.end_description(), "");
  EXPECT_EQ(b.stop_facts().words, "");
  EXPECT_EQ(b.registers().eip, at_entry.eip);
  EXPECT_EQ(b.registers().esp, at_entry.esp);
  EXPECT_EQ(read32(b, kData), 0x90909090u);  // the image's padding again
  uint8_t data[3] = {};
  b.read_memory(b.system().file_base, data);
  EXPECT_EQ(std::string(data, data + 3), "DAT");
  // No breakpoint or watchpoint of the earlier machine: on to the end.
  EXPECT_EQ(b.run(rc), kmx::kStopEnded);

  // An image gone: the machine stays as it was.
  std::filesystem::remove(o.target);
  const std::string why = b.restart();
  EXPECT_NE(why.find(o.target), std::string::npos) << why;
  EXPECT_TRUE(b.ended());
}

}  // namespace
