// The length of one 32-bit x86 instruction as the processor decodes it.
// The debugger's own decoder covers only the instructions its tables know
// and may count fewer bytes for the others; the host asks this one where
// it must know where the instruction at EIP really ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kmx {

// The length in bytes of the instruction that `code` begins with (at most
// 15), or 0 when the bytes are no valid instruction or are cut off.
size_t instruction_length(std::span<const uint8_t> code);

}  // namespace kmx
