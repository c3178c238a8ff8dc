// Bounded reads of instruction bytes, shared by the decoder's files. Every
// byte the decoder looks at goes through get8, get16 or get32, which read
// only inside [win_lo, ins_hi): the window start and the bound of the current
// decoding (the window end, or the instruction's 15-byte limit inside
// make_inst). A byte outside reads as 0 and marks the instruction as cut off.
#pragma once

#include <cstdint>
#include <cstring>

#include "386.h"

extern uintptr_t win_lo;  // first byte of the window
extern uintptr_t win_hi;  // first byte past the window
extern uintptr_t ins_hi;  // first byte the current decoding may not read
extern int ins_cut;       // -1, or the length of ins_name when a byte was missing

inline void missing_byte() {
  if (ins_cut < 0) ins_cut = static_cast<int>(strlen(ins_name));
}

inline bool readable(const char* q, unsigned n) {
  uintptr_t u = reinterpret_cast<uintptr_t>(q);
  return u >= win_lo && u < ins_hi && ins_hi - u >= n;
}

inline unsigned get8(const char* q) {
  if (readable(q, 1)) return static_cast<unsigned char>(*q);
  missing_byte();
  return 0;
}

// A byte sign-extended to 32 bits: the imm8 of push and of group 1 (83h).
inline uint32_t get8_sx(const char* q) {
  const uint32_t b = get8(q);
  return b >= 0x80 ? b | 0xFFFFFF00u : b;
}

inline unsigned get16(const char* q) {
  if (readable(q, 2)) {
    uint16_t v;
    memcpy(&v, q, 2);
    return v;
  }
  unsigned lo = get8(q);
  return lo | get8(q + 1) << 8;
}

inline uint32_t get32(const char* q) {
  if (readable(q, 4)) {
    uint32_t v;
    memcpy(&v, q, 4);
    return v;
  }
  uint32_t lo = get16(q);
  return lo | static_cast<uint32_t>(get16(q + 2)) << 16;
}
