// What the kernel tools read the machine through: a reader of linear (for
// the descriptor tables) or physical (for the page tables) memory, and the
// hexadecimal numbers of their words.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace kmx::kernel {

// Fills `out` from `address`; false when any of its bytes cannot be read
// (no memory there, no mapping, the stub refused).
using MemoryReader = std::function<bool(uint64_t address, std::span<uint8_t> out)>;

// A little-endian number of `size` (1 to 8) bytes, read whole; false when
// any of them is unreadable.
bool read_le(const MemoryReader& read, uint64_t address, int size, uint64_t& value);

// `v` in upper-case hexadecimal, `digits` wide with leading zeros.
std::string hex(uint64_t v, int digits);

}  // namespace kmx::kernel
