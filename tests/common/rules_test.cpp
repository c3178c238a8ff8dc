// The rules every machine follows at a stop, as tables: which signal the
// next request delivers and what the program's end is reported as; how a
// go-to steps a call, passes a recursion and stops at a breakpoint.
#include <signal.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kormalix/backends/common/go_to.h"
#include "kormalix/backends/common/read_wait.h"
#include "kormalix/backends/common/signal_ledger.h"
#include "kormalix/backends/common/stop_reason.h"
#include "machine/block.h"

namespace {

using namespace kmx;
using namespace kmx::common;

// Each step is one call of the ledger: a stop (sig, result, deliver), a
// request that takes the signal (expect: the signal), or the end
// (sig: the killing signal, 0 an exit; expect: the stop reason).
struct LedgerStep {
  enum Kind { Stop, Take, End } kind;
  int sig = 0;
  uint32_t result = 0;
  bool deliver = true;
  uint32_t expect = 0;
};

TEST(SignalLedger, DeliversOnceAndNamesTheEnd) {
  const struct {
    const char* name;
    std::vector<LedgerStep> steps;
  } cases[] = {
      {"a fault delivered and not survived ends as its exception",
       {{LedgerStep::Stop, SIGSEGV, kVectorPageFault}, {LedgerStep::Take, 0, 0, true, SIGSEGV}, {LedgerStep::End, SIGSEGV, 0, true, kVectorPageFault}}},
      {"a fault survived (a later stop) ends as the bare signal",
       {{LedgerStep::Stop, SIGSEGV, kVectorPageFault},
        {LedgerStep::Take, 0, 0, true, SIGSEGV},
        {LedgerStep::Stop, SIGTRAP, kVectorDebug, false},
        {LedgerStep::End, SIGSEGV, 0, true, kSignalStopBase + SIGSEGV}}},
      {"a signal is taken once", {{LedgerStep::Stop, SIGUSR1, 300}, {LedgerStep::Take, 0, 0, true, SIGUSR1}, {LedgerStep::Take, 0, 0, true, 0}}},
      {"a stop not to deliver gives nothing", {{LedgerStep::Stop, SIGTSTP, 300, false}, {LedgerStep::Take, 0, 0, true, 0}}},
      {"a later stop replaces the one waiting",
       {{LedgerStep::Stop, SIGUSR1, 300}, {LedgerStep::Stop, SIGFPE, kVectorDivide}, {LedgerStep::Take, 0, 0, true, SIGFPE},
        {LedgerStep::End, SIGFPE, 0, true, kVectorDivide}}},
      {"an exit is an exit, whatever was delivered",
       {{LedgerStep::Stop, SIGSEGV, kVectorPageFault}, {LedgerStep::Take, 0, 0, true, SIGSEGV}, {LedgerStep::End, 0, 0, true, kStopEnded}}},
      {"killed by a signal never delivered", {{LedgerStep::End, SIGKILL, 0, true, kSignalStopBase + SIGKILL}}},
      {"a signal still waiting did not kill it",
       {{LedgerStep::Stop, SIGSEGV, kVectorPageFault}, {LedgerStep::End, SIGSEGV, 0, true, kSignalStopBase + SIGSEGV}}},
  };
  for (const auto& c : cases) {
    SignalLedger l;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const LedgerStep& s = c.steps[i];
      switch (s.kind) {
        case LedgerStep::Stop: l.stopped(s.sig, s.result, s.deliver); break;
        case LedgerStep::Take:
          EXPECT_EQ(l.pending(), static_cast<int>(s.expect)) << c.name << ", step " << i;
          EXPECT_EQ(l.take(), static_cast<int>(s.expect)) << c.name << ", step " << i;
          break;
        case LedgerStep::End: EXPECT_EQ(l.ended(s.sig), s.expect) << c.name << ", step " << i; break;
      }
    }
  }
}

// A machine whose steps and runs follow a script: each one moves the
// registers to where the script says, or ends the request with a reason.
class ScriptedMachine final : public GoToMachine {
 public:
  struct Move {
    bool as_asked;      // a step ended as one does / a run stopped at the address
    uint32_t eip, esp;  // where it left the program
    uint32_t reason = 0;
  };
  ScriptedMachine(Registers r, bool call, std::optional<uint32_t> at_esp, std::vector<uint32_t> breaks, std::deque<Move> steps,
                  std::deque<Move> runs)
      : regs_(r), call_(call), at_esp_(at_esp), breaks_(std::move(breaks)), steps_(std::move(steps)), runs_(std::move(runs)) {}
  bool step(uint32_t& reason) override { return take(steps_, reason, "step"); }
  Registers registers() override { return regs_; }
  std::optional<uint32_t> read32(uint32_t address) override { return address == regs_.esp ? at_esp_ : std::nullopt; }
  bool call_at_eip() override { return call_; }
  bool at_breakpoint(uint32_t address) override {
    for (const uint32_t b : breaks_)
      if (b == address) return true;
    return false;
  }
  bool run_to_address(uint32_t address, uint32_t& reason) override {
    const bool there = take(runs_, reason, "run");
    if (there) {
      EXPECT_EQ(regs_.eip, address);
    }
    return there;
  }
  std::string log;  // "s" a step, "r" a run, in order

