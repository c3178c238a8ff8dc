// The rules of the walks back, over steps back as a machine reports them:
// each case the states a walk reaches, newest first, and the step at which
// the rule says it has arrived.
#include "kormalix/backwards.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

enum class Kind { Plain, Call, FarCall, Ret, RetN };

// One state a step back reaches: where, its stack, and the instruction
// there (which the step undid).
struct At {
  uint32_t eip;
  uint32_t esp;
  Kind kind = Kind::Plain;
  uint16_t pops = 0;
};

kmx::InstructionFacts facts_of(const At& a) {
  kmx::InstructionFacts f;
  f.length = a.kind == Kind::Call ? 5 : a.kind == Kind::FarCall ? 7 : a.kind == Kind::RetN ? 3 : 1;
  f.is_call = a.kind == Kind::Call || a.kind == Kind::FarCall;
  f.is_return = a.kind == Kind::Ret || a.kind == Kind::RetN;
  f.pops = a.pops;
  return f;
}

kmx::Registers regs(uint32_t eip, uint32_t esp) {
  kmx::Registers r;
  r.eip = eip;
  r.esp = esp;
  return r;
}

// The number of steps after which `done` held (1 for the first), or none.
template <class Rule>
std::optional<size_t> arrival(Rule rule, At start, const std::vector<At>& back) {
  kmx::Registers from = regs(start.eip, start.esp);
  for (size_t i = 0; i < back.size(); ++i) {
    const kmx::Registers to = regs(back[i].eip, back[i].esp);
    if (rule.done({from, to, facts_of(back[i])})) return i + 1;
    from = to;
  }
  return std::nullopt;
}

constexpr uint32_t S = 0x8000;  // the stack where each walk starts

struct Case {
  const char* name;
  At start;
  std::vector<At> back;
  std::optional<size_t> arrives;
};

// clang-format off
TEST(WalkBack, BackOverIsOneInstructionUnlessItUndidAReturn) {
  const Case cases[] = {
      {"a push: one step", {0x110, S}, {{0x10F, S + 4}}, 1},
      // The stack was deeper before a pop: still one instruction.
      {"a pop: one step", {0x112, S}, {{0x111, S - 4}}, 1},
      {"after a call returned: back to the call", {0x111, S},
       {{0x11F, S - 4, Kind::Ret}, {0x11A, S - 4}, {0x115, S - 4}, {0x10C, S, Kind::Call}}, 4},
      {"a return that popped its arguments (ret 8)", {0x111, S},
       {{0x200, S - 12, Kind::RetN, 8}, {0x1FF, S - 12}, {0x10C, S - 8, Kind::Call}}, 3},
      {"a far call and return", {0x107, S}, {{0x300, S - 8, Kind::Ret}, {0x100, S, Kind::FarCall}}, 2},
      // The same call deeper (a recursion) returned elsewhere, later.
      {"a deeper call of the same place is not it", {0x111, S},
       {{0x11F, S - 4, Kind::Ret}, {0x10C, S - 12, Kind::Call}, {0x11F, S - 8}, {0x10C, S, Kind::Call}}, 4},
      // A call whose next instruction is not where the return went.
      {"a call elsewhere at the same stack", {0x111, S},
       {{0x11F, S - 4, Kind::Ret}, {0x130, S, Kind::Call}, {0x10C, S, Kind::Call}}, 3},
      {"never found", {0x111, S}, {{0x11F, S - 4, Kind::Ret}, {0x11E, S - 4}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(arrival(kmx::BackOver{}, c.start, c.back), c.arrives) << c.name;
}

// The function at 200h: push ebp / mov ebp,esp / sub esp,8 / call 300h
// (a ret) at 206h / ...; called from 100h with its return address at E.
TEST(WalkBack, BackOutFindsTheCallThatEnteredTheFunction) {
  constexpr uint32_t E = S;
  const Case cases[] = {
      {"at the entry: the call before", {0x200, E}, {{0x100, E + 4, Kind::Call}}, 1},
      {"in the body: back past the prologue", {0x206, E - 12},
       {{0x203, E - 4}, {0x201, E - 4}, {0x200, E}, {0x100, E + 4, Kind::Call}}, 4},
      // The inner call's stack is the one seen after it returned: not above it.
      {"after an inner call returned: past it", {0x20B, E - 12},
       {{0x300, E - 16, Kind::Ret}, {0x206, E - 12, Kind::Call}, {0x203, E - 4}, {0x201, E - 4}, {0x200, E}, {0x100, E + 4, Kind::Call}}, 6},
      {"inside the inner call: out of it only", {0x300, E - 16}, {{0x206, E - 12, Kind::Call}}, 1},
      // A push's value higher than the stack is no call.
      {"not a call, however high", {0x200, E}, {{0x1F0, E + 4}, {0x1E0, E + 8}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(arrival(kmx::CallSearch{c.start.esp}, c.start, c.back), c.arrives) << c.name;
}
// clang-format on

}  // namespace
