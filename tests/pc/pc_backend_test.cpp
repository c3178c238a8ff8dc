// The pc backend driven directly: stepping and go-to (with the engine's
// faults around run-to addresses and fault addresses), exceptions, the
// services, the interrupt lines and the views.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "kormalix/backends/pc/layout.h"
#include "kormalix/machine_memory.h"
#include "kormalix/video_bios.h"
#include "machine/block.h"
#include "pc_fixture.h"

using namespace pctest;
using kmx::kStopBreak;
using kmx::kStopEnded;
using kmx::kStopOrdinary;

namespace {

uint32_t read32(kmx::PcBackend& b, uint32_t a) {
  uint8_t v[4];
  b.read_memory(a, v);
  return v[0] | v[1] << 8 | v[2] << 16 | uint32_t{v[3]} << 24;
}

class Pc : public ::testing::Test {
 protected:
  Images images;
};

// ---------------------------------------------------------------------------
// Trace and go to

TEST_F(Pc, TraceExecutesOneInstructionAndGoToStopsAtTheAddress) {
  auto b = images.load(cat({mov_eax(1), mov_ebx(2), mov_ecx(3), kHang}));
  Script rc;
  EXPECT_EQ(b->trace(rc), kStopOrdinary);
  EXPECT_EQ(b->registers().eip, kBase + 5);
  EXPECT_EQ(b->registers().eax, 1u);
  EXPECT_EQ(b->registers().ebx, 0u);
  EXPECT_EQ(b->run_to(kBase + 15, rc), kStopOrdinary);
  EXPECT_EQ(b->registers().eip, kBase + 15);
  EXPECT_EQ(b->registers().ecx, 3u);
  EXPECT_EQ(rc.polls, 0);
}

// The engine decides at translation time where a run ends: a go-to address
// inside a block that an earlier run translated must still stop the run.
TEST_F(Pc, GoToInsideABlockTranslatedByAnEarlierRun) {
  // loop: inc ecx; inc ecx; inc ecx; jmp loop
  auto b = images.load(cat({mov_ecx(0), {0x41, 0x41, 0x41, 0xEB, 0xFB}}));
  Script rc{nothing(), brk()};
  rc.by_ticks_of(*b);
  ASSERT_EQ(b->run(rc), kStopBreak);  // a tick and more: the loop is translated
  ASSERT_GE(b->ticks(), 1u);
  // Its looks at the user between time slices (however many a loaded
  // machine makes) take no act: only a tick would, and none comes.
  Script again;
  again.by_ticks_of(*b);
  ASSERT_EQ(b->run_to(kBase + 7, again), kStopOrdinary);
  EXPECT_EQ(b->registers().eip, kBase + 7);
  EXPECT_EQ(b->registers().ecx % 3, 2u);
  // Go to the address where the target already is: once round the loop.
  const uint32_t ecx = b->registers().ecx;
  ASSERT_EQ(b->run_to(kBase + 7, again), kStopOrdinary);
  EXPECT_EQ(b->registers().eip, kBase + 7);
  EXPECT_EQ(b->registers().ecx, ecx + 3);
  EXPECT_EQ(again.polls, 0);
}

// HLT is the instruction the processor executed, never a guess from the
// byte before EIP: every instruction here ends in F4h, and a go-to over it
// (F7 F7 F8 on "mov ebp,esp; cli; INSN; nop; jmp $") stops at the nop at
// once. With IF clear a wrongly assumed HLT would wait for the break key.
struct EndsInF4 {
  const char* name;
  Bytes insn;
};
class HaltByTheInstruction : public Pc, public ::testing::WithParamInterface<EndsInF4> {};
TEST_P(HaltByTheInstruction, GoToOverAnInstructionEndingInF4) {
  const Bytes& insn = GetParam().insn;
  auto b = images.load(cat({{0x89, 0xE5, 0xFA}, insn, {0x90}, kHang}));
  Script rc;
  rc.by_ticks_of(*b);
  ASSERT_EQ(b->trace(rc), kStopOrdinary);
  ASSERT_EQ(b->trace(rc), kStopOrdinary);
  const uint32_t nop = kBase + 3 + static_cast<uint32_t>(insn.size());
  EXPECT_EQ(b->run_to(nop, rc), kStopOrdinary);
  EXPECT_EQ(b->registers().eip, nop);
  EXPECT_EQ(rc.exhausted, 0);
  // Traced, the same instruction is one ordinary step too.
  auto c = images.load(cat({{0x89, 0xE5, 0xFA}, insn, {0x90}, kHang}));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c->trace(rc), kStopOrdinary);
  EXPECT_EQ(c->registers().eip, nop);
  EXPECT_EQ(c->ticks(), 0u);  // no time went to a tick
  EXPECT_EQ(rc.exhausted, 0);
}
const EndsInF4 kEndsInF4[] = {
    {"mov_to_ebp_minus_12", {0x89, 0x45, 0xF4}},   // mov [ebp-0Ch],eax
    {"push_ebp_minus_12", {0xFF, 0x75, 0xF4}},     // push dword [ebp-0Ch]
    {"inc_ebp_minus_12", {0xFF, 0x45, 0xF4}},      // inc dword [ebp-0Ch]
    {"mov_al_f4", {0xB0, 0xF4}},                   // mov al,0F4h
    {"add_esp_minus_12", {0x83, 0xC4, 0xF4}},      // add esp,-0Ch
    {"lea_eax_ebp_minus_12", {0x8D, 0x45, 0xF4}},  // lea eax,[ebp-0Ch]
};
INSTANTIATE_TEST_SUITE_P(Pc, HaltByTheInstruction, ::testing::ValuesIn(kEndsInF4), [](const auto& i) { return std::string(i.param.name); });

