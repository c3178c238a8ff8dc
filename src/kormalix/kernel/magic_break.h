// The magic breakpoint of kernel developers (Bochs' magic_break): the
// instruction `xchg bx,bx`, which changes nothing, as a request to stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kmx::kernel {

// The length of the magic breakpoint that `code` (the bytes at EIP) begins
// with, or 0 when it begins with anything else: 87 DB (xchg ebx,ebx in
// 32-bit code, xchg bx,bx in 16-bit code) and 66 87 DB (xchg bx,bx in
// 32-bit code) with no other prefix; 87 /r with another register, 86 DB
// (xchg bl,bl) and a second 66h or any other prefix are no request.
size_t magic_break_length(std::span<const uint8_t> code);

}  // namespace kmx::kernel
