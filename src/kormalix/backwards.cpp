#include "kormalix/backwards.h"

#include <algorithm>
#include <array>
#include <span>

#include "machine/block.h"

namespace kmx {

namespace {

// A walk back costs a step back each: through a stub a round trip, on the
// emulated PC a stretch run again.
constexpr int kMaxStepsBack = 100'000;
constexpr uint32_t kPage = 0x1000;

// The instruction at `eip`, read up to the end of its page where the next
// one cannot be read.
InstructionFacts instruction_at(Backend& b, uint32_t eip) {
  std::array<uint8_t, 15> code{};
  if (b.try_read_memory(eip, code)) return instruction_facts(code);
  const size_t to_page_end = std::min<size_t>(code.size(), kPage - (eip & (kPage - 1)));
  const std::span<uint8_t> part(code.data(), to_page_end);
  if (b.try_read_memory(eip, part)) return instruction_facts(part);
  return {};
}

}  // namespace

bool BackOver::done(const StepBack& s) {
  if (!call_) {
    if (!s.undone.is_return) return true;
    call_ = Call{s.from.eip, s.from.esp - s.undone.pops};
    return false;
  }
  return s.undone.is_call && s.to.esp == call_->esp && s.to.eip + s.undone.length == call_->returns_to;
}

bool CallSearch::done(const StepBack& s) {
  highest_ = std::max(highest_, s.from.esp);
  if (s.undone.is_call && s.to.esp > highest_) return true;
  highest_ = std::max(highest_, s.to.esp);
  return false;
}

WalkBack walk_back(Backend& b, RunControl& rc, const std::function<bool(const StepBack&)>& done, int limit, std::string_view missing) {
  Registers from = b.registers();
  for (int n = 1;; ++n) {
    const uint32_t reason = b.reverse_trace(rc);
    if (reason != kStopOrdinary || !b.stop_facts().words.empty()) return {reason, {}};
    const Registers to = b.registers();
    if (done({from, to, instruction_at(b, to.eip)})) return {};
    if (n >= limit) return {kStopOrdinary, std::string(missing) + " within " + std::to_string(limit) + " steps back"};
    if (rc.poll(0)) return {kStopBreak, {}};
    from = to;
  }
}

WalkBack step_back_over(Backend& b, RunControl& rc) {
  BackOver rule;
  return walk_back(b, rc, [&](const StepBack& s) { return rule.done(s); }, kMaxStepsBack, "no instruction at this depth");
}

WalkBack step_back_out(Backend& b, RunControl& rc) {
  CallSearch rule(b.registers().esp);
  return walk_back(b, rc, [&](const StepBack& s) { return rule.done(s); }, kMaxStepsBack, "no call of this function");
}

}  // namespace kmx
