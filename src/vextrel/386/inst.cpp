// The instruction decoder: one instruction of 32-bit code at a pointer into
// the code window, its Intel-order text into ins_name, the position after it
// as the result. Operand and address size are 32 bits unless a 66h or 67h
// prefix switches that one instruction to 16 bits.
#include "386.h"
#include "bytes.h"
#include "../debint/debint.h"

// Hand-laid tables: one entry a line, columns aligned.
// clang-format off

uintptr_t win_lo = 0;
uintptr_t win_hi = 0;
uintptr_t ins_hi = 0;
int ins_cut = -1;

namespace {

// The processor's limit on the length of one instruction.
constexpr uintptr_t max_inst = 15;

const char* as_ptr(uintptr_t u) { return reinterpret_cast<const char*>(u); }

// A relative target: the address of the byte after the displacement plus
// the displacement, modulo 2^32. q points at the displacement.
void cat_rel8(const char*& q) {
  auto disp = static_cast<int8_t>(get8(q));
  cat_dword(ins_name, code_address(q) + static_cast<uint32_t>(disp) + 1u);
  q += 1;
}

void cat_rel32(const char*& q) {
  uint32_t disp = get32(q);
  cat_dword(ins_name, code_address(q) + disp + 4u);
  q += 4;
}

// Head, then the ModR/M operands in the given order.
const char* rm_reg(const char* p, const char* head, int op) {
  cat_text(ins_name, head);
  p = make_ea(p, op);
  cat_couple(ins_name, ins_mem, ins_reg);
  return p;
}

const char* reg_rm(const char* p, const char* head, int op) {
  cat_text(ins_name, head);
  p = make_ea(p, op);
  cat_couple(ins_name, ins_reg, ins_mem);
  return p;
}

const char* rm_only(const char* p, const char* head, int op) {
  cat_text(ins_name, head);
  p = make_ea(p, op);
  cat_text(ins_name, ins_mem);
  return p;
}

// The reg field of the ModR/M byte at p, which picks a group mnemonic. It is
// read before the mnemonic is written, so that a cut-off ModR/M shows none.
unsigned group_field(const char* p) { return (get8(p) >> 3) & 7; }

void cat_imm8(const char*& p) {
  cat_byte(ins_name, static_cast<unsigned char>(get8(p)));
  p += 1;
}

void cat_imms(const char*& p, unsigned opsize) {
  cat_opw(ins_name, opsize == 4 ? get32(p) : get16(p));
  p += opsize;
}

// Far pointer of 9Ah and EAh: the offset, then the selector after it.
void cat_far(const char*& p, unsigned opsize) {
  uint32_t offset = opsize == 4 ? get32(p) : get16(p);
  cat_word(ins_name, get16(p + opsize));
  cat_text(ins_name, ":");
  cat_opw(ins_name, offset);
  p += opsize + 2;
}

// Direct memory address of A0h to A3h: 32 bits, or 16 bits after 67h.
void cat_moffs(const char*& p) {
  cat_text(ins_name, "[");
  if (ins_adrsize) {
    cat_dword(ins_name, get16(p));
    p += 2;
  } else {
    cat_dword(ins_name, get32(p));
    p += 4;
  }
  cat_text(ins_name, "]");
}

const char* two_byte(const char* p, unsigned d) {
  if (d >= 0x80 && d <= 0x8F) {
    cat_text(ins_name, jump[d & 15]);
    cat_rel32(p);
  } else if (d >= 0x90 && d <= 0x9F) {
    p = rm_only(p, set[d & 15], 1);
  } else {
    cat_text(ins_name, extend32[d]);
  }
  return p;
}

const char* one_byte(const char* p, unsigned d, unsigned opsize) {
  const int ops = static_cast<int>(opsize);
  if (d < 0x40 && (d & 7) < 6) {
    const char* head = group1[(d >> 3) & 7];
    switch (d & 7) {
      case 0: return rm_reg(p, head, 1);
      case 1: return rm_reg(p, head, ops);
      case 2: return reg_rm(p, head, 1);
      case 3: return reg_rm(p, head, ops);
      case 4:
        cat_text(ins_name, head);
        cat_text(ins_name, "al,");
        cat_imm8(p);
        return p;
      default:
        cat_text(ins_name, head);
        cat_text(ins_name, "eax,");
        cat_imms(p, opsize);
        return p;
    }
  }
  if (d >= 0x70 && d <= 0x7F) {
    cat_text(ins_name, jump[d & 15]);
    cat_rel8(p);
    return p;
  }
  if (d >= 0xB0 && d <= 0xB7) {
    cat_text(ins_name, "mov ");
    cat_text(ins_name, breg[d & 7]);
    cat_text(ins_name, ",");
    cat_imm8(p);
    return p;
  }
  if (d >= 0xB8 && d <= 0xBF) {
    cat_text(ins_name, "mov ");
    cat_text(ins_name, opsize == 4 ? dreg[d & 7] : wreg[d & 7]);
    cat_text(ins_name, ",");
    cat_imms(p, opsize);
    return p;
  }
  switch (d) {
    case 0xC0:
    case 0xC1: {
      const char* head = group2[group_field(p)];
      p = rm_only(p, head, d == 0xC0 ? 1 : ops);
      cat_text(ins_name, ",");
      cat_imm8(p);
      return p;
    }
    case 0x62: return reg_rm(p, "bound ", ops);
    case 0x63: return rm_reg(p, "arpl ", 2);
    case 0x68:
      cat_text(ins_name, "push ");
      cat_dword(ins_name, opsize == 4 ? get32(p) : get16(p));
      return p + opsize;
    case 0x6A:
      cat_text(ins_name, "push ");
      cat_dword(ins_name, get8_sx(p));
      return p + 1;
    case 0x80:
    case 0x81:
    case 0x83: {
      const char* head = group1[group_field(p)];
      p = rm_only(p, head, d == 0x80 ? 1 : ops);
      cat_text(ins_name, ",");
      if (d == 0x80) {
        cat_imm8(p);
      } else if (d == 0x81) {
        cat_imms(p, opsize);
      } else {
        cat_opw(ins_name, get8_sx(p));
        p += 1;
      }
      return p;
    }
    case 0x84: return rm_reg(p, "test ", 1);
    case 0x85: return rm_reg(p, "test ", ops);
    case 0x86: return rm_reg(p, "xchg ", 1);
    case 0x87: return rm_reg(p, "xchg ", ops);
    case 0x88: return rm_reg(p, "mov ", 1);
    case 0x89: return rm_reg(p, "mov ", ops);
    case 0x8A: return reg_rm(p, "mov ", 1);
    case 0x8B: return reg_rm(p, "mov ", ops);
    case 0x8C: return rm_reg(p, "mov ", 3);
    case 0x8D: return reg_rm(p, "lea ", ops);
    case 0x8E: return reg_rm(p, "mov ", 3);
    case 0x8F: return rm_only(p, "pop ", ops);
    case 0x9A:
      cat_text(ins_name, "callf ");
      cat_far(p, opsize);
      return p;
    case 0xA0:
      cat_text(ins_name, "mov al,");
      cat_moffs(p);
      return p;
    case 0xA1:
      cat_text(ins_name, "mov eax,");
      cat_moffs(p);
      return p;
    case 0xA2:
      cat_text(ins_name, "mov ");
      cat_moffs(p);
      cat_text(ins_name, ",al");
      return p;
    case 0xA3:
      cat_text(ins_name, "mov ");
      cat_moffs(p);
      cat_text(ins_name, ",eax");
      return p;
    case 0xA8:
      cat_text(ins_name, "test al,");
      cat_imm8(p);
      return p;
    case 0xA9:
      cat_text(ins_name, opsize == 4 ? "test eax," : "test ax,");
      cat_imms(p, opsize);
      return p;
    case 0xC2:
    case 0xCA:
      cat_text(ins_name, d == 0xC2 ? "ret " : "retf ");
      cat_word(ins_name, get16(p));
      return p + 2;
    case 0xC4: return reg_rm(p, "les ", ops);
    case 0xC5: return reg_rm(p, "lds ", ops);
    case 0xC6:
      p = rm_only(p, "mov ", 1);
      cat_text(ins_name, ",");
      cat_imm8(p);
      return p;
    case 0xC7:
      p = rm_only(p, "mov ", ops);
      cat_text(ins_name, ",");
      cat_imms(p, opsize);
      return p;
    case 0xC8:
      cat_text(ins_name, "enter ");
      cat_byte(ins_name, static_cast<unsigned char>(get8(p + 2)));
      cat_text(ins_name, ",");
      cat_word(ins_name, get16(p));
      return p + 3;
    case 0xCD:
      cat_text(ins_name, "int ");
      cat_imm8(p);
      return p;
    case 0xD0:
    case 0xD1:
    case 0xD2:
    case 0xD3: {
      const char* head = group2[group_field(p)];
      p = rm_only(p, head, (d & 1) ? ops : 1);
      cat_text(ins_name, d < 0xD2 ? ",1" : ",cl");
      return p;
    }
    case 0xD4:
    case 0xD5:
      // The base byte is part of the instruction but not shown.
      cat_text(ins_name, single32[d]);
      get8(p);
      return p + 1;
    case 0xE0: cat_text(ins_name, "loopnz "); cat_rel8(p); return p;
    case 0xE1: cat_text(ins_name, "loopz "); cat_rel8(p); return p;
    case 0xE2: cat_text(ins_name, "loop "); cat_rel8(p); return p;
    case 0xE3: cat_text(ins_name, "jcxz "); cat_rel8(p); return p;
    case 0xE8: cat_text(ins_name, "call "); cat_rel32(p); return p;
    case 0xE9: cat_text(ins_name, "jmp "); cat_rel32(p); return p;
    case 0xEA:
      cat_text(ins_name, "jmpf ");
      cat_far(p, opsize);
      return p;
    case 0xEB: cat_text(ins_name, "jmp "); cat_rel8(p); return p;
    case 0xF6:
    case 0xF7: {
      unsigned g = group_field(p);
      p = rm_only(p, group3[g], d == 0xF6 ? 1 : ops);
      if (g == 0) {
        cat_text(ins_name, ",");
        if (d == 0xF6)
          cat_imm8(p);
        else
          cat_imms(p, opsize);
      }
      return p;
    }
    case 0xFE:
    case 0xFF: {
      const char* head = group4[group_field(p)];
      return rm_only(p, head, d == 0xFE ? 1 : ops);
    }
    default:
      cat_text(ins_name, opsize == 4 ? single32[d] : single16[d]);
      return p;
  }
}

}  // namespace