 private:
  bool take(std::deque<Move>& q, uint32_t& reason, const char* what) {
    log += what[0];
    if (q.empty()) {
      ADD_FAILURE() << "an unexpected " << what;
      reason = kStopBreak;
      return false;
    }
    const Move m = q.front();
    q.pop_front();
    regs_.eip = m.eip;
    regs_.esp = m.esp;
    reason = m.reason;
    return m.as_asked;
  }
  Registers regs_;
  bool call_;
  std::optional<uint32_t> at_esp_;
  std::vector<uint32_t> breaks_;
  std::deque<Move> steps_, runs_;
};

TEST(GoTo, StepsCallsPassesRecursionsAndStopsAtBreakpoints) {
  constexpr uint32_t kTo = 0x1005;  // the go-to's address: after a 5-byte call at 1000h
  const struct {
    const char* name;
    uint32_t eip, esp;
    bool call;
    std::optional<uint32_t> pushed;  // the word at ESP after the first step
    std::vector<uint32_t> breaks;
    std::deque<ScriptedMachine::Move> steps, runs;
    uint32_t expect;
    const char* log;
  } cases[] = {
      {"no call: one run", 0x1000, 0x8000, false, std::nullopt, {}, {}, {{true, kTo, 0x8000}}, kStopOrdinary, "r"},
      {"a stop elsewhere is reported", 0x1000, 0x8000, false, std::nullopt, {}, {}, {{false, 0x2000, 0x8000, kVectorPageFault}}, kVectorPageFault, "r"},
      {"the call returns there: taken in the caller's frame", 0x1000, 0x8000, true, kTo, {}, {{true, 0x3000, 0x7FFC}},
       {{true, kTo, 0x8000}}, kStopOrdinary, "sr"},
      {"a recursion passes first: stepped past, then the caller's stop", 0x1000, 0x8000, true, kTo, {},
       {{true, 0x3000, 0x7FFC}, {true, 0x1006, 0x7F00}},
       {{true, kTo, 0x7F00}, {true, kTo, 0x8000}}, kStopOrdinary, "srsr"},
      {"an arrival with ESP just at the frame's counts", 0x1000, 0x8000, true, kTo, {}, {{true, 0x3000, 0x7FFC}},
       {{true, kTo, 0x7FFC}}, kStopOrdinary, "sr"},
      {"a call elsewhere sets no frame: the first arrival counts", 0x1000, 0x8000, true, 0x4444, {}, {{true, 0x3000, 0x7FFC}},
       {{true, kTo, 0x7F00}}, kStopOrdinary, "sr"},
      {"EIP at the address: stepped first, then run", kTo, 0x8000, false, std::nullopt, {}, {{true, 0x1007, 0x8000}},
       {{true, kTo, 0x8000}}, kStopOrdinary, "sr"},
      {"a step that lands on the address ends it", 0x1000, 0x8000, true, std::nullopt, {}, {{true, kTo, 0x8000}}, {}, kStopOrdinary, "s"},
      {"a step that faults is reported", 0x1000, 0x8000, true, kTo, {}, {{false, 0x1000, 0x8000, kVectorGeneralProtection}}, {},
       kVectorGeneralProtection, "s"},
      {"from a breakpoint: stepped first; onto another one: stop 3", 0x1000, 0x8000, false, std::nullopt, {0x1000, 0x1002},
       {{true, 0x1002, 0x8000}}, {}, kVectorBreakpoint, "s"},
      {"the step in a recursion stopped by the break key", 0x1000, 0x8000, true, kTo, {},
       {{true, 0x3000, 0x7FFC}, {false, 0x1006, 0x7F00, kStopBreak}}, {{true, kTo, 0x7F00}}, kStopBreak, "srs"},
  };
  for (const auto& c : cases) {
    Registers r;
    r.eip = c.eip;
    r.esp = c.esp;
    ScriptedMachine m(r, c.call, c.pushed, c.breaks, c.steps, c.runs);
    EXPECT_EQ(go_to(m, kTo), c.expect) << c.name;
    EXPECT_EQ(m.log, c.log) << c.name;
  }
}

// /proc/PID/syscall as the read a process sleeps in: its descriptor and
// program counter, only for the read calls of the table given.
TEST(ReadWait, TheSystemCallLineNamesTheRead) {
  const ReadCalls i386{3, 145, 180};
  const struct {
    const char* line;
    std::optional<ReadCall> read;
  } cases[] = {
      {"3 0x0 0xffd0a000 0x400 0x0 0x0 0x0 0xffd09f00 0x8049010", ReadCall{0, 0x8049010}},
      {"145 0x5 0xffd0a000 0x1 0x0 0x0 0x0 0xffd09f00 0xf7fd3549", ReadCall{5, 0xf7fd3549}},
      {"180 0xa 0x1 0x2 0x3 0x4 0x5 0x6 0x7", ReadCall{10, 7}},
      {"4 0x1 0xffd0a000 0x400 0x0 0x0 0x0 0xffd09f00 0x8049010", std::nullopt},  // a write
      {"168 0x0 0x1 0xffffffff 0x0 0x0 0x0 0xffd09f00 0x8049010", std::nullopt},  // poll
      {"running", std::nullopt},
      {"-1 0xffd09f00 0x8049010", std::nullopt},  // stopped outside a call
      {"3 0x0 0xffd0a000", std::nullopt},         // cut short
      {"3 zz 0x1 0x2 0x3 0x4 0x5 0x6 0x7", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_call(c.line, i386), c.read) << c.line;
}

}  // namespace
