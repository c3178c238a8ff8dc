// The signals of a program under a debugger, from the stop that reported
// one to the request that delivers it, and what its end is reported as.
// Every machine that runs a Linux program keeps one.
#pragma once

#include <cstdint>

namespace kmx::common {

class SignalLedger {
 public:
  // A new stop for `sig`, reported as `result`. `deliver`: the program
  // gets the signal with the next request (false for a job-control stop,
  // which would only freeze it, or a trap that was the debugger's). What
  // was delivered before has been survived.
  void stopped(int sig, uint32_t result, bool deliver);
  // The signal that the next request delivers (0: none); from then on it
  // is the one delivered.
  int take();
  // The signal a request would deliver, without taking it (a detach hands
  // it over to the program).
  int pending() const { return pending_sig_; }
  // The stop reason of the program's end. `killed_by` 0: it exited. Killed
  // by the signal just delivered: the reason that signal was reported as
  // (the exception it could not survive); by any other: that signal
  // outside the exceptions (kSignalStopBase plus its number).
  uint32_t ended(int killed_by) const;

 private:
  int pending_sig_ = 0;
  uint32_t pending_result_ = 0;
  int delivered_sig_ = 0;
  uint32_t delivered_result_ = 0;
};

}  // namespace kmx::common
