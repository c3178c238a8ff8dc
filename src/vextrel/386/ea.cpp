// Effective addresses: the ModR/M byte (with the SIB byte and displacement of
// 32-bit addressing). The reg-field register goes to ins_reg, the mod and r/m
// operand is appended to ins_mem. Immediates are never read here.
#include "386.h"
#include "bytes.h"

namespace {

// Register names for an operand kind, for the reg field and for a mod-3 r/m.
const char* reg_name(int op, unsigned r) {
  switch (op) {
    case 1: return breg[r];
    case 2: return wreg[r];
    case 3: return r < 6 ? sreg[r] : no_sreg;
    case 4: return dreg[r];
    default: return nullptr;
  }
}

const char* rm_name(int op, unsigned r) {
  switch (op) {
    case 1: return breg[r];
    case 2:
    case 3: return wreg[r];
    case 4: return dreg[r];
    default: return nullptr;
  }
}

// The first steps both decoders share. Returns true when the operand is a
// register (mod 3), which is then written.
bool modrm_start(const char*& p, int op, unsigned& mod) {
  mod = get8(p);
  p++;
  if (const char* r = reg_name(op, (mod >> 3) & 7)) {
    ins_reg[0] = 0;
    cat_text(ins_reg, r);
  }
  if ((mod >> 6) == 3) {
    if (const char* r = rm_name(op, mod & 7)) cat_text(ins_mem, r);
    return true;
  }
  return false;
}

// 16-bit addressing: mod 0 texts, and the texts before a displacement.
const char* const ea16_mod0[8] = {
    "[bx + si]", "[bx + di]", "[bp + si]", "[bp + di]", "[si]", "[di]", "", "[bx]",
};
const char* const ea16_disp[8] = {
    "[bx + si + ", "[bx + di + ", "[bp + si + ", "[bp + di + ", "[si + ", "[di + ", "[bp + ", "[bx + ",
};

const char* const scale_text[4] = {"", "2 * ", "4 * ", "8 * "};

}  // namespace

const char* make_ea(const char* p, int op) { return ins_adrsize ? make_ea16(p, op) : make_ea32(p, op); }

const char* make_ea16(const char* p, int op) {
  unsigned mod;
  if (modrm_start(p, op, mod)) return p;
  unsigned rm = mod & 7;
  switch (mod >> 6) {
    case 0:
      if (rm == 6) {
        cat_text(ins_mem, "[");
        cat_word(ins_mem, get16(p));
        cat_text(ins_mem, "]");
        p += 2;
      } else {
        cat_text(ins_mem, ea16_mod0[rm]);
      }
      break;
    case 1:
      cat_text(ins_mem, ea16_disp[rm]);
      cat_byte(ins_mem, static_cast<unsigned char>(get8(p)));
      cat_text(ins_mem, "]");
      p += 1;
      break;
    default:
      cat_text(ins_mem, ea16_disp[rm]);
      cat_word(ins_mem, get16(p));
      cat_text(ins_mem, "]");
      p += 2;
      break;
  }
  return p;
}

const char* make_ea32(const char* p, int op) {
  unsigned mod;
  if (modrm_start(p, op, mod)) return p;
  unsigned md = mod >> 6;
  unsigned rm = mod & 7;
  cat_text(ins_mem, "[");
  if (rm == 4) {
    unsigned sib = get8(p);
    p++;
    unsigned index = (sib >> 3) & 7;
    unsigned base = sib & 7;
    if (index != 4) {
      cat_text(ins_mem, scale_text[sib >> 6]);
      cat_text(ins_mem, dreg[index]);
      cat_text(ins_mem, " + ");
    }
    if (md == 0 && base == 5) {
      cat_dword(ins_mem, get32(p));
      p += 4;
    } else {
      cat_text(ins_mem, dreg[base]);
    }
  } else if (md == 0 && rm == 5) {
    cat_dword(ins_mem, get32(p));
    p += 4;
  } else {
    cat_text(ins_mem, dreg[rm]);
  }
  if (md == 1) {
    cat_text(ins_mem, " + ");
    cat_byte(ins_mem, static_cast<unsigned char>(get8(p)));
    p += 1;
  } else if (md == 2) {
    cat_text(ins_mem, " + ");
    cat_dword(ins_mem, get32(p));
    p += 4;
  }
  cat_text(ins_mem, "]");
  return p;
}
