/*
 * Compares the leading bytes with 87 DB after at most one 66h, checking bounds first.
 */
#include "kormalix/kernel/magic_break.h"

namespace kmx::kernel {

size_t magic_break_length(std::span<const uint8_t> code) {
  const size_t at = !code.empty() && code[0] == 0x66 ? 1 : 0;
  if (code.size() < at + 2 || code[at] != 0x87 || code[at + 1] != 0xDB) return 0;
  return at + 2;
}

}  // namespace kmx::kernel