void set_code_window(const char* begin, const char* end) {
  win_lo = reinterpret_cast<uintptr_t>(begin);
  win_hi = reinterpret_cast<uintptr_t>(end);
  if (win_hi < win_lo) win_hi = win_lo;
  ins_hi = win_hi;
}

const char* make_inst(const char* p) {
  ins_name[0] = 0;
  ins_mem[0] = 0;
  ins_opsize = 1;
  ins_adrsize = 0;
  bool extend = false;

  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  if (start < win_lo || start >= win_hi) return as_ptr(win_hi);
  ins_hi = win_hi - start > max_inst ? start + max_inst : win_hi;
  ins_cut = -1;

  for (;;) {
    if (!readable(p, 1)) {  // nothing but prefixes up to the bound
      missing_byte();
      break;
    }
    unsigned c = static_cast<unsigned char>(*p);
    if (!is_prefix(static_cast<unsigned char>(c))) {
      p++;
      const unsigned opsize = ins_opsize ? 4 : 2;
      p = extend ? two_byte(p, c) : one_byte(p, c, opsize);
      break;
    }
    switch (c) {
      case 0x26: cat_text(ins_name, "data:"); break;
      case 0x2E: cat_text(ins_name, "code:"); break;
      case 0x36: cat_text(ins_name, "stack:"); break;
      case 0x3E: cat_text(ins_name, "data:"); break;
      case 0x64: cat_text(ins_name, "zero:"); break;
      case 0x65: cat_text(ins_name, "alias:"); break;
      case 0x66: ins_opsize = 0; break;
      case 0x67: ins_adrsize = 1; break;
      case 0xF2: cat_text(ins_name, "repnz "); break;
      case 0xF3: cat_text(ins_name, "repz "); break;
      default: extend = true; break;  // 0Fh
    }
    p++;
  }

  if (ins_cut >= 0) {
    // Cut off at the bound: keep the text written before the first missing
    // byte and end the instruction at the bound.
    // A long run of prefix texts can fill the buffer: keep room for the mark.
    if (ins_cut > 76) ins_cut = 76;
    ins_name[ins_cut] = 0;
    cat_text(ins_name, "...");
    p = as_ptr(ins_hi);
  }
  ins_hi = win_hi;
  return p;
}
// clang-format on
