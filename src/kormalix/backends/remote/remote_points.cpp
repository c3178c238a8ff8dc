// The remote backend's breakpoints and watchpoints.
//
// Choices a user meets:
// * They are planted for each run and go-to and taken out at its stop, as
//   gdb does with a stub (its "breakpoint always-inserted off"): a step
//   never meets one, and what the stub reads at a stop is the program's
//   own code. A run from a breakpoint's address first steps its
//   instruction with the breakpoint out (the watchpoints in), so the run
//   goes on instead of stopping where it is.
// * Breakpoints are software ones (Z0), else hardware ones (Z1) where the
//   stub refuses Z0 there (ROM) or knows no Z0. A read watchpoint is Z3,
//   else, for a stub that knows no Z3 (gdbserver: the debug registers
//   cannot watch reads alone), Z4, which also stops after a write, as the
//   processor's own read watchpoints do.
// * A write watchpoint on a stub that has none (qemu-i386) is watched as
//   gdb's software watchpoints are: the run steps each instruction and
//   compares the watched bytes (see run_by_steps).
// * A stop that the stub says a watchpoint made is the debug trap (stop
//   reason 1) with EIP after the accessing instruction, the watchpoint
//   found from the address the stub names; a stop at a breakpoint's address
//   is the breakpoint trap (stop reason 3) with EIP at it.
#include <algorithm>
#include <csignal>

#include "kormalix/backends/remote/remote_backend.h"

