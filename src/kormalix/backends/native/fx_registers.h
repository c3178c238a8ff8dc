// The x87 and SSE registers of an FXSAVE image as the host lists them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kormalix/backend.h"

namespace kmx::native {

// The full x87 tag word (two bits a register: 00 valid, 01 zero, 10
// special, 11 empty, by physical register) from FXSAVE's abridged one
// (a bit a register: not empty), the status word (its TOP) and the stack
// st0-st7 (10 bytes each, st0 first), as FSAVE would have stored it.
uint16_t full_tag_word(uint8_t abridged, uint16_t fstat, std::span<const uint8_t, 80> stack);

// The 512-byte FXSAVE image as registers: st0-st7, fctrl, fstat, ftag
// (full), fop (group "x87"), xmm0-xmm7 and mxcsr (group "sse").
std::vector<MachineRegister> fx_registers(std::span<const uint8_t, 512> image);

}  // namespace kmx::native
