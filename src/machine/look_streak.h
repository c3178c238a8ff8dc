// Whether looking for an event (spinning on a doorbell, polling for a
// step's end) pays now, from how the last looks went. A look that ends
// with nothing found took its time from whoever was to answer, or from
// nobody: the other side waits for a processor that other work holds (a
// processor of two busy with something else, a virtual processor lent
// away), and each such event costs the whole look on top of the sleep.
// After kMissesToRest such looks in a row the waits sleep at once; after
// kRestWaits waits one look tries again, as the machine's other work comes
// and goes.
#pragma once

namespace kmx {

class LookStreak {
 public:
  static constexpr int kMissesToRest = 16;
  static constexpr int kRestWaits = 256;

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
      return;
    }
    if (++misses_ >= kMissesToRest) resting_ = kRestWaits;
  }

 private:
  int misses_ = 0;   // looks in a row that found nothing
  int resting_ = 0;  // waits still to go without a look
};

}  // namespace kmx
