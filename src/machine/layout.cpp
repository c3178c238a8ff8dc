// The machine's header and its doorbells.
#include <time.h>

#include "machine/machine.h"

namespace kmx {

bool wait_doorbell(const volatile uint32_t* counter, uint32_t seen, unsigned us) {
  const auto* b = const_cast<const uint32_t*>(counter);
  if (__atomic_load_n(b, __ATOMIC_ACQUIRE) != seen) return true;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    for (int k = 0; k < 64; ++k) {
      if (__atomic_load_n(b, __ATOMIC_ACQUIRE) != seen) return true;
      __builtin_ia32_pause();
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long elapsed = (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000;
    if (elapsed >= static_cast<long>(us)) return false;
  }
}

void ring_doorbell(volatile uint32_t* counter) { __atomic_add_fetch(const_cast<uint32_t*>(counter), 1u, __ATOMIC_RELEASE); }

bool header_valid(const Header& h, uint64_t file_size) {
  return h.magic == kMachineMagic && h.version == kLayoutVersion && h.total_size == kMachineSize &&
         file_size >= kMachineSize && h.video_offset == kVideoOffset && h.real_offset == kRealOffset &&
         h.real_size == kRealSize && h.vram_offset == kVramOffset && h.vram_size == kVramSize;
}

Header make_header() {
  Header h{};
  h.magic = kMachineMagic;
  h.version = kLayoutVersion;
  h.total_size = kMachineSize;
  h.video_offset = kVideoOffset;
  h.video_size = sizeof(VideoState);
  h.real_offset = kRealOffset;
  h.real_size = kRealSize;
  h.vram_offset = kVramOffset;
  h.vram_size = kVramSize;
  return h;
}

}  // namespace kmx
