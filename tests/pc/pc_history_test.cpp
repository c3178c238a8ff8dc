// Going backwards on the emulated PC: every step back is the machine as it
// was (registers, the system ones too, memory, the frame buffer, the
// count of instructions), after traces and after runs; back to the last
// breakpoint hit; back over a call; the budget of the history.
#include <gtest/gtest.h>

#include <cstring>

#include "break_after.h"
#include "kormalix/backends/pc/history.h"
#include "kormalix/backwards.h"
#include "machine/block.h"
#include "pc_fixture.h"

namespace {

using namespace pctest;
using vxltest::BreakAfter;

constexpr uint32_t kData = kBase + 0x800;
constexpr uint32_t kScreen = 0xA0000;

// A loop that counts in memory, pushes, calls a function that copies the
// count to the frame buffer, and pops:
//   00 mov ecx,0 / 05 loop: inc [kData] / 0B push ecx / 0C call f /
//   11 pop ecx / 12 inc ecx / 13 jmp loop / 15 f: mov eax,[kData] /
//   1A mov [kScreen],eax / 1F ret
constexpr uint32_t kLoop = kBase + 0x05, kCall = kBase + 0x0C, kPop = kBase + 0x11, kF = kBase + 0x15, kRet = kBase + 0x1F;
Bytes counting_loop() {
  Bytes code = cat({mov_ecx(0), inc_mem(kData), {0x51}, {0xE8, 0x04, 0, 0, 0}, {0x59, 0x41, 0xEB, 0xF0}, load_eax(kData),
                    store_eax(kScreen), {0xC3}});
  return pad(code, 0x810);
}

// What the debugger and its panes can see of the machine.
struct Seen {
  kmx::Registers r;
  std::vector<kmx::MachineRegister> machine;
  std::vector<uint8_t> data, screen, stack;
  uint64_t instructions = 0;
  bool operator==(const Seen& o) const {
    return std::memcmp(&r, &o.r, sizeof r) == 0 && machine == o.machine && data == o.data && screen == o.screen && stack == o.stack &&
           instructions == o.instructions;
  }
};
Seen seen(kmx::PcBackend& b) {
  Seen s{b.registers(), b.machine_registers(), std::vector<uint8_t>(64), std::vector<uint8_t>(64), std::vector<uint8_t>(32), b.instructions()};
  b.read_memory(kData, s.data);
  b.read_memory(kScreen, s.screen);
  b.read_memory(s.r.esp, s.stack);
  return s;
}
uint32_t read32(kmx::PcBackend& b, uint32_t address) {
  uint8_t v[4];
  b.read_memory(address, v);
  return uint32_t{v[0]} | uint32_t{v[1]} << 8 | uint32_t{v[2]} << 16 | uint32_t{v[3]} << 24;
}

std::string where(const Seen& s) {
  char b[80];
  std::snprintf(b, sizeof b, "EIP %08X ESP %08X ECX %08X count %llu", s.r.eip, s.r.esp, s.r.ecx, static_cast<unsigned long long>(s.instructions));
  return b;
}

// The states of `n` traces from here, this one first.
std::vector<Seen> traced(kmx::PcBackend& b, int n) {
  BreakAfter never(60'000);
  std::vector<Seen> states{seen(b)};
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(b.trace(never), kmx::kStopOrdinary);
    states.push_back(seen(b));
  }
  return states;
}

TEST(PcHistory, StepsBackRetraceEveryStateExactly) {
  Images images;
  auto b = images.load(counting_loop());
  BreakAfter never(60'000);
  const std::vector<Seen> states = traced(*b, 1000);
  ASSERT_GT(states.back().data[0], 100);  // it went round the loop, writing memory and the screen
  EXPECT_EQ(b->reverse_refusal(), "");
  for (size_t i = states.size() - 1; i-- > 0;) {
    ASSERT_EQ(b->reverse_trace(never), kmx::kStopOrdinary) << i;
    ASSERT_EQ(b->stop_facts().words, "") << i;
    ASSERT_TRUE(seen(*b) == states[i]) << "step back to " << i << ": " << where(seen(*b)) << " instead of " << where(states[i]);
  }
  EXPECT_EQ(b->reverse_trace(never), kmx::kStopOrdinary);
  EXPECT_EQ(b->stop_facts().words, "the start of the history");
  EXPECT_TRUE(seen(*b) == states[0]);
  // Forward again from the start goes the same way.
  for (int i = 1; i <= 20; ++i) {
    ASSERT_EQ(b->trace(never), kmx::kStopOrdinary);
    EXPECT_TRUE(seen(*b) == states[static_cast<size_t>(i)]) << i;
  }
}

// After a run, a step back is the instruction before its stop, as a trace
// from the start shows it; the next steps back go on from there.
TEST(PcHistory, AStepBackAfterARunIsTheInstructionBeforeItsStop) {
  Images images;
  BreakAfter never(60'000);
  // The states by tracing: up to the 40th time at the call.
  auto t = images.load(counting_loop());
  std::vector<Seen> traced{seen(*t)};
  for (int calls = 0; calls < 40;) {
    ASSERT_EQ(t->trace(never), kmx::kStopOrdinary);
    traced.push_back(seen(*t));
    if (t->registers().eip == kCall) ++calls;
  }
  const auto b = images.load(counting_loop());
  b->set_breakpoints({kCall});
  ASSERT_EQ(b->run(never), kmx::kVectorBreakpoint);  // the first time
  b->set_breakpoints({});
  for (int calls = 1; calls < 40; ++calls) ASSERT_EQ(b->run_to(kCall, never), kmx::kStopOrdinary);
  const Seen at = seen(*b);
  ASSERT_EQ(at.r.eip, kCall);
  EXPECT_EQ(at.data, traced.back().data);
  for (size_t back = 2; back <= 12; ++back) {
    ASSERT_EQ(b->reverse_trace(never), kmx::kStopOrdinary) << b->stop_facts().words;
    const Seen& want = traced[traced.size() - back];
    const Seen now = seen(*b);
    EXPECT_EQ(now.data, want.data) << back;
    EXPECT_EQ(now.screen, want.screen) << back;
    EXPECT_EQ(now.stack, want.stack) << back;
    EXPECT_EQ(std::memcmp(&want.r, &now.r, sizeof want.r), 0) << back << ": " << where(now) << " instead of " << where(want);
  }
}

// Back to the last breakpoint hit before the present (its stop reason and
// state), and past the first to the start of the history. The last is the
// pass at the breakpoint that a run made while it was not set, as a run
// with it set stops there.
TEST(PcHistory, RunsBackToTheLastBreakpointHit) {
  Images images;
  BreakAfter never(60'000);
  const auto requests = [&](kmx::PcBackend& m, bool set_in_the_run_to) {
    std::vector<Seen> hits;
    m.set_breakpoints({kF});
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(m.run(never), kmx::kVectorBreakpoint);
      hits.push_back(seen(m));
    }
    m.set_breakpoints({});
    for (int i = 0; i < 5; ++i) EXPECT_EQ(m.trace(never), kmx::kStopOrdinary);
    if (set_in_the_run_to) m.set_breakpoints({kF});
    EXPECT_EQ(m.run_to(kPop, never), set_in_the_run_to ? kmx::kVectorBreakpoint : kmx::kStopOrdinary);
    if (set_in_the_run_to) hits.push_back(seen(m));
    return hits;
  };
  const std::vector<Seen> hits = requests(*images.load(counting_loop()), true);
  auto b = images.load(counting_loop());
  const Seen start = seen(*b);
  ASSERT_EQ(requests(*b, false).size(), 3u);
  b->set_breakpoints({kF});
  for (size_t i = hits.size(); i-- > 0;) {
    ASSERT_EQ(b->reverse_run(never), kmx::kVectorBreakpoint) << i;
    EXPECT_EQ(b->stop_facts().words, "");
    EXPECT_TRUE(seen(*b) == hits[i]) << i << ": " << where(seen(*b)) << " instead of " << where(hits[i]);
  }
  EXPECT_EQ(b->reverse_run(never), kmx::kStopOrdinary);
  EXPECT_EQ(b->stop_facts().words, "the start of the history");
  EXPECT_TRUE(seen(*b) == start);
}

// Back over: from the instruction after a call, the call itself, not the
// function's last instruction; after a pop, the pop. Back out: from inside
// the function or at its entry, its call.
TEST(PcHistory, StepsBackOverACallAndOutOfAFunction) {
  Images images;
  BreakAfter never(60'000);
  auto b = images.load(counting_loop());
  const auto over = [&] {
    const kmx::WalkBack w = kmx::step_back_over(*b, never);
    EXPECT_EQ(w.reason, kmx::kStopOrdinary);
    EXPECT_EQ(w.words + b->stop_facts().words, "");
  };
  ASSERT_EQ(b->run_to(kCall, never), kmx::kStopOrdinary);
  const Seen call = seen(*b);
  ASSERT_EQ(b->run_to(kPop, never), kmx::kStopOrdinary);
  const Seen pop = seen(*b);
  ASSERT_EQ(b->trace(never), kmx::kStopOrdinary);
  over();
  EXPECT_TRUE(seen(*b) == pop) << where(seen(*b));
  over();
  EXPECT_TRUE(seen(*b) == call) << where(seen(*b));
  // A step back where no call is between: one instruction.
  over();
  EXPECT_EQ(b->registers().eip, kCall - 1);
  ASSERT_EQ(b->trace(never), kmx::kStopOrdinary);
  ASSERT_EQ(b->trace(never), kmx::kStopOrdinary);
  ASSERT_EQ(b->registers().eip, kF);
  ASSERT_EQ(b->run_to(kRet, never), kmx::kStopOrdinary);
  over();
  EXPECT_EQ(b->registers().eip, kF + 5);  // inside the function: its own previous instruction
  // Out, from the body (kF + 5) and then from the entry.
  for (int i = 0; i < 2; ++i) {
    const kmx::WalkBack w = kmx::step_back_out(*b, never);
    EXPECT_EQ(w.reason, kmx::kStopOrdinary);
    EXPECT_EQ(w.words + b->stop_facts().words, "");
    // The state at the call but for the instruction count: a go-to's
    // stop, as `call` was reached, counts one more than traces do.
    Seen now = seen(*b);
    now.instructions = call.instructions;
    EXPECT_TRUE(now == call) << i << ": " << where(now);
    ASSERT_EQ(b->trace(never), kmx::kStopOrdinary);
    ASSERT_EQ(b->registers().eip, kF);
  }
}

// The budget: the oldest checkpoints go first, so the history then starts
// later; a history of 0 bytes refuses in words.
TEST(PcHistory, TheBudgetDropsTheOldestCheckpoints) {
  Images images;
  BreakAfter never(60'000);
  kmx::BackendOptions o;
  o.target = images.write("loop.bin", counting_loop());
  o.history = 2 << 20;  // the copy of memory and a few pages more
  kmx::PcBackend b(o);
  for (int i = 0; i < 400; ++i) ASSERT_EQ(b.trace(never), kmx::kStopOrdinary);
  const uint32_t ecx = b.registers().ecx;
  int back = 0;
  while (b.reverse_trace(never) == kmx::kStopOrdinary && b.stop_facts().words.empty()) ++back;
  EXPECT_EQ(b.stop_facts().words, "the start of the history");
  EXPECT_GT(back, 0);
  EXPECT_LT(back, 400);
  EXPECT_GT(b.registers().ecx, 0u);  // not the machine's first state
  EXPECT_LE(b.registers().ecx, ecx);

  o.history = 0;
  kmx::PcBackend off(o);
  ASSERT_EQ(off.trace(never), kmx::kStopOrdinary);
  const uint32_t eip = off.registers().eip;
  EXPECT_EQ(off.reverse_refusal(), "the history is off (--history=0)");
  EXPECT_EQ(off.reverse_trace(never), kmx::kStopOrdinary);
  EXPECT_EQ(off.stop_facts().words, "the history is off (--history=0)");
  EXPECT_EQ(off.registers().eip, eip);
}

}  // namespace

namespace {

// A user on the test's clock: a key at `key_ms` of run time (within a
// sleep of the target's), the break at `end_ms`.
class TypingUser final : public kmx::RunControl {
 public:
  TypingUser(TestClock& clock, int key_ms, int end_ms) : clock_(clock), key_(key_ms * int64_t{1'000'000}), end_(end_ms * int64_t{1'000'000}) {}
  bool poll(int timeout_ms, int) override {
    const int64_t now = clock_.now_ns();
    if (now >= end_) return true;
    int64_t until = std::min(end_, now + int64_t{timeout_ms} * 1'000'000);
    if (!typed_ && key_ > now && key_ < until) until = key_;
    clock_.wait(until - now);
    if (!typed_ && clock_.now_ns() >= key_) {
      typed_ = true;
      keys_.push_back(kmx::key_for_char('a'));
    }
    return false;
  }
  std::vector<kmx::Key> take_keys() override { return std::exchange(keys_, {}); }

 private:
  TestClock& clock_;
  int64_t key_, end_;
  bool typed_ = false;
  std::vector<kmx::Key> keys_;
};

// A program that sleeps in HLT with interrupts on, with a handler of the
// timer's line that counts the ticks and one of the keyboard's that keeps
// the scan code and counts the keys.
constexpr uint32_t kTicks = kBase + 0x100, kKeys = kBase + 0x104, kScanCode = kBase + 0x108;
constexpr uint32_t kTickHandler = kBase + 0x40, kKeyHandler = kBase + 0x60;
Bytes sleeping_with_handlers() {
  const Bytes set = cat({mov_eax(0x2508), mov_edx(kTickHandler), int_(0x21), mov_eax(0x2509), mov_edx(kKeyHandler), int_(0x21)});
  const Bytes body = {0xFB, 0xF4, 0xEB, 0xFD};  // sti; loop: hlt; jmp loop
  const Bytes tick = cat({inc_mem(kTicks), kEoi, {0xCF}});
  Bytes key = {0xE4, 0x60, 0xA2};  // in al,60h; mov [kScanCode],al
  put32(key, kScanCode);
  key = cat({key, inc_mem(kKeys), kEoi, {0xCF}});
  Bytes image = cat({pad(cat({set, body}), 0x40), pad(tick, 0x20), key});
  image.resize(0x200, 0);
  return image;
}

// A trace of a sleeping processor lets the time go to the tick, whose
// handler is entered within the trace: the steps back are each trace's
// state again, the handler's count too.
TEST(PcHistory, StepsBackOverTracedTicksOfASleepingProgram) {
  Images images;
  TestClock clock;
  auto b = images.load(sleeping_with_handlers(), clock);
  BreakAfter never(60'000);
  struct State {
    kmx::Registers r;
    uint32_t ticks;
    uint64_t instructions;
  };
  const auto now = [&] { return State{b->registers(), read32(*b, kTicks), b->instructions()}; };
  std::vector<State> states{now()};
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(b->trace(never), kmx::kStopOrdinary);
    states.push_back(now());
  }
  ASSERT_GE(states.back().ticks, 5u);
  for (size_t i = states.size() - 1; i-- > 0;) {
    ASSERT_EQ(b->reverse_trace(never), kmx::kStopOrdinary) << i;
    const State s = now();
    ASSERT_EQ(std::memcmp(&s.r, &states[i].r, sizeof s.r), 0) << i;
    ASSERT_EQ(s.ticks, states[i].ticks) << i;
    ASSERT_EQ(s.instructions, states[i].instructions) << i;
  }
}

// A key typed while the target sleeps in HLT, and the timer's ticks that
// wake it, come again at the same instructions on the way back: each
// handler's count goes down exactly at its own increment, in the order they
// came (the key's make and break codes at 30 ms before the ticks at 55 and
// 110 ms), back to the first state.
TEST(PcHistory, KeysAndTicksOfASleepingRunComeAgainGoingBack) {
  Images images;
  TestClock clock;
  auto b = images.load(sleeping_with_handlers(), clock);
  const kmx::Registers first = b->registers();
  TypingUser user(clock, 30, 130);
  ASSERT_EQ(b->run(user), kmx::kStopBreak);
  ASSERT_EQ(read32(*b, kTicks), 2u);
  ASSERT_EQ(read32(*b, kKeys), 2u);                 // the stroke's make and break codes
  ASSERT_EQ(read32(*b, kScanCode) & 0xFF, 0x9Eu);  // the break code of A

  BreakAfter never(60'000);
  std::vector<std::string> drops;  // where a count went down, in the order met going back
  for (int i = 0; i < 200; ++i) {
    const uint32_t ticks = read32(*b, kTicks), keys = read32(*b, kKeys);
    ASSERT_EQ(b->reverse_trace(never), kmx::kStopOrdinary);
    if (!b->stop_facts().words.empty()) break;
    const uint32_t eip = b->registers().eip;
    if (read32(*b, kTicks) != ticks) drops.push_back("tick at " + std::to_string(eip - kBase));
    if (read32(*b, kKeys) != keys) drops.push_back("key at " + std::to_string(eip - kBase));
  }
  EXPECT_EQ(b->stop_facts().words, "the start of the history");
  const kmx::Registers last = b->registers();
  EXPECT_EQ(std::memcmp(&first, &last, sizeof first), 0);
  const std::string key_at = "key at " + std::to_string(kKeyHandler + 7 - kBase);
  const std::vector<std::string> want = {"tick at " + std::to_string(kTickHandler - kBase), "tick at " + std::to_string(kTickHandler - kBase), key_at, key_at};
  EXPECT_EQ(drops, want);
}

}  // namespace

namespace {

// A program that calls a function three times and then loops for ever
// without it, each time round in the same registers (NOT leaves the
// flags as they are):
//   00 mov ecx,3 / 05 again: call g / 0A loop again / 0C forever: not [kData]
//   12 jmp forever / 20 g: inc [kCalls] / 26 mov [kLast],ecx / 2C ret
// (g's data on a page of its own, away from the code's.)
constexpr uint32_t kCalls = kBase + 0x1000, kLast = kCalls + 8;
constexpr uint32_t kForever = kBase + 0x0C, kG = kBase + 0x20, kGStore = kBase + 0x26, kGRet = kBase + 0x2C;
Bytes calls_then_loop() {
  Bytes store = {0x89, 0x0D}, invert = {0xF7, 0x15};
  put32(store, kLast);
  put32(invert, kData);
  const Bytes main = cat({mov_ecx(3), {0xE8, 0x16, 0, 0, 0}, {0xE2, 0xF9}, invert, {0xEB, 0xF8}});
  return pad(cat({pad(main, 0x20), inc_mem(kCalls), store, {0xC3}}), 0x1010);
}

// Past long runs (their stretches cut by ticks and time slices) that do
// not pass the breakpoint, the hit is still the one that the last
// breakpoint stop made.
TEST(PcHistory, RunsBackPastLongRunsToTheHit) {
  for (const uint32_t at : {kG, kGStore}) {
    Images images;
    BreakAfter never(60'000);
    auto b = images.load(calls_then_loop());
    b->set_breakpoints({at});
    for (int call = 0; call < 3; ++call) ASSERT_EQ(b->run(never), kmx::kVectorBreakpoint);
    const Seen hit = seen(*b);
    b->set_breakpoints({});
    for (int i = 0; i < 3; ++i) {
      BreakAfter soon(150);
      ASSERT_EQ(b->run(soon), kmx::kStopBreak);
    }
    ASSERT_GT(b->ticks(), 0u);
    b->set_breakpoints({at});
    ASSERT_EQ(b->reverse_run(never), kmx::kVectorBreakpoint) << b->stop_facts().words;
    EXPECT_TRUE(seen(*b) == hit) << where(seen(*b)) << " instead of " << where(hit);
  }
}

}  // namespace

namespace {

// A watchpoint set after the checkpoints still stops the run that follows
// a step back: the page tables put back are the checkpoint's, the watched
// pages those of now.
TEST(PcHistory, WatchpointsSetLaterHoldAfterAStepBack) {
  Images images;
  BreakAfter never(60'000);
  auto b = images.load(counting_loop());
  for (int i = 0; i < 10; ++i) ASSERT_EQ(b->trace(never), kmx::kStopOrdinary);
  ASSERT_EQ(b->set_watchpoints({kmx::Watchpoint{kmx::Watchpoint::Kind::Write, kScreen, 4}}), "");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(b->reverse_trace(never), kmx::kStopOrdinary);
  BreakAfter soon(5'000);
  ASSERT_EQ(b->run(soon), kmx::kVectorDebug);
  EXPECT_EQ(b->registers().eip, kRet);  // right after the store to the screen
  EXPECT_EQ(b->stop_facts().watch, std::optional<size_t>(0));
}

}  // namespace


namespace {

// Where the machine is, as the debugger shows it, its count apart (a run
// forward to a breakpoint inside a block counts the engine's stop too).
bool same_place(const Seen& a, const Seen& b) {
  return std::memcmp(&a.r, &b.r, sizeof a.r) == 0 && a.machine == b.machine && a.data == b.data && a.screen == b.screen &&
         a.stack == b.stack;
}

// Points set only after the runs: running back finds each time the
// program met them, latest first, by running the stretches again (three
// calls in the oldest stretch, long runs after it), each stop the state
// that a run forward stops in (for a watchpoint, a run to a breakpoint at
// the instruction after the access); then the start of the history. A
// breakpoint at a function's first instruction and inside its block,
// watchpoints on a write (the second of two, the stop naming it) and on a
// read, and a breakpoint never reached.
TEST(PcHistory, RunsBackToPointsSetAfterTheRun) {
  using W = kmx::Watchpoint;
  struct Case {
    const char* name;
    std::vector<uint32_t> breaks;
    std::vector<W> watches;
    uint32_t reason;
    std::optional<size_t> watch;
    uint32_t eip;  // of the stops: a run forward to a breakpoint there stops in the same state
    size_t hits;
  };
  const Case cases[] = {
      {"breakpoint at a function", {kG}, {}, kmx::kVectorBreakpoint, std::nullopt, kG, 3},
      {"breakpoint inside a block", {kGStore}, {}, kmx::kVectorBreakpoint, std::nullopt, kGStore, 3},
      {"watched write", {}, {W{W::Kind::Write, kCalls + 0x20, 4}, W{W::Kind::Write, kLast, 4}}, kmx::kVectorDebug, 1, kGRet, 3},
      {"watched read", {}, {W{W::Kind::Read, kCalls + 1, 1}}, kmx::kVectorDebug, 0, kGStore, 3},
      {"never reached", {kBase + 0x700}, {}, kmx::kVectorBreakpoint, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Images images;
    BreakAfter never(60'000);
    std::vector<Seen> want;
    {
      auto f = images.load(calls_then_loop());
      f->set_breakpoints({c.eip});
      for (size_t i = 0; i < c.hits; ++i) {
        ASSERT_EQ(f->run(never), kmx::kVectorBreakpoint);
        want.push_back(seen(*f));
      }
    }
    auto b = images.load(calls_then_loop());
    const Seen start = seen(*b);
    for (int i = 0; i < 3; ++i) {
      BreakAfter soon(100);
      ASSERT_EQ(b->run(soon), kmx::kStopBreak);
    }
    ASSERT_GT(b->ticks(), 0u);
    b->set_breakpoints(c.breaks);
    ASSERT_EQ(b->set_watchpoints(c.watches), "");
    for (size_t i = want.size(); i-- > 0;) {
      ASSERT_EQ(b->reverse_run(never), c.reason) << i << ": " << b->stop_facts().words;
      EXPECT_EQ(b->stop_facts().words, "");
      EXPECT_EQ(b->stop_facts().watch, c.watch);
      EXPECT_TRUE(same_place(seen(*b), want[i])) << i << ": " << where(seen(*b)) << " instead of " << where(want[i]);
    }
    EXPECT_EQ(b->reverse_run(never), kmx::kStopOrdinary);
    EXPECT_EQ(b->stop_facts().words, "the start of the history");
    EXPECT_TRUE(seen(*b) == start) << where(seen(*b));
  }
}

// A watched write found going back: the memory there holds the new value,
// and a step back shows the old one, before the instruction.
TEST(PcHistory, RunsBackToAWatchedWriteWithItsOldAndNewValue) {
  Images images;
  BreakAfter never(60'000);
  auto b = images.load(calls_then_loop());
  BreakAfter soon(100);
  ASSERT_EQ(b->run(soon), kmx::kStopBreak);
  ASSERT_EQ(b->set_watchpoints({kmx::Watchpoint{kmx::Watchpoint::Kind::Write, kLast, 4}}), "");
  ASSERT_EQ(b->reverse_run(never), kmx::kVectorDebug) << b->stop_facts().words;
  EXPECT_EQ(b->registers().eip, kGRet);
  EXPECT_EQ(read32(*b, kLast), 1u);  // the third call's ECX
  ASSERT_EQ(b->reverse_trace(never), kmx::kStopOrdinary) << b->stop_facts().words;
  EXPECT_EQ(b->registers().eip, kGStore);
  EXPECT_EQ(read32(*b, kLast), 2u);
  // Forward again, the watchpoint stops the run there.
  ASSERT_EQ(b->run(never), kmx::kVectorDebug);
  EXPECT_EQ(b->registers().eip, kGRet);
  EXPECT_EQ(b->stop_facts().watch, std::optional<size_t>(0));
}

// In the stretch that ends now, the last pass before now: the one-block
// loop, whose registers are the same each time round, stops at its jump,
// one instruction before the present (its count exactly that), then at
// the pass before it.
// The program run into its loop for ever: where it is, and its count.
struct InTheLoop {
  Images images;
  std::unique_ptr<kmx::PcBackend> b = images.load(calls_then_loop());
  Seen now;
  uint32_t data = 0;
  InTheLoop() {
    BreakAfter soon(50);
    EXPECT_EQ(b->run(soon), kmx::kStopBreak);
    now = seen(*b);
    EXPECT_EQ(now.r.eip, kForever);
    data = read32(*b, kData);
  }
};

TEST(PcHistory, RunsBackToTheLastPassBeforeNow) {
  BreakAfter never(60'000);
  InTheLoop loop;
  auto& b = loop.b;
  const Seen& now = loop.now;
  const uint32_t data = loop.data;
  const uint32_t jmp = kForever + 6;
  b->set_breakpoints({jmp});
  for (uint32_t back = 0; back < 2; ++back) {
    ASSERT_EQ(b->reverse_run(never), kmx::kVectorBreakpoint) << b->stop_facts().words;
    const Seen at = seen(*b);
    EXPECT_EQ(at.r.eip, jmp);
    EXPECT_EQ(read32(*b, kData), back == 0 ? data : ~data);
    EXPECT_EQ(at.r.ecx, now.r.ecx);
    EXPECT_EQ(std::memcmp(&at.r.eflags, &now.r.eflags, sizeof at.r.eflags), 0);
    EXPECT_EQ(at.instructions, now.instructions - 1 - 2 * back) << back;
  }
}

// A step back after a run in a loop that comes round in the same
// registers is the instruction before the stop, not one a time round
// earlier; and so on back.
TEST(PcHistory, StepsBackAfterARunInALoopOfTheSameRegisters) {
  BreakAfter never(60'000);
  InTheLoop loop;
  auto& b = loop.b;
  const Seen& now = loop.now;
  const uint32_t data = loop.data;
  for (uint64_t back = 1; back <= 4; ++back) {
    ASSERT_EQ(b->reverse_trace(never), kmx::kStopOrdinary) << b->stop_facts().words;
    EXPECT_EQ(b->instructions(), now.instructions - back);
    EXPECT_EQ(b->registers().eip, back % 2 == 1 ? kForever + 6 : kForever) << back;
    EXPECT_EQ(read32(*b, kData), back == 2 || back == 3 ? ~data : data) << back;
  }
}

// The break key is heard between stretches: the machine is then at a
// checkpoint, the history before it as it was.
TEST(PcHistory, TheBreakKeyStopsARunBackAtACheckpoint) {
  Images images;
  auto b = images.load(counting_loop());
  BreakAfter never(60'000);
  const std::vector<Seen> states = traced(*b, 20);
  b->set_breakpoints({kBase + 0x700});
  BreakAfter now(0);
  ASSERT_EQ(b->reverse_run(now), kmx::kStopBreak);
  EXPECT_TRUE(seen(*b) == states[19]) << where(seen(*b));
  ASSERT_EQ(b->reverse_trace(never), kmx::kStopOrdinary);
  EXPECT_TRUE(seen(*b) == states[18]) << where(seen(*b));
  ASSERT_EQ(b->trace(never), kmx::kStopOrdinary);
  EXPECT_TRUE(seen(*b) == states[19]) << where(seen(*b));
}

}  // namespace
