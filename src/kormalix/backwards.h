// Going back more than one instruction, on every machine that can step
// back one (Backend::reverse_trace): back over a call (Shift+F8, gdb's
// reverse-next) and back out of the current function to the call that
// entered it (gdb's reverse-finish). Each is a rule that looks at one step
// back at a time; one loop takes the steps for both.
//
// Neither stops at a breakpoint on its way (a run back, Shift+F9, does).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kormalix/backend.h"
#include "kormalix/instruction_facts.h"

namespace kmx {

// One step back: the state it left, the state it reached, and the
// instruction at to.eip, the one the step undid.
struct StepBack {
  Registers from;
  Registers to;
  InstructionFacts undone;
};

// Back over: one step back, unless that step undid a return, which means
// the instruction before was a call's last one: the steps then go on back
// to that call (at the stack the return left, less what it popped, and
// whose next instruction is where the return went).
class BackOver {
 public:
  bool done(const StepBack& s);

 private:
  struct Call {
    uint32_t returns_to;
    uint32_t esp;
  };
  std::optional<Call> call_;
};

// Back out of the function: steps back to the call that entered it, the
// first call found whose stack is above every stack seen on the way (the
// calls of the function itself returned to a stack seen later, and no
// instruction of the function runs above the return address its call
// pushed).
class CallSearch {
 public:
  explicit CallSearch(uint32_t esp) : highest_(esp) {}
  bool done(const StepBack& s);

 private:
  uint32_t highest_;
};

// What a walk back ended with: the stop reason, and the walk's own words
// where it gave up (else the machine's stop_facts() tell the stop).
struct WalkBack {
  uint32_t reason = kStopOrdinary;
  std::string words;
};
// Steps back until `done` holds, the machine stops of itself (the start of
// the history, a refusal, a breakpoint it reports), the break key is
// pressed (kStopBreak) or `limit` steps went by (the words then say that
// `missing`, "no call of this function", was not found within them).
WalkBack walk_back(Backend& b, RunControl& rc, const std::function<bool(const StepBack&)>& done, int limit, std::string_view missing);

// The two walks, as the session serves them.
WalkBack step_back_over(Backend& b, RunControl& rc);
WalkBack step_back_out(Backend& b, RunControl& rc);

}  // namespace kmx