// A real HLT with IF clear never wakes: a go-to or run over it waits for the
// break key (33), and so does INT 16h; a trace of it lets the time go to the
// next tick and stops after it.
TEST_F(Pc, WaitsWithInterruptsOffEndWithTheBreakKey) {
  const Bytes halt_off{0xFA, 0xF4, 0x90, 0xEB, 0xFE};  // cli; hlt; nop; jmp $
  auto b = images.load(halt_off);
  Script rc{nothing(), nothing(), brk()};
  rc.by_ticks_of(*b);
  ASSERT_EQ(b->trace(rc), kStopOrdinary);
  EXPECT_EQ(b->run_to(kBase + 3, rc), kStopBreak);
  EXPECT_EQ(rc.polls, 3);
  EXPECT_EQ(b->registers().eip, kBase + 2);

  auto t = images.load(halt_off);
  Script none;
  ASSERT_EQ(t->trace(none), kStopOrdinary);
  EXPECT_EQ(t->trace(none), kStopOrdinary);
  EXPECT_EQ(t->registers().eip, kBase + 2);
  EXPECT_EQ(t->ticks(), 1u);

  // cli; mov ah,0; int 16h; nop; jmp $
  auto k = images.load(cat({{0xFA, 0xB4, 0x00}, int_(0x16), {0x90}, kHang}));
  Script kb{nothing(), brk()};
  kb.by_ticks_of(*k);
  EXPECT_EQ(k->run_to(kBase + 5, kb), kStopBreak);
  EXPECT_EQ(k->registers().eip, kBase + 3);
}

TEST_F(Pc, BreakKeyStopsARun) {
  auto b = images.load(kHang);
  Script rc{nothing(), nothing(), brk()};
  rc.by_ticks_of(*b);
  EXPECT_EQ(b->run(rc), kStopBreak);
  EXPECT_EQ(rc.polls, 3);
  EXPECT_EQ(b->ticks(), 3u);
  EXPECT_EQ(b->registers().eip, kBase);
}

// A run gives the host control back every few milliseconds of real time,
// not only at a tick: code that patches the instruction after it (so the
// engine translates the block again on every round) takes far longer than
// that for a tick's worth of instructions, and the break key still stops it
// at the first look, before any tick.
TEST_F(Pc, RunLooksAtTheUserBetweenTicks) {
  // loop: mov byte [kBase+7], 40h; inc eax; jmp loop
  auto b = images.load({0xC6, 0x05, 0x07, 0x00, 0x10, 0x00, 0x40, 0x40, 0xEB, 0xF6});
  // The user breaks at the first look that finds the loop going round (on
  // a loaded machine the first slices may run nothing).
  struct BreakOnceRunning final : kmx::RunControl {
    const kmx::PcBackend* b = nullptr;
    bool poll(int, int) override { return b->instructions() > 0; }
    std::vector<kmx::Key> take_keys() override { return {}; }
  } rc;
  rc.b = b.get();
  ASSERT_EQ(b->run(rc), kStopBreak);
  EXPECT_EQ(b->ticks(), 0u);
  EXPECT_GT(b->instructions(), 0u);
}

// The timer's clock is the count of instructions run: exact across steps,
// go-to stops and runs that stopped for ticks (a block the engine stops
// before does not run and does not count).
TEST_F(Pc, InstructionCountIsExactAcrossStepsAndRuns) {
  // mov ecx, 0; loop: inc ecx; inc ecx; inc ecx; jmp loop
  auto b = images.load(cat({mov_ecx(0), {0x41, 0x41, 0x41, 0xEB, 0xFB}}));
  const auto at_loop_top = [&] { return 1 + uint64_t{b->registers().ecx} / 3 * 4; };
  Script rc{nothing(), nothing(), brk()};
  rc.by_ticks_of(*b);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(b->trace(rc), kStopOrdinary);
  EXPECT_EQ(b->instructions(), 3u);
  ASSERT_EQ(b->run_to(kBase + 5, rc), kStopOrdinary);
  EXPECT_EQ(b->instructions(), 5u);
  ASSERT_EQ(b->run(rc), kStopBreak);
  ASSERT_EQ(b->ticks(), 3u);
  ASSERT_EQ(b->run_to(kBase + 5, rc), kStopOrdinary);
  EXPECT_EQ(b->instructions(), at_loop_top());
  ASSERT_EQ(b->trace(rc), kStopOrdinary);
  EXPECT_EQ(b->instructions(), at_loop_top() + 1);
  ASSERT_EQ(b->run_to(kBase + 5, rc), kStopOrdinary);
  EXPECT_EQ(b->instructions(), at_loop_top());
}

// ---------------------------------------------------------------------------
// Exceptions: the vector, and the instruction pointer exact inside a block
// (at the instruction for a fault, after it for a trap), with the
// instructions before it done.

struct ExceptionCase {
  const char* name;
  Bytes code;         // runs after "mov ebx, 1234h"
  uint32_t vector;
  uint32_t eip;       // offset of the reported EIP from the code's start
  bool fault;         // reported at the instruction, which going on repeats
  const char* words;  // the stop in words: "#PF" is followed by CR2 and the error code
};

