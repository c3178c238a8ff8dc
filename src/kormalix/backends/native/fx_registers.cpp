/*
 * Unpacks an FXSAVE image into named registers, each as little-endian bytes. Most are copied
 * straight from their offsets; the x87 tag word is rebuilt, since the image keeps just one bit a
 * register. fx_registers first packs the stack values together, then full_tag_word classifies each
 * one that is not empty through tag_of.
 */
#include "kormalix/backends/native/fx_registers.h"

#include <cstring>
#include <string>

namespace kmx::native {

namespace {

// The FXSAVE image's fields (the processor's manual: FXSAVE).
constexpr size_t kFcw = 0, kFsw = 2, kFtw = 4, kFop = 6, kMxcsr = 24, kSt = 32, kStStride = 16, kXmm = 160;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The tag of a register that is not empty, from its value.
uint16_t tag_of(const uint8_t* v) {
  // The mask drops the sign, so negative values get the same tag as positive ones.
  const uint16_t exponent = le16(v + 8) & 0x7FFF;
  uint64_t mantissa;
  std::memcpy(&mantissa, v, 8);
  if (exponent == 0x7FFF) return 0b10;         // infinity, NaN
  if (exponent == 0) return mantissa == 0 ? 0b01 : 0b10;  // zero; denormal
  // The top mantissa bit is the explicit integer bit: 1.0 has exponent 3FFFh and that bit set, so
  // it is valid.
  return (mantissa >> 63) != 0 ? 0b00 : 0b10;  // valid; unnormal
}

MachineRegister reg(const char* group, std::string name, const uint8_t* p, size_t n) {
  return {group, std::move(name), std::vector<uint8_t>(p, p + n)};
}

}  // namespace

uint16_t full_tag_word(uint8_t abridged, uint16_t fstat, std::span<const uint8_t, 80> stack) {
  const unsigned top = (fstat >> 11) & 7;
  uint16_t tags = 0;
  for (unsigned phys = 0; phys < 8; ++phys) {
    // With TOP 6, physical register 7 is st1 and physical 0 is st2, as (0 - 6) & 7 wraps to 2.
    const unsigned st = (phys - top) & 7;  // the stack's register that is this physical one
    const uint16_t t = (abridged & (1u << phys)) == 0 ? 0b11 : tag_of(stack.data() + st * 10);
    tags |= static_cast<uint16_t>(t << (2 * phys));
  }
  return tags;
}

std::vector<MachineRegister> fx_registers(std::span<const uint8_t, 512> image) {
  const uint8_t* f = image.data();
  std::vector<MachineRegister> out;
  uint8_t stack[80];
  for (size_t i = 0; i < 8; ++i) {
    // Each value takes 10 bytes of its 16-byte place; the rest is left out.
    std::memcpy(stack + i * 10, f + kSt + i * kStStride, 10);
    out.push_back(reg("x87", "st" + std::to_string(i), f + kSt + i * kStStride, 10));
  }
  out.push_back(reg("x87", "fctrl", f + kFcw, 2));
  out.push_back(reg("x87", "fstat", f + kFsw, 2));
  const uint16_t ftag = full_tag_word(f[kFtw], le16(f + kFsw), stack);
  out.push_back({"x87", "ftag", {static_cast<uint8_t>(ftag), static_cast<uint8_t>(ftag >> 8)}});
  out.push_back(reg("x87", "fop", f + kFop, 2));
  for (size_t i = 0; i < 8; ++i) out.push_back(reg("sse", "xmm" + std::to_string(i), f + kXmm + i * 16, 16));
  out.push_back(reg("sse", "mxcsr", f + kMxcsr, 4));
  return out;
}

}  // namespace kmx::native
