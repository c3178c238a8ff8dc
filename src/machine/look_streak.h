// Whether looking for an event (spinning on a doorbell, polling for a
// step's end) pays now, from how the last looks went. A look that ends
// with nothing found took its time from whoever was to answer, or from
// nobody: the other side waits for a processor that other work holds (a
// processor of two busy with something else, a virtual processor lent
// away), and each such event costs the whole look on top of the sleep.
// After kMissesToRest such looks in a row the waits sleep at once; after
// kRestWaits waits one look tries again, as the machine's other work comes
// and goes.
//
// A look that gives way (sched_yield) between its reads, as on a processor
// of one's own, costs nothing while only the two sides and the program
// share that processor; but when another process wants it too, each yield
// hands it that process's whole time slice (milliseconds). Such a look came
// back late: the waits rest at once, kFirstLateRest waits, and each late
// look after a rest doubles the rest, up to kLongestRest waits, so that a
// processor shared with busy work costs next to nothing, and one that
// becomes free again is found within a few seconds of steps. kRestWaits
// looks in a row that find their event in time forget the late ones.
#pragma once

#include <algorithm>
#include <chrono>

namespace kmx {

class LookStreak {
 public:
  static constexpr int kMissesToRest = 16;
  static constexpr int kRestWaits = 256;
  static constexpr int kFirstLateRest = 16384;
  static constexpr int kLongestRest = 65536;

  // Before a wait: whether to look first.
  bool due() {
    if (resting_ == 0) return true;
    --resting_;
    return false;
  }
  // After a look: whether it found the event. A try after a rest that
  // finds nothing rests again at once.
  void looked(bool found) {
    if (found) {
      misses_ = 0;
      if (++hits_ >= kRestWaits) late_rest_ = 0;
      return;
    }
    hits_ = 0;
    if (++misses_ >= kMissesToRest) resting_ = kRestWaits;
  }
  // After a look that came back late (see above).
  void came_late() {
    late_rest_ = late_rest_ == 0 ? kFirstLateRest : std::min(2 * late_rest_, kLongestRest);
    resting_ = late_rest_;
    misses_ = kMissesToRest;
    hits_ = 0;
  }

 private:
  int misses_ = 0;     // looks in a row that found nothing
  int resting_ = 0;    // waits still to go without a look
  int hits_ = 0;       // looks in a row that found it
  int late_rest_ = 0;  // the rest after the last late look; 0: none to remember
};

// How long a give-way's yield may take before the look counts as late: no
// step of the program and no answer of the other side takes a millisecond,
// another process's time slice does.
inline constexpr std::chrono::microseconds kLateYield{1000};

}  // namespace kmx