class Exceptions : public Pc, public ::testing::WithParamInterface<ExceptionCase> {};

TEST_P(Exceptions, StopWithTheVectorAtTheInstruction) {
  const ExceptionCase& c = GetParam();
  const Bytes code = cat({mov_ebx(0x1234), c.code, kHang});
  for (const bool traced : {false, true}) {
    SCOPED_TRACE(traced ? "traced" : "run");
    auto b = images.load(code);
    Script rc;
    rc.by_ticks_of(*b);
    uint32_t r = kStopOrdinary;
    if (traced)
      for (int i = 0; i < 8 && r == kStopOrdinary; ++i) r = b->trace(rc);
    else
      r = b->run(rc);
    EXPECT_EQ(r, c.vector);
    EXPECT_EQ(b->registers().eip, kBase + 5 + c.eip);
    EXPECT_EQ(b->registers().ebx, 0x1234u);
    char at[24];
    std::snprintf(at, sizeof at, " at 0008:%08X", kBase + 5 + c.eip);
    const std::string words = c.words[0] == '\0' ? "" : c.words[2] == 'F' ? std::string(c.words).insert(3, at) : c.words + std::string(at);
    EXPECT_EQ(b->stop_facts().words, words);
    // Going on repeats a fault with the same vector: the engine must not
    // take the second one for a double fault.
    if (c.fault) {
      EXPECT_EQ(b->run(rc), c.vector);
      EXPECT_EQ(b->trace(rc), c.vector);
    }
  }
}