namespace kmx::remote {

namespace {

constexpr uint32_t kDebugTrap = 1;       // the stop reason of a watchpoint
constexpr uint32_t kBreakpointTrap = 3;  // of a breakpoint, as at an INT3

}  // namespace

void RemoteBackend::set_breakpoints(std::vector<uint32_t> addresses) {
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  breakpoints_ = std::move(addresses);
}

std::string RemoteBackend::set_watchpoints(std::vector<Watchpoint> w) {
  if (ended_ && !w.empty()) return "the target has ended";
  for (const Watchpoint& x : w)
    if (x.length == 0) return "a watchpoint watches at least one byte";
  std::vector<Watchpoint> old = std::exchange(watchpoints_, std::move(w));
  if (ended_ || watchpoints_.empty()) return {};
  // Planted and taken out again at once: a stub that refuses one says so
  // now, not at the next run.
  const std::string why = plant_points(false);
  lift_points();
  if (!why.empty()) watchpoints_ = std::move(old);
  return why;
}

std::string RemoteBackend::plant_points(bool breaks) {
  struct Want {
    Planted p;
    PointType asked;  // what the user's point asked for, for the words of a refusal
    size_t watch;     // the watchpoint's index
  };
  std::vector<Want> want;
  if (breaks) {
    const PointType t = stub_.points().of(PointType::Software) == Support::No ? PointType::Hardware : PointType::Software;
    for (const uint32_t a : breakpoints_) want.push_back({{t, a, 1}, PointType::Software, 0});
  } else {
    stepped_.clear();
    for (size_t i = 0; i < watchpoints_.size(); ++i) {
      const Watchpoint& w = watchpoints_[i];
      const PointType asked = point_type(w.kind);
      PointType t = asked;
      if (t == PointType::Read && stub_.points().of(PointType::Read) == Support::No) t = PointType::Access;
      if (t == PointType::Write && stub_.points().of(PointType::Write) == Support::No) {
        stepped_.push_back(i);
        continue;
      }
      want.push_back({{t, w.address, w.length}, asked, i});
    }
  }
  std::string why;
  // A second round for those that fall back to another type.
  for (int round = 0; round < 2 && !want.empty() && !ended_; ++round) {
    std::vector<std::string> asks;
    for (const Want& w : want) asks.push_back(point_request(true, w.p.type, w.p.address, w.p.length));
    std::vector<std::string> replies;
    try {
      replies = client().requests(asks);
    } catch (const Disconnected& e) {
      lost(e.what());
      break;
    }
    std::vector<Want> again;
    for (size_t i = 0; i < want.size(); ++i) {
      const Want& w = want[i];
      const Answer a = point_answer(replies[i]);
      stub_.points().learn(w.p.type, a);
      if (a == Answer::Ok) {
        planted_.push_back(w.p);
      } else if (w.p.type == PointType::Software && round == 0) {
        again.push_back({{PointType::Hardware, w.p.address, w.p.length}, w.asked, w.watch});
      } else if (w.p.type == PointType::Read && a == Answer::Unsupported && round == 0) {
        again.push_back({{PointType::Access, w.p.address, w.p.length}, w.asked, w.watch});
      } else if (w.p.type == PointType::Write && a == Answer::Unsupported) {
        stepped_.push_back(w.watch);  // watched by stepping
      } else if (why.empty()) {
        // A read watchpoint that neither Z3 nor Z4 takes is worded as what
        // was asked for; a breakpoint as the last way tried.
        const PointType worded = w.asked == PointType::Read && a == Answer::Unsupported ? PointType::Read : w.p.type;
        why = refusal_words(worded, a, w.p.address, w.p.length);
      }
    }
    want = std::move(again);
  }
  return why;
}

void RemoteBackend::lift_points() {
  if (planted_.empty()) return;
  std::vector<std::string> asks;
  for (const Planted& p : planted_) asks.push_back(point_request(false, p.type, p.address, p.length));
  planted_.clear();
  if (ended_) return;  // an ended target is sent nothing more
  try {
    client().requests(asks);
  } catch (const Disconnected& e) {
    lost(e.what());
  }
}

StopFacts RemoteBackend::stop_facts() {
  StopFacts f = facts_;
  if (!point_trouble_.empty()) f.words = f.words.empty() ? point_trouble_ : f.words + "; " + point_trouble_;
  return f;
}

std::optional<uint32_t> RemoteBackend::hit_of(const Stop& s) {
  if (ended_ || s.kind != StopKind::Signal || s.sig != SIGTRAP) return std::nullopt;
  if (s.watch) {
    facts_.watch = watch_index(watchpoints_, *s.watch);
    return kDebugTrap;
  }
  const uint32_t eip = registers().eip;
  if (std::binary_search(breakpoints_.begin(), breakpoints_.end(), eip)) return kBreakpointTrap;
  return std::nullopt;
}

RemoteBackend::Went RemoteBackend::go_on(int sig, RunControl& rc, std::optional<uint32_t> target) {
  Went w;
  const auto is_break = [&](uint32_t a) { return std::binary_search(breakpoints_.begin(), breakpoints_.end(), a); };
  const auto told = [&](std::string why) {
    if (!why.empty() && point_trouble_.empty()) point_trouble_ = std::move(why);
  };
  told(plant_points(false));
  if (!stepped_.empty()) {
    w = run_by_steps(sig, rc, target);
    lift_points();
    return w;
  }
  if (!breakpoints_.empty() && is_break(registers().eip)) {
    w.stop = resume(How::Step, sig, &rc);
    sig = 0;
    const bool stepped = !ended_ && w.stop.kind == StopKind::Signal && w.stop.sig == SIGTRAP;
    const uint32_t eip = stepped ? registers().eip : 0;
    if (!stepped || w.stop.watch || (target && eip == *target) || is_break(eip)) {
      lift_points();
      if (stepped && target && eip == *target && !w.stop.watch) {
        w.at_target = true;
      } else if (stepped) {
        w.hit = hit_of(w.stop);  // the step met a watchpoint, or a breakpoint right after this one
      }
      return w;
    }
  }
  told(plant_points(true));
  std::optional<BreakpointWay> way;
  if (target && !is_break(*target)) way = plant(*target);
  w.stop = resume(How::Continue, sig, &rc);
  lift_points();
  if (way && !ended_) unplant(*target, *way);
  if (ended_) return w;
  if (w.stop.kind == StopKind::Signal && w.stop.sig == SIGTRAP && target && (way || is_break(*target)) && !w.stop.watch) {
    Registers r = registers();
    if (way == BreakpointWay::WrittenInt3 && r.eip == *target + 1) {
      set_eip(*target);
      r = registers();
    }
    if (r.eip == *target) {
      w.at_target = true;
      return w;
    }
  }
  w.hit = hit_of(w.stop);
  return w;
}

// gdb's software watchpoints, for a stub that has none (qemu-i386): the
// run is a step at a time, the watched bytes compared after each, until
// one changed (the debug trap, EIP after the store, as the processor's
// own), a breakpoint or the go-to's target is reached, anything else
// stops the target, or the user breaks in. Slow (two round trips an
// instruction), but it watches any length. The stub's own watchpoints,
// if any, stay planted meanwhile.
RemoteBackend::Went RemoteBackend::run_by_steps(int sig, RunControl& rc, std::optional<uint32_t> target) {
  Went w;
  const auto watched = [&] {
    std::vector<std::vector<uint8_t>> bytes;
    for (const size_t i : stepped_) {
      bytes.emplace_back(watchpoints_[i].length);
      read_memory(watchpoints_[i].address, bytes.back());
    }
    return bytes;
  };
  std::vector<std::vector<uint8_t>> before = watched();
  for (;;) {
    if (rc.poll(0)) {
      w.stop = Stop{StopKind::Break, 0, false, {}, {}};
      return w;
    }
    w.stop = resume(How::Step, sig, &rc);
    sig = 0;
    if (ended_ || w.stop.kind != StopKind::Signal || w.stop.sig != SIGTRAP || w.stop.watch) {
      w.hit = hit_of(w.stop);
      return w;
    }
    const std::vector<std::vector<uint8_t>> now = watched();
    for (size_t k = 0; k < now.size(); ++k)
      if (now[k] != before[k]) {
        facts_.watch = stepped_[k];
        w.hit = kDebugTrap;
        return w;
      }
    before = now;
    const uint32_t eip = registers().eip;
    if (target && eip == *target) {
      w.at_target = true;
      return w;
    }
    if (std::binary_search(breakpoints_.begin(), breakpoints_.end(), eip)) {
      w.hit = kBreakpointTrap;
      return w;
    }
  }
}

}  // namespace kmx::remote
