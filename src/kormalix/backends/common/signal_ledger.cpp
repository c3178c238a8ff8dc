/*
 * Keeps one signal in two slots: stopped() fills the pending one and clears the delivered one,
 * take() moves it across, and ended() compares the killing signal with the delivered one.
 */
#include "kormalix/backends/common/signal_ledger.h"

#include "kormalix/backends/common/stop_reason.h"
#include "machine/block.h"

namespace kmx::common {

void SignalLedger::stopped(int sig, uint32_t result, bool deliver) {
  delivered_sig_ = 0;
  pending_sig_ = deliver ? sig : 0;
  pending_result_ = deliver ? result : 0;
}

int SignalLedger::take() {
  const int sig = pending_sig_;
  pending_sig_ = 0;
  // With nothing pending, the earlier delivery stays on record.
  if (sig != 0) {
    delivered_sig_ = sig;
    delivered_result_ = pending_result_;
  }
  return sig;
}

uint32_t SignalLedger::ended(int killed_by) const {
  if (killed_by == 0) return kStopEnded;
  if (killed_by == delivered_sig_) return delivered_result_;
  return kSignalStopBase + static_cast<uint32_t>(killed_by);
}

}  // namespace kmx::common
