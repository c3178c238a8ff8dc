/*
 * Builds numbers from bytes that a caller's reader supplies, and formats numbers as hexadecimal
 * text.
 */
#include "kormalix/kernel/memory_reader.h"

#include <array>
#include <cstdio>

namespace kmx::kernel {

bool read_le(const MemoryReader& read, uint64_t address, int size, uint64_t& value) {
  std::array<uint8_t, 8> b{};
  if (size < 1 || size > 8 || !read(address, std::span<uint8_t>(b.data(), static_cast<size_t>(size)))) return false;
  value = 0;
  // The highest byte goes in first: 34h 12h in memory gives 12h, then 1234h.
  for (int i = size - 1; i >= 0; --i) value = value << 8 | b[static_cast<size_t>(i)];
  return true;
}

std::string hex(uint64_t v, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace kmx::kernel