const ExceptionCase kExceptionCases[] = {
    {"divide", {0x31, 0xC9, 0xF7, 0xF1}, 0, 2, true, "#DE"},                                    // xor ecx,ecx; div ecx
    {"trap_flag", {0x9C, 0x81, 0x0C, 0x24, 0, 1, 0, 0, 0x9D, 0x90, 0x90}, 1, 10, false, "#DB"}, // pushf; or [esp],100h; popf; nop
    {"int3", {0x90, 0xCC}, 3, 2, false, ""},  // the host's to word: its breakpoint, or the program's own
    {"into", {0xB0, 0x7F, 0x04, 0x01, 0xCE}, 4, 5, false, "#OF"},                               // mov al,7Fh; add al,1; into
    {"bound", cat({{0x31, 0xC0, 0x48, 0x62, 0x05}, [] { Bytes d; put32(d, kBase); return d; }()}), 5, 3, true, "#BR"},
    {"invalid_opcode", {0x90, 0x0F, 0x0B}, 6, 1, true, "#UD"},                                  // ud2
    {"general_protection", {0x66, 0xB8, 0x34, 0x12, 0x8E, 0xD8}, 13, 4, true, "#GP"},           // mov ax,1234h; mov ds,ax
    {"null_read", cat({mov_ecx(7), load_eax(0)}), 14, 5, true, "#PF referencing 00000000, error 0000h (not present, read, supervisor)"},
    {"write_beyond_memory", cat({mov_ecx(7), store_eax(kmx::pc::kRamEnd)}), 14, 5, true, "#PF referencing 04000000, error 0002h (not present, write, supervisor)"},
    {"write_above_heap", cat({mov_ecx(7), store_eax(0x03F00000)}), 14, 5, true, "#PF referencing 03F00000, error 0002h (not present, write, supervisor)"},
    {"fetch_absent", {0xE9, 0xF6, 0xFF, 0xEF, 0xFF}, 14, 0u - kBase - 5, true, "#PF referencing 00000000, error 0010h (not present, fetch, supervisor)"},          // jmp 0
    {"push_to_absent_stack", {0xBC, 0x00, 0x00, 0x00, 0x00, 0x50}, 14, 5, true, "#PF referencing FFFFFFFC, error 0002h (not present, write, supervisor)"},        // mov esp,0; push eax
    {"int_without_gate", {0x90, 0xCD, 0x40}, 11, 1, true, "#NP"},
    {"software_vector", {0xCD, 0x0C}, 12, 2, false, "#SS"},
};
INSTANTIATE_TEST_SUITE_P(Pc, Exceptions, ::testing::ValuesIn(kExceptionCases),
                         [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Services

TEST_F(Pc, EndStopsWithItsStatusAndStaysEnded) {
  auto b = images.load(cat({mov_eax(0x4C07), int_(0x21), kHang}));
  Script rc;
  EXPECT_EQ(b->run(rc), kStopEnded);
  EXPECT_TRUE(b->ended());
  EXPECT_EQ(b->exit_status(), 7);
  EXPECT_EQ(b->trace(rc), kStopEnded);
  EXPECT_EQ(b->run_to(kBase, rc), kStopEnded);
}

TEST_F(Pc, HeapAllocationMovesTheHeapAndMakesItsPagesUsable) {
  // alloc 100 -> eax; store ebx there; alloc 7FFFFFFFh -> carry
  const Bytes code = cat({mov_eax(0x4800), mov_ebx(100), int_(0x21), {0x89, 0xC7},  // mov edi,eax
                          {0x89, 0x1F},                                               // mov [edi],ebx
                          mov_eax(0x4800), mov_ebx(0x7FFFFFFF), int_(0x21), {0x9C, 0x59}, kHang});  // pushf; pop ecx
  auto b = images.load(code);
  const kmx::SystemInfo before = b->system();
  EXPECT_EQ(before.sys_type, 0u);
  EXPECT_EQ(before.heap_cur, before.heap_base);
  EXPECT_EQ(before.heap_top, kmx::pc::kRamEnd);
  Script rc;
  rc.by_ticks_of(*b);
  ASSERT_EQ(b->run(rc), kStopBreak);
  const kmx::Registers r = b->registers();
  EXPECT_EQ(r.edi, before.heap_base);
  EXPECT_EQ(read32(*b, r.edi), 100u);
  EXPECT_EQ(b->system().heap_cur, before.heap_base + 112);  // 16-byte units
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.ecx & 1, 1u);  // carry: it does not fit
  EXPECT_EQ(r.ebx, kmx::pc::kRamEnd - before.heap_base - 112);
}

// What is left up to the heap's end can be taken whole; nothing more after it.
TEST_F(Pc, HeapAllocationOfExactlyWhatIsLeft) {
  // alloc 7FFFFFFFh -> carry, ebx = what is left; alloc that -> esi, ecx = flags; alloc 1 -> edx = flags
  const Bytes code = cat({mov_eax(0x4800), mov_ebx(0x7FFFFFFF), int_(0x21),
                          mov_eax(0x4800), int_(0x21), {0x9C, 0x59, 0x89, 0xC6},              // pushf; pop ecx; mov esi,eax
                          mov_eax(0x4800), mov_ebx(1), int_(0x21), {0x9C, 0x5A}, kHang});     // pushf; pop edx
  auto b = images.load(code);
  const kmx::SystemInfo before = b->system();
  Script rc;
  rc.by_ticks_of(*b);  // the break a tick in, not at the first look between blocks
  ASSERT_EQ(b->run(rc), kStopBreak);
  const kmx::Registers r = b->registers();
  EXPECT_EQ(r.ecx & 1, 0u) << "the exact fit was refused";
  EXPECT_EQ(r.esi, before.heap_base);
  EXPECT_EQ(b->system().heap_cur, kmx::pc::kRamEnd);
  EXPECT_EQ(r.edx & 1, 1u);
  EXPECT_EQ(r.ebx, 0u);
}

TEST_F(Pc, DataFileIsInMemoryAtEntry) {
  const Bytes data{'K', 'M', 'X', '!', 9};
  auto b = images.load(kHang, data);
  const kmx::SystemInfo s = b->system();
  ASSERT_NE(s.file_base, 0u);
  EXPECT_EQ(b->registers().esi, s.file_base);
  EXPECT_EQ(b->registers().ecx, data.size());
  EXPECT_EQ(b->initial_data_address(), s.file_base);
  EXPECT_EQ(read32(*b, s.file_base), 0x21584D4Bu);
  EXPECT_GE(s.heap_base, s.file_base + data.size());
  EXPECT_GT(s.file_base, b->registers().esp - 1);  // above the stack

  auto none = images.load(kHang);
  EXPECT_EQ(none->system().file_base, 0u);
  EXPECT_EQ(none->registers().esi, 0u);
  EXPECT_EQ(none->system().mode, 2);
}

struct VideoCase {
  const char* name;
  Bytes code;
  uint16_t mode;
  uint32_t edi;
  uint32_t ax;
};
class VideoModes : public Pc, public ::testing::WithParamInterface<VideoCase> {};
TEST_P(VideoModes, SetTheModeAndGiveTheFrameBuffer) {
  const VideoCase& c = GetParam();
  auto b = images.load(cat({{0xBF, 0x78, 0x56, 0x34, 0x12}, c.code, kHang}));  // mov edi,12345678h
  Script rc;
  rc.by_ticks_of(*b);
  ASSERT_EQ(b->run(rc), kStopBreak);
  EXPECT_EQ(b->system().mode, c.mode);
  EXPECT_EQ(b->registers().edi, c.edi);
  EXPECT_EQ(b->registers().eax & 0xFFFF, c.ax);
}
const VideoCase kVideoCases[] = {
    {"mode13h", cat({mov_eax(0x0013), int_(0x10)}), 0, kmx::pc::kVgaWindow, 0x0013},
    {"hicolour", cat({mov_eax(0x4F02), mov_ebx(0x0110), int_(0x10)}), 1, kmx::pc::kLfbBase, 0x004F},
    {"other_vesa_mode", cat({mov_eax(0x4F02), mov_ebx(0x0101), int_(0x10)}), 2, 0x12345678, 0x014F},
    {"text_after_13h", cat({mov_eax(0x0013), int_(0x10), mov_eax(0x0003), int_(0x10)}), 2, kmx::pc::kVgaWindow, 0x0003},
};
INSTANTIATE_TEST_SUITE_P(Pc, VideoModes, ::testing::ValuesIn(kVideoCases), [](const auto& i) { return std::string(i.param.name); });

TEST_F(Pc, UnknownDosFunctionSetsCarry) {
  auto b = images.load(cat({mov_eax(0x12FF00), int_(0x21), {0x9C, 0x59}, kHang}));
  Script rc;
  ASSERT_EQ(b->run(rc), kStopBreak);
  EXPECT_EQ(b->registers().eax, 0x120001u);
  EXPECT_EQ(b->registers().ecx & 1, 1u);
}

// ---------------------------------------------------------------------------
// Interrupt lines

// Sets `handler` (placed at offset 40h) as the handler of `vector`, then
// runs `body` from offset 12; the counters at 100h and 104h start at 0.
Bytes with_handler(uint8_t vector, Bytes body, Bytes handler) {
  const Bytes set = cat({mov_eax(0x2500u | vector), mov_edx(kBase + 0x40), int_(0x21)});
  Bytes image = cat({pad(cat({set, body}), 0x40), handler});
  image.resize(0x200, 0);
  return image;
}
constexpr uint32_t kCounter = kBase + 0x100;
constexpr uint32_t kScan = kBase + 0x104;

// The set-vector service writes a 32-bit interrupt gate into the IDT, read
// back from the machine's memory: the handler's offset split around the
// code selector 08h and the type 8Eh (present, ring 0); handler 0 clears it.
TEST_F(Pc, SetVectorWritesTheInterruptGate) {
  const Bytes code = cat({mov_eax(0x2508), mov_edx(0x00101038), int_(0x21),  // vector 08h
                          mov_eax(0x2509), mov_edx(0x12345678), int_(0x21),  // vector 09h, then cleared
                          mov_eax(0x2509), mov_edx(0), int_(0x21), kHang});
  auto b = images.load(code);
  Script rc;
  // To the hang, before a tick can take the gate just set.
  ASSERT_EQ(b->run_to(kBase + static_cast<uint32_t>(code.size() - kHang.size()), rc), kStopOrdinary);
  std::array<uint8_t, 16> gates{};
  b->read_memory(kmx::pc::kIdtBase + 8 * 8, gates);
  const std::array<uint8_t, 16> want = {0x38, 0x10, 0x08, 0x00, 0x00, 0x8E, 0x10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(gates, want);
}

TEST_F(Pc, TimerTicksCallTheHandlerDeterministically) {
  // sti; loop: inc ebx; jmp loop      handler: inc [counter]; EOI; iret
  const Bytes code = with_handler(8, {0xFB, 0x43, 0xEB, 0xFD}, cat({inc_mem(kCounter), kEoi, {0xCF}}));
  uint64_t instructions = 0;
  uint32_t ebx = 0;
  for (int round = 0; round < 2; ++round) {
    auto b = images.load(code);
    Script rc{nothing(), nothing(), nothing(), nothing(), brk()};
    rc.by_ticks_of(*b);
    ASSERT_EQ(b->run(rc), kStopBreak);
    EXPECT_EQ(b->ticks(), 5u);
    EXPECT_EQ(read32(*b, kCounter), 4u);  // the fifth came with the break
    EXPECT_EQ(b->take_irqs() & 1, 1);
    EXPECT_EQ(b->take_irqs(), 0);
    if (round == 1) {
      EXPECT_EQ(b->instructions(), instructions);
      EXPECT_EQ(b->registers().ebx, ebx);
    }
    instructions = b->instructions();
    ebx = b->registers().ebx;
  }
}

struct LineCase {
  const char* name;
  Bytes body;
  Bytes handler;
  uint32_t calls;  // after four ticks
};
class TimerLine : public Pc, public ::testing::WithParamInterface<LineCase> {};
TEST_P(TimerLine, DeliveryFollowsIfAndEndOfInterrupt) {
  const LineCase& c = GetParam();
  auto b = images.load(with_handler(8, c.body, c.handler));
  Script rc{nothing(), nothing(), nothing(), nothing(), brk()};
  rc.by_ticks_of(*b);
  ASSERT_EQ(b->run(rc), kStopBreak);
  EXPECT_EQ(read32(*b, kCounter), c.calls);
  EXPECT_EQ(b->take_irqs() & 1, 1);  // the line is shown either way
}
const LineCase kLineCases[] = {
    {"interrupts_off", {0xFA, 0xEB, 0xFE}, cat({inc_mem(kCounter), kEoi, {0xCF}}), 0},
    {"no_end_of_interrupt", {0xFB, 0xEB, 0xFE}, cat({inc_mem(kCounter), {0xCF}}), 1},
    {"masked_line", {0xB0, 0x01, 0xE6, 0x21, 0xFB, 0xEB, 0xFE}, cat({inc_mem(kCounter), kEoi, {0xCF}}), 0},
    {"halt_waits_for_the_tick", {0xFB, 0xF4, 0xEB, 0xFD}, cat({inc_mem(kCounter), kEoi, {0xCF}}), 4},
};
INSTANTIATE_TEST_SUITE_P(Pc, TimerLine, ::testing::ValuesIn(kLineCases), [](const auto& i) { return std::string(i.param.name); });

// The time of a sleeping processor is run time: the ticks fall 54.9 ms of
// it apart, measured from the last tick, whatever breaks the run meanwhile
// (a break in the middle of a HLT leaves the processor asleep, and the next
// run sleeps on to the same tick) and however long the work before the HLT
// took. Run time here is the test's own clock, so that the ticks expected
// are exact: those of the run time, the next one still to come.
constexpr double kTickMs = 65536 * 1000.0 / 1193182;

TEST_F(Pc, BreaksKeepTheTicksOfASleepingProgram) {
  // sti; loop: hlt; jmp loop       handler: inc [counter]; EOI; iret
  TestClock clock;
  auto b = images.load(with_handler(8, {0xFB, 0xF4, 0xEB, 0xFD}, cat({inc_mem(kCounter), kEoi, {0xCF}})), clock);
  for (int i = 0; i < 50; ++i) {
    SimulatedUser user(clock, 20);
    ASSERT_EQ(b->run(user), kStopBreak);
  }
  EXPECT_EQ(clock.ms(), 1000.0);
  EXPECT_EQ(b->ticks(), static_cast<uint64_t>(clock.ms() / kTickMs)) << clock.ms() << " ms of run time";
  EXPECT_EQ(read32(*b, kCounter), b->ticks());
}

TEST_F(Pc, WorkShorterThanATickKeepsTheTickRate) {
  // sti; loop: mov ecx, 500000; work: dec ecx; jnz work; hlt; jmp loop
  // (1 000 000 instructions of work, fewer than a tick's, which take 10 ms
  // of the clock after each tick)
  TestClock clock;
  auto b = images.load(with_handler(8, cat({{0xFB}, mov_ecx(500'000), {0x49, 0x75, 0xFD, 0xF4, 0xEB, 0xF5}}),
                                    cat({inc_mem(kCounter), kEoi, {0xCF}})),
                       clock);
  clock.work = [&] { return int64_t{10'000'000} * static_cast<int64_t>(b->ticks()); };
  SimulatedUser user(clock, 1200);
  ASSERT_EQ(b->run(user), kStopBreak);
  EXPECT_EQ(b->ticks(), static_cast<uint64_t>(clock.ms() / kTickMs)) << clock.ms() << " ms of run time";
  EXPECT_EQ(read32(*b, kCounter), b->ticks());
}

// Channel 0 of the PIT: a new divisor in mode 2 or 3 sets the rate (here
// twice the PC's: a tick every half of the usual instructions); other modes
// and channels leave it.
struct PitCase {
  const char* name;
  uint8_t command, port, low, high;
  uint64_t per_tick;
};
class Pit : public Pc, public ::testing::WithParamInterface<PitCase> {};
TEST_P(Pit, DivisorOfChannelZeroSetsTheRate) {
  const PitCase& c = GetParam();
  // mov al,CMD; out 43h,al; mov al,LOW; out PORT,al; mov al,HIGH; out PORT,al; loop: inc ebx; jmp loop
  auto b = images.load({0xB0, c.command, 0xE6, 0x43, 0xB0, c.low, 0xE6, c.port, 0xB0, c.high, 0xE6, c.port, 0x43, 0xEB, 0xFD});
  Script rc{nothing(), nothing(), brk()};
  rc.by_ticks_of(*b);
  ASSERT_EQ(b->run(rc), kStopBreak);
  EXPECT_EQ(b->ticks(), 3u);
  EXPECT_GE(b->instructions(), 3 * c.per_tick);
  EXPECT_LT(b->instructions(), 3 * c.per_tick + 10);
}
const PitCase kPitCases[] = {
    {"mode_3_half", 0x36, 0x40, 0x00, 0x80, kmx::pc::kTickInstructions / 2},
    {"mode_2_half", 0x34, 0x40, 0x00, 0x80, kmx::pc::kTickInstructions / 2},
    {"mode_3_divisor_0_is_65536", 0x36, 0x40, 0x00, 0x00, kmx::pc::kTickInstructions},
    {"mode_0_ignored", 0x30, 0x40, 0x00, 0x80, kmx::pc::kTickInstructions},
    {"channel_2_ignored", 0xB6, 0x42, 0x00, 0x80, kmx::pc::kTickInstructions},
};
INSTANTIATE_TEST_SUITE_P(Pc, Pit, ::testing::ValuesIn(kPitCases), [](const auto& i) { return std::string(i.param.name); });

TEST_F(Pc, TraceIntoTheTimerHandlerAfterHalt) {
  auto b = images.load(with_handler(8, {0xFB, 0xF4, 0xEB, 0xFE}, cat({inc_mem(kCounter), kEoi, {0xCF}})));
  Script rc;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(b->trace(rc), kStopOrdinary);  // mov, mov, int, sti
  ASSERT_EQ(b->trace(rc), kStopOrdinary);                              // hlt: time goes to the tick
  EXPECT_EQ(b->registers().eip, kBase + 0x40);
  EXPECT_EQ(b->ticks(), 1u);
  EXPECT_EQ(b->registers().eflags & 0x200, 0u);
  EXPECT_EQ(read32(*b, b->registers().esp), kBase + 14);  // back after the hlt
}

TEST_F(Pc, KeyTypedDuringARunCallsTheKeyboardHandler) {
  // handler: in al,60h; mov [scan],al; inc [counter]; EOI; iret
  const Bytes handler = cat({{0xE4, 0x60, 0xA2}, [] { Bytes d; put32(d, kScan); return d; }(), inc_mem(kCounter), kEoi, {0xCF}});
  // sti; hang; the key is read later with INT 16h by a second image
  auto b = images.load(with_handler(9, {0xFB, 0xEB, 0xFE}, handler));
  Script rc{type('a'), type('b'), nothing(), brk()};
  rc.by_ticks_of(*b);
  ASSERT_EQ(b->run(rc), kStopBreak);
  EXPECT_EQ(read32(*b, kCounter), 4u);         // a make and a break code a key
  EXPECT_EQ(read32(*b, kScan) & 0xFF, 0xB0u);  // the break code of 'b'
  EXPECT_EQ(b->take_irqs() & 3, 3);
}

// Releases: a key of a display that sees them comes as its make code when
// pressed and its break code (make | 80h) when released; a stroke (the
// terminal's and the headless display's keys) sends both at once. Without
// a handler, port 60h shows the break code once the make code was read.
TEST_F(Pc, KeyReleasesSendTheBreakCode) {
  // handler: in al,60h; mov edi,[scan]; stosb; mov [scan],edi; EOI; iret
  Bytes handler{0xE4, 0x60, 0x8B, 0x3D};
  put32(handler, kScan);
  handler.push_back(0xAA);
  handler.insert(handler.end(), {0x89, 0x3D});
  put32(handler, kScan);
  handler = cat({handler, kEoi, {0xCF}});
  // mov dword [scan], kBase+180h; sti; hang
  Bytes body{0xC7, 0x05};
  put32(body, kScan);
  put32(body, kBase + 0x180);
  body = cat({body, {0xFB, 0xEB, 0xFE}});
  auto b = images.load(with_handler(9, body, handler));
  const kmx::Key down{'b', 0x30, kmx::Key::Press::Down}, up{0, 0x30, kmx::Key::Press::Up};
  Script rc{type('a'), {Act::Type, down}, nothing(), {Act::Type, up}, nothing(), brk()};
  rc.by_ticks_of(*b);
  ASSERT_EQ(b->run(rc), kStopBreak);
  uint8_t codes[5] = {};
  b->read_memory(kBase + 0x180, codes);
  EXPECT_EQ(read32(*b, kScan), kBase + 0x184);
  EXPECT_EQ((std::array<uint8_t, 4>{codes[0], codes[1], codes[2], codes[3]}), (std::array<uint8_t, 4>{0x1E, 0x9E, 0x30, 0xB0}));

  // No handler: loop: in al,60h; cmp al,1Eh; jne loop; in al,60h; mov bl,al; hang
  auto p = images.load({0xE4, 0x60, 0x3C, 0x1E, 0x75, 0xFA, 0xE4, 0x60, 0x88, 0xC3, 0xEB, 0xFE});
  Script typed{type('a'), nothing(), brk()};
  typed.by_ticks_of(*p);
  ASSERT_EQ(p->run(typed), kStopBreak);
  EXPECT_EQ(p->registers().eip, kBase + 10);
  EXPECT_EQ(p->registers().ebx & 0xFF, 0x9Eu);

  // No handler, polled by the controller's status: loop: in al,64h; test
  // al,1; jz loop; in al,60h; mov bl,al; in al,64h; mov bh,al (the break
  // code waits); in al,60h; in al,64h; mov cl,al (nothing waits); hang
  auto q = images.load({0xE4, 0x64, 0xA8, 0x01, 0x74, 0xFA, 0xE4, 0x60, 0x88, 0xC3, 0xE4, 0x64, 0x88, 0xC7, 0xE4, 0x60, 0xE4, 0x64, 0x88,
                        0xC1, 0xEB, 0xFE});
  Script polled{type('a'), nothing(), brk()};
  polled.by_ticks_of(*q);
  ASSERT_EQ(q->run(polled), kStopBreak);
  const kmx::Registers r = q->registers();
  EXPECT_EQ(r.eip, kBase + 20);
  EXPECT_EQ(r.ebx & 0xFFFF, 0x1D1Eu);  // the make code, then a full buffer
  EXPECT_EQ(r.ecx & 0xFF, 0x1Cu);      // read empty
}

TEST_F(Pc, ReadKeyWaitsForTheUserAndTestKeyDoesNot) {
  // mov ah,1; int 16h; pushf; pop ecx; mov ah,0; int 16h; hang
  auto b = images.load(cat({{0xB4, 0x01}, int_(0x16), {0x9C, 0x59}, {0xB4, 0x00}, int_(0x16), kHang}));
  Script rc{nothing(), nothing(), type('z'), brk()};
  rc.by_ticks_of(*b);
  ASSERT_EQ(b->run(rc), kStopBreak);
  EXPECT_EQ(b->registers().ecx & 0x40, 0x40u);  // ZF: nothing was waiting
  EXPECT_EQ(b->registers().eax & 0xFFFF, 0x2C7Au);
  EXPECT_EQ(b->registers().eip, kBase + 10);
  EXPECT_GE(b->ticks(), 2u);  // time went by while it waited
  EXPECT_EQ(b->take_irqs() & 2, 2);

  // Traced, the wait ends with the key typed during the trace; the break
  // key ends it with the INT still to do.
  auto c = images.load(cat({{0xB4, 0x00}, int_(0x16), kHang}));
  Script typed{nothing(), type('q')};
  ASSERT_EQ(c->trace(typed), kStopOrdinary);
  ASSERT_EQ(c->trace(typed), kStopOrdinary);
  EXPECT_EQ(c->registers().eax & 0xFFFF, 0x1071u);
  auto d = images.load(cat({{0xB4, 0x00}, int_(0x16), kHang}));
  Script broken{brk()};
  ASSERT_EQ(d->trace(broken), kStopOrdinary);
  EXPECT_EQ(d->trace(broken), kStopBreak);
  EXPECT_EQ(d->registers().eip, kBase + 2);
}

// The BIOS's queue holds 16 keys: of 18 typed while the target sleeps with
// interrupts off, the first 16 are read and the last two are lost.
TEST_F(Pc, KeyQueueHoldsSixteenKeys) {
  // cli; hlt; xor ebx,ebx; next: mov ah,1; int 16h; jz done; mov ah,0; int 16h; inc ebx; jmp next; done: hang
  auto b = images.load(cat({{0xFA, 0xF4, 0x31, 0xDB}, {0xB4, 0x01}, int_(0x16), {0x74, 0x07, 0xB4, 0x00}, int_(0x16),
                            {0x43, 0xEB, 0xF3}, kHang}));
  Script typing{type('a'), type('b'), type('c'), type('d'), type('e'), type('f'), type('g'), type('h'), type('i'),
                type('j'), type('k'), type('l'), type('m'), type('n'), type('o'), type('p'), type('q'), type('r'), brk()};
  ASSERT_EQ(b->run(typing), kStopBreak);
  EXPECT_EQ(b->registers().eip, kBase + 2);  // still asleep after the hlt
  Script rc;
  // With IF clear nothing wakes it; a trace lets the time go to the tick
  // and leaves it awake after the hlt, and the run drains the queue.
  ASSERT_EQ(b->trace(rc), kStopOrdinary);
  ASSERT_EQ(b->run(rc), kStopBreak);
  EXPECT_EQ(b->registers().eip, kBase + 17);
  EXPECT_EQ(b->registers().ebx, 16u);
  EXPECT_EQ(b->registers().eax & 0xFF, static_cast<uint32_t>('p'));  // the last key read
}

// A trace of PUSHF while the target's own trap flag is set: the target's
// trap comes after it, and the copy on the stack keeps the flag.
TEST_F(Pc, TraceOfPushfKeepsTheTargetsOwnTrapFlag) {
  // pushf; or dword [esp],100h; popf; pushf
  auto b = images.load(cat({{0x9C, 0x81, 0x0C, 0x24, 0x00, 0x01, 0x00, 0x00, 0x9D, 0x9C}, kHang}));
  Script rc;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(b->trace(rc), kStopOrdinary) << "trace " << i + 1;
  EXPECT_EQ(b->trace(rc), 1u);
  EXPECT_EQ(b->registers().eip, kBase + 10);
  EXPECT_EQ(read32(*b, b->registers().esp) & 0x100, 0x100u);
}

// ---------------------------------------------------------------------------
// Memory and views

TEST_F(Pc, AbsentMemoryReadsAsFF) {
  auto b = images.load(cat({mov_eax(0x11223344), kHang}));
  std::array<uint8_t, 8> out{};
  b->read_memory(kBase - 4, out);
  EXPECT_EQ(out, (std::array<uint8_t, 8>{0xFF, 0xFF, 0xFF, 0xFF, 0xB8, 0x44, 0x33, 0x22}));
  b->read_memory(0xFFFFFFFE, std::span(out).first(4));  // wraps to page 0
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[3], 0xFF);
}

TEST_F(Pc, ShowPutsTheScreenInTheMachineInTheModeSet) {
  // mode 13h; pixel (160,100) := 5; DAC 5 := 63,0,0
  const Bytes code = cat({mov_eax(0x13), int_(0x10), {0xC6, 0x05}, [] { Bytes d; put32(d, 0xA0000 + 100 * 320 + 160); return d; }(),
                          {5, 0x66, 0xBA, 0xC8, 0x03, 0xB0, 0x05, 0xEE, 0x42, 0xB0, 0x3F, 0xEE, 0xB0, 0x00, 0xEE, 0xEE}, kHang});
  auto b = images.load(code);
  Script rc;
  rc.by_ticks_of(*b);
  ASSERT_EQ(b->run(rc), kStopBreak);
  kmx::MachineMemory m;
  kmx::video_power_on(m);
  kmx::video_bios(m, {0x0013}, {});
  b->show(0, m);
  EXPECT_EQ(m.vram()[100 * 320 + 160], 5);
  EXPECT_EQ(m.vram()[100 * 320 + 161], 0);
  EXPECT_EQ(m.video().dac[5][0], 63);
  EXPECT_EQ(m.video().dac[5][1], 0);
  b->show(1, m);  // twice the size around the centre
  EXPECT_EQ(m.vram()[101 * 320 + 161], 5);
  EXPECT_EQ(m.vram()[102 * 320 + 160], 0);
  b->show(2, m);  // the palette chart
  EXPECT_EQ(m.vram()[0], 0);
  EXPECT_EQ(m.vram()[199 * 320 + 319], 255);
  EXPECT_EQ(m.vram()[12 * 320 + 100], 5);

  // The debugger set another mode: nothing is drawn.
  kmx::video_bios(m, {0x0003}, {});
  m.vram()[0] = 0xAB;
  b->show(0, m);
  EXPECT_EQ(m.vram()[0], 0xAB);
}

TEST_F(Pc, ShowOfTheHiColourModeUsesTheLineDistance) {
  // hi-colour; pixel (160,100) := 7C00h (red)
  const Bytes code = cat({mov_eax(0x4F02), mov_ebx(0x110), int_(0x10), {0x66, 0xC7, 0x05},
                          [] { Bytes d; put32(d, kmx::pc::kLfbBase + 100 * 640 + 320); return d; }(), {0x00, 0x7C}, kHang});
  auto b = images.load(code);
  Script rc;
  rc.by_ticks_of(*b);
  ASSERT_EQ(b->run(rc), kStopBreak);
  kmx::MachineMemory m;
  kmx::video_power_on(m);
  kmx::video_bios(m, {0x4F02, 0x0110}, {});
  for (uint16_t w : {0xA539, 0x4838, 0x5013}) kmx::port_write(m, 0x3D4, w, 2);
  b->show(0, m);
  EXPECT_EQ(m.vram()[100 * 640 + 320], 0x00);
  EXPECT_EQ(m.vram()[100 * 640 + 321], 0x7C);
  b->show(2, m);  // four times the size: rows 100..103, columns 160..163
  EXPECT_EQ(m.vram()[103 * 640 + 163 * 2 + 1], 0x7C);
  EXPECT_EQ(m.vram()[104 * 640 + 160 * 2 + 1], 0x00);
}

}  // namespace
