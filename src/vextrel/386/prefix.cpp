// The prefix test of the decoder and the control-transfer test of the step
// command.
#include "386.h"
#include "bytes.h"

// Hand-laid tables: one entry a line, columns aligned.
// clang-format off

int is_prefix(unsigned char c) {
  switch (c) {
    case 0x26: case 0x2E: case 0x36: case 0x3E:  // segment overrides
    case 0x64: case 0x65:                        // fs, gs overrides
    case 0x66: case 0x67:                        // operand and address size
    case 0xF2: case 0xF3:                        // repeat
    case 0x0F:                                   // two-byte opcode escape
      return 1;
    default:
      return 0;
  }
}

// Jumps and returns are traced; everything else (calls, interrupts, loops,
// jumps through an operand, anything behind a prefix) is stepped over.
int volatile_inst(const char* p) {
  unsigned d = get8(p);
  unsigned mod = get8(p + 1);
  if (d >= 0x70 && d <= 0x7F) return 1;              // short conditional jump
  if (d == 0x0F && mod >= 0x80 && mod <= 0x8F) return 1;  // near conditional jump
  switch (d) {
    case 0xC2: case 0xC3:  // near return
    case 0xCA: case 0xCB:  // far return
    case 0xCF:             // return from interrupt
    case 0xE9: case 0xEB:  // near and short jump
    case 0xEA:             // far jump
      return 1;
    default:
      return 0;
  }
}
// clang-format on
