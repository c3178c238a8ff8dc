// The address map of the emulated PC, as the target sees it.
//
// Linear addresses equal physical ones: the host turns paging on with an
// identity map so that a reference to memory that the target does not own
// raises a page fault at the exact instruction, as on a 386 under a DOS
// extender with paging.
#pragma once

#include <cstdint>

namespace kmx::pc {

inline constexpr uint32_t kPage = 0x1000;

// Host area in the first megabyte: page 0 is never present (null
// references fault); the descriptor tables are present and read-only; the
// page tables are not present at all.
inline constexpr uint32_t kGdtBase = 0x1000;  // null, code 08h, data 10h
inline constexpr uint32_t kIdtBase = 0x1800;  // 256 gates
inline constexpr uint32_t kPageDirectory = 0x2000;
inline constexpr uint32_t kPageTables = 0x3000;  // one table a 4 MiB
inline constexpr uint16_t kCodeSelector = 0x08;
inline constexpr uint16_t kDataSelector = 0x10;

// The 256-colour frame buffer: the VGA window at A0000h.
inline constexpr uint32_t kVgaWindow = 0xA0000;
inline constexpr uint32_t kVgaWindowSize = 0x10000;
inline constexpr uint32_t kMode13hBytes = 320 * 200;

// The target's own memory: the image, a guard page, the stack, the data
// file and the heap, in this order.
inline constexpr uint32_t kRamBase = 0x0010'0000;
inline constexpr uint32_t kRamEnd = 0x0400'0000;  // 64 MiB
inline constexpr uint32_t kFlatLoadAddress = kRamBase;
inline constexpr uint32_t kStackSize = 0x10'0000;      // 1 MiB
inline constexpr uint32_t kMaxImageSize = 0x200'0000;  // 32 MiB

// The linear frame buffer of the hi-colour mode: 320 x 200 pixels of 16 bits
// (5:5:5), rows of 640 bytes.
inline constexpr uint32_t kLfbBase = 0xE000'0000;
inline constexpr uint32_t kLfbSize = 0x20000;
inline constexpr uint32_t kHiColourPitch = 640;
inline constexpr uint32_t kHiColourBytes = kHiColourPitch * 200;

// Emulated instructions between two timer ticks of code that runs without
// sleeping: the demos' drawing code runs at about 360 million instructions
// a second on Unicorn 2.1 (hicolour's picture: 1 027 000 instructions in
// 2.8 ms; bench/pc/bench.sh), so 20 000 000 is close to the PC's 18.2 ticks
// a second, and a run that executes the same instructions sees the same
// ticks. Code that sleeps in HLT gets its ticks by run time instead.
inline constexpr uint64_t kTickInstructions = 20'000'000;

inline constexpr uint32_t page_floor(uint32_t a) { return a & ~(kPage - 1); }
inline constexpr uint64_t page_ceil(uint64_t a) { return (a + kPage - 1) & ~uint64_t{kPage - 1}; }

}  // namespace kmx::pc
