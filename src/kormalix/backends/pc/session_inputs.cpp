// The machine's inputs from outside the instruction count in a replayable
// session (session_log.h): recorded at the count where they came, or, in a
// replay, taken from the log at that count instead of from the user. A
// replay does not wait for real time: a sleep's round without a recorded
// input is one that the tick ended.
#include "kormalix/backends/pc/machine.h"

#include <utility>

namespace kmx {
using namespace pc;

namespace {

std::string count_words(uint64_t n) { return "instruction " + std::to_string(n); }

}  // namespace

void PcBackend::Machine::use_session(SessionLog* s) {
  session_ = s;
  if (replaying()) take_replayed();  // aims the first forced stop
}

const SessionEvent* PcBackend::Machine::replayed(InputPlace p) {
  const SessionEvent* e = session_->next_input();
  if (e == nullptr || e->kind == SessionEvent::Kind::Restart) return nullptr;
  if (e->icount < cpu_.instructions()) {
    diverged("the replay passed the input recorded at " + count_words(e->icount) + " (now at " + count_words(cpu_.instructions()) + ")");
    return nullptr;
  }
  return e->icount == cpu_.instructions() && e->place == p ? e : nullptr;
}

// Past the input just used: the next one, when a time slice took it,
// stops the run at its count.
void PcBackend::Machine::take_replayed() {
  const SessionEvent* next = session_->next_input();
  const bool sliced = next != nullptr && next->kind != SessionEvent::Kind::Restart && next->place == InputPlace::Slice;
  cpu_.force_stop_at(sliced ? next->icount : Cpu::kNoForcedStop);
}

// The rest of the log is not used: the request stops at the next look at
// the user, where the replay went elsewhere, and the user has the machine.
void PcBackend::Machine::diverged(std::string words) {
  session_->diverge(std::move(words));
  cpu_.force_stop_at(Cpu::kNoForcedStop);
  stop_diverged_ = true;
}

void PcBackend::Machine::check_forced_stop() {
  if (!replaying()) return;
  const SessionEvent* e = session_->next_input();
  if (e && e->kind != SessionEvent::Kind::Restart && e->place == InputPlace::Slice && e->icount <= cpu_.instructions()) {
    diverged("the replay found no time slice's end at " + count_words(e->icount));
  }
}

bool PcBackend::Machine::outside_break(RunControl& rc, InputPlace p, int timeout_ms) {
  if (std::exchange(stop_diverged_, false)) return true;
  if (replaying()) {
    // The user's keys do not change a replay; the session's end does.
    if (rc.poll(0) && rc.ending()) return true;
    const SessionEvent* e = replayed(p);
    if (e == nullptr || e->kind != SessionEvent::Kind::Break) return false;
    session_->take_input();
    take_replayed();
    return true;
  }
  const bool b = rc.poll(timeout_ms);
  if (b && recording()) session_->record_break(p);
  return b;
}

bool PcBackend::Machine::delivery_break(RunControl& rc, bool look) {
  return (look || replaying()) && outside_break(rc, InputPlace::Deliver);
}

std::vector<Key> PcBackend::Machine::outside_keys(RunControl& rc, InputPlace p) {
  if (replaying()) {
    (void)rc.take_keys();  // typed during the replay: not the session's
    const SessionEvent* e = replayed(p);
    if (e == nullptr || e->kind != SessionEvent::Kind::Input) return {};
    std::vector<Key> keys = e->keys;
    session_->take_input();
    take_replayed();
    return keys;
  }
  std::vector<Key> keys = rc.take_keys();
  if (recording() && !keys.empty()) session_->record_input(p, keys);
  return keys;
}

bool PcBackend::Machine::outside_wanted(RunControl& rc, const std::string& where) {
  if (replaying()) {
    const SessionEvent* e = replayed(InputPlace::Wait);
    if (e == nullptr || e->kind != SessionEvent::Kind::Break) return false;
    session_->take_input();
    take_replayed();
    return true;
  }
  const bool stuck = rc.input_wanted(where);
  if (stuck && recording()) session_->record_break(InputPlace::Wait);
  return stuck;
}

// A round of a sleep that did not end with the tick alone (keys came, or
// nothing and no tick: the wait was cut short).
void PcBackend::Machine::recorded_sleep(std::vector<Key> keys, bool due) {
  if (recording() && (!due || !keys.empty())) session_->record_input(due ? InputPlace::SleepDue : InputPlace::Sleep, std::move(keys));
}

std::optional<bool> PcBackend::Machine::replay_sleep(RunControl& rc) {
  if (std::exchange(stop_diverged_, false) || (rc.poll(0) && rc.ending())) return std::nullopt;
  const SessionEvent* e = replayed(InputPlace::Sleep);
  if (e == nullptr) e = replayed(InputPlace::SleepDue);
  bool due = true;
  if (e != nullptr) {
    const bool brk = e->kind == SessionEvent::Kind::Break;
    due = e->place == InputPlace::SleepDue;
    const std::vector<Key> keys = e->keys;
    session_->take_input();
    take_replayed();
    if (brk) return std::nullopt;
    keys_ = give_keys(keys);
    if (!due) return false;
  }
  // The tick falls now in run time, which a replay does not wait for: once
  // the user has the machine, the next tick is a period of real time away.
  timer_.last_tick_ns = clock_.now();
  return true;
}

}  // namespace kmx
