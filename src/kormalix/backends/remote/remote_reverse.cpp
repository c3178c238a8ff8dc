// Backwards through a stub that records (QEMU in replay, rr): `bs` steps
// back one instruction, `bc` runs back to the previous breakpoint or
// watchpoint hit, as gdb's reverse-stepi and reverse-continue send them.
// A stub that reaches the start of its recording says so with
// "replaylog:begin" in the stop reply.
#include <utility>

#include "kormalix/backends/remote/remote_backend.h"
#include "machine/block.h"

namespace kmx::remote {

namespace {

constexpr const char kReverseStep[] = "ReverseStep";
constexpr const char kReverseContinue[] = "ReverseContinue";

bool at_history_start(const std::string& reply) { return reply.find("replaylog:begin") != std::string::npos; }

// Resumes go backwards for the lifetime of one.
class Backwards {
 public:
  explicit Backwards(bool& flag) : flag_(flag) { flag_ = true; }
  ~Backwards() { flag_ = false; }
  Backwards(const Backwards&) = delete;
  Backwards& operator=(const Backwards&) = delete;

 private:
  bool& flag_;
};

// A stub may refuse a step or run back where it cannot go (QEMU without a
// snapshot to go back from answers E14): the target has not moved, and the
// refusal is the stop's words. True when `go` went.
template <class F>
bool refused(StopFacts& facts, F&& go) {
  try {
    go();
    return true;
  } catch (const ProtocolError& e) {
    facts.words = e.what();
    return false;
  }
}

}  // namespace

std::string RemoteBackend::reverse_refusal() {
  if (ended_) return "the target has ended: it cannot go backwards";
  if (!client().supports(kReverseStep) && !client().supports(kReverseContinue))
    return "the stub cannot go backwards (its qSupported reply offers neither ReverseStep+ nor ReverseContinue+)";
  return {};
}

// The start of a request backwards: false, with the words of it in the
// stop's facts, when the stub does not offer `feature` (the target then
// does not move).
bool RemoteBackend::may_go_back(const char* feature, const char* how) {
  facts_ = {};
  point_trouble_.clear();
  if (!ended_ && client().supports(feature)) return true;
  facts_.words = ended_ ? reverse_refusal() : std::string("the stub cannot ") + how + " backwards (no " + feature + "+ in its qSupported reply)";
  return false;
}

uint32_t RemoteBackend::reverse_trace(RunControl& rc) {
  if (!may_go_back(kReverseStep, "step")) return kStopOrdinary;
  const Backwards back(backwards_);
  bool done = false;
  uint32_t reason = kStopOrdinary;
  if (!refused(facts_, [&] { reason = step(rc, done); })) return kStopOrdinary;
  if (done && at_history_start(last_stop_reply_)) facts_.words = kHistoryStart;
  return reason;
}

uint32_t RemoteBackend::reverse_run(RunControl& rc) {
  if (!may_go_back(kReverseContinue, "run")) return kStopOrdinary;
  const Backwards back(backwards_);
  Went w;
  if (!refused(facts_, [&] { w = go_on(0, rc); })) return kStopOrdinary;
  if (w.hit) return *w.hit;
  const uint32_t reason = report(w.stop);
  if (at_history_start(last_stop_reply_)) {
    facts_.words = kHistoryStart;
    return kStopOrdinary;
  }
  return reason;
}

}  // namespace kmx::remote
