// The numbers every machine that runs an i386 program uses alike.
#pragma once

#include <cstdint>

namespace kmx::common {

// What memory that cannot be read shows as: FF FF does not decode as an
// instruction, and it is what an empty bus reads as.
inline constexpr uint8_t kUnreadable = 0xFF;
// The breakpoint instruction, INT3.
inline constexpr uint8_t kInt3 = 0xCC;
// The top of a 32-bit program's address space under a 64-bit kernel.
inline constexpr uint32_t kTaskTop = 0xFFFFE000u;
// How often a request that waits for the target looks at the user's keys
// and at the program, in milliseconds.
inline constexpr int kLookMs = 100;

}  // namespace kmx::common
