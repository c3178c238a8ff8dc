/*
 * Picks the words for a stop from the most specific source that has any: the host's, then the
 * machine's, then the meaning of the result number. That number is tried as one of the fixed stop
 * codes, as a processor exception and as a signal above kSignalStopBase, in this order. A number
 * that fits none of them is still shown, as "exception N".
 */
#include "kormalix/panel/stop.h"

#include <string.h>

#include "kormalix/backends/common/stop_reason.h"
#include "machine/block.h"

namespace kmx::panel {

namespace {

// The processor's exceptions by vector, as the manuals name them.
const char* exception_name(uint32_t v) {
  switch (v) {
    case 0: return "divide error";
    case 1: return "debug trap";
    case 2: return "non-maskable interrupt";
    case 3: return "breakpoint trap";
    case 4: return "overflow (INTO)";
    case 5: return "BOUND range exceeded";
    case 6: return "invalid opcode";
    case 7: return "device not available";
    case 8: return "double fault";
    case 10: return "invalid TSS";
    case 11: return "segment not present";
    case 12: return "stack fault";
    case 13: return "general protection fault";
    case 14: return "page fault";
    case 16: return "x87 floating-point error";
    case 17: return "alignment check";
    case 18: return "machine check";
    case 19: return "SIMD floating-point error";
    // Vectors without a name here, such as 9 and 15, make stop_words fall through to its later
    // cases.
    default: return nullptr;
  }
}

}  // namespace

std::string stop_words(uint32_t result, const std::string& host_words, const std::string& machine_words, const std::string& ended) {
  if (!host_words.empty()) return host_words;
  if (!machine_words.empty()) return machine_words;
  switch (result) {
    case kStopOrdinary: return "stopped where asked";
    case kStopBreak: return "break key";
    case kStopEnded: return ended.empty() ? "the program ended" : ended;
    default: break;
  }
  if (const char* n = exception_name(result)) return n;
  // A signal that no exception explains (native and remote machines).
  if (result > common::kSignalStopBase && result < common::kSignalStopBase + 65) {
    // The range test leaves 1 to 64. On Linux, base + 6 gives signal 6, whose abbreviation "ABRT"
    // comes without the prefix; a number with no abbreviation is written as "signal N".
    const int sig = static_cast<int>(result - common::kSignalStopBase);
    const char* abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
  }
  return "exception " + std::to_string(result);
}

}  // namespace kmx::panel
