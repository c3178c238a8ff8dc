/*
 * Decodes one 32-bit instruction with Zydis on each call and keeps nothing between calls. Both
 * public functions start with the same decode step and hand back a default-constructed result when
 * it fails. One then fills its record from small predicates over the decoded mnemonic, category
 * and operands. The other walks the written operands, turns memory ones into flat ranges with the
 * register values before the step, and stops early at an effect it cannot list.
 */
#include "kormalix/instruction_facts.h"

#include <Zydis/Zydis.h>

namespace kmx {

namespace {

// The outputs hold meaning only when this returns true, and `operands` must have room for
// ZYDIS_MAX_OPERAND_COUNT entries. The span's size bounds the decoder, so E8 00, a near call that
// lacks three bytes of its displacement, fails rather than being read past its end.
bool decode(std::span<const uint8_t> code, ZydisDecodedInstruction& insn, ZydisDecodedOperand* operands) {
  ZydisDecoder decoder;
  if (!ZYAN_SUCCESS(ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32))) return false;
  return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code.data(), code.size(), &insn, operands));
}

// operand_count takes in the implicit and hidden operands too, so a register that the instruction
// uses without naming it is also found.
bool has_register_of(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* operands, ZydisRegisterClass c) {
  for (uint8_t i = 0; i < insn.operand_count; ++i)
    if (operands[i].type == ZYDIS_OPERAND_TYPE_REGISTER && ZydisRegisterGetClass(operands[i].reg.value) == c) return true;
  return false;
}

// The segment register that the instruction loads by name (mov sreg, pop
// sreg), or none.
ZydisRegister segment_loaded(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* operands) {
  if (insn.mnemonic != ZYDIS_MNEMONIC_MOV && insn.mnemonic != ZYDIS_MNEMONIC_POP) return ZYDIS_REGISTER_NONE;
  // Only a reference is bound here; its fields are read after the operand_count test in the next
  // condition.
  const ZydisDecodedOperand& to = operands[0];
  // The destination is operand 0, so 8E D8 (mov ds, ax) gives DS, while 8C D8 (mov eax, ds) has a
  // general register there and gives none.
  if (insn.operand_count == 0 || to.type != ZYDIS_OPERAND_TYPE_REGISTER || (to.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) == 0 ||
      ZydisRegisterGetClass(to.reg.value) != ZYDIS_REGCLASS_SEGMENT)
    return ZYDIS_REGISTER_NONE;
  return to.reg.value;
}

// Hand-laid lists of mnemonics: columns aligned.
// clang-format off

bool raises_protection(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* operands) {
  switch (insn.mnemonic) {
    case ZYDIS_MNEMONIC_INT: case ZYDIS_MNEMONIC_IRET: case ZYDIS_MNEMONIC_IRETD: case ZYDIS_MNEMONIC_BOUND:
    case ZYDIS_MNEMONIC_HLT: case ZYDIS_MNEMONIC_CLI: case ZYDIS_MNEMONIC_STI: case ZYDIS_MNEMONIC_CLTS:
    case ZYDIS_MNEMONIC_INVD: case ZYDIS_MNEMONIC_WBINVD: case ZYDIS_MNEMONIC_RDMSR: case ZYDIS_MNEMONIC_WRMSR:
    case ZYDIS_MNEMONIC_SYSEXIT:
      return true;
    case ZYDIS_MNEMONIC_CALL: case ZYDIS_MNEMONIC_JMP:
      // Near and short branches leave CS alone; only the far forms load it and go through the
      // descriptor checks. So 9A with its selector and offset counts, E8 does not.
      return insn.meta.branch_type == ZYDIS_BRANCH_TYPE_FAR;
    case ZYDIS_MNEMONIC_MOV:
      if (segment_loaded(insn, operands) != ZYDIS_REGISTER_NONE) return true;
      // Both directions count, as every operand is looked at: mov eax, cr0 as well as mov cr0,
      // eax. A segment register, by contrast, counts only as the destination.
      return has_register_of(insn, operands, ZYDIS_REGCLASS_CONTROL) || has_register_of(insn, operands, ZYDIS_REGCLASS_DEBUG);
    default:
      break;
  }
  // The system groups (0F 00: SLDT, LTR, VERR...; 0F 01: SGDT, LGDT, SMSW...).
  if (insn.encoding == ZYDIS_INSTRUCTION_ENCODING_LEGACY && insn.opcode_map == ZYDIS_OPCODE_MAP_0F && insn.opcode <= 0x01) return true;
  // Port instructions depend on IOPL and the I/O permission map, not on ring 0 alone, so their
  // categories are asked for beside the privileged attribute.
  return insn.meta.category == ZYDIS_CATEGORY_IO || insn.meta.category == ZYDIS_CATEGORY_IOSTRINGOP ||
         (insn.attributes & ZYDIS_ATTRIB_IS_PRIVILEGED) != 0;
}

// x87 (FWAIT among it) and SSE or AVX on XMM, YMM or ZMM registers; the
// MMX forms cannot raise an arithmetic exception of their own.
bool is_x87_or_sse(const ZydisDecodedInstruction& insn) {
  // The choice goes by instruction-set extension, not by operation, so a plain SSE move such as
  // movaps counts as well as an addition.
  switch (insn.meta.isa_ext) {
    case ZYDIS_ISA_EXT_X87: case ZYDIS_ISA_EXT_SSE: case ZYDIS_ISA_EXT_SSE2: case ZYDIS_ISA_EXT_SSE3:
    case ZYDIS_ISA_EXT_SSSE3: case ZYDIS_ISA_EXT_SSE4: case ZYDIS_ISA_EXT_SSE4A: case ZYDIS_ISA_EXT_AVX:
    case ZYDIS_ISA_EXT_AVX2: case ZYDIS_ISA_EXT_AVX512EVEX: case ZYDIS_ISA_EXT_AVX512VEX: case ZYDIS_ISA_EXT_FMA:
    case ZYDIS_ISA_EXT_FMA4: case ZYDIS_ISA_EXT_F16C:
      return true;
    default:
      return false;
  }
}

// Instructions that reach memory through SS by their nature; a load of DS,
// ES, FS or GS by POP faults on the segment loaded (0Bh), not the stack.
bool uses_stack_segment(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand* operands) {
  const ZydisRegister loaded = segment_loaded(insn, operands);
  switch (insn.mnemonic) {
    case ZYDIS_MNEMONIC_MOV:
      return loaded == ZYDIS_REGISTER_SS;
    case ZYDIS_MNEMONIC_POP:
      // pop eax loads no segment register and pop ss loads SS, so both give true; pop ds gives
      // false.
      return loaded == ZYDIS_REGISTER_NONE || loaded == ZYDIS_REGISTER_SS;
    case ZYDIS_MNEMONIC_PUSH: case ZYDIS_MNEMONIC_PUSHA: case ZYDIS_MNEMONIC_PUSHAD: case ZYDIS_MNEMONIC_POPA:
    case ZYDIS_MNEMONIC_POPAD: case ZYDIS_MNEMONIC_PUSHF: case ZYDIS_MNEMONIC_PUSHFD: case ZYDIS_MNEMONIC_POPF:
    case ZYDIS_MNEMONIC_POPFD: case ZYDIS_MNEMONIC_CALL: case ZYDIS_MNEMONIC_RET: case ZYDIS_MNEMONIC_ENTER:
    case ZYDIS_MNEMONIC_LEAVE: case ZYDIS_MNEMONIC_IRET: case ZYDIS_MNEMONIC_IRETD: case ZYDIS_MNEMONIC_LSS:
      return true;
    default:
      return false;
  }
}

// Instructions whose effects go beyond their operands: into the kernel,
// the descriptor tables, the devices, or an area whose size depends on the
// processor.
bool beyond_operands(const ZydisDecodedInstruction& insn) {
  // The categories catch what unprivileged code may run as well, such as INT or XSAVE; the
  // attribute adds privileged instructions filed under other categories.
  switch (insn.meta.category) {
    case ZYDIS_CATEGORY_SYSCALL:
    case ZYDIS_CATEGORY_SYSRET:
    case ZYDIS_CATEGORY_INTERRUPT:
    case ZYDIS_CATEGORY_SYSTEM:
    case ZYDIS_CATEGORY_IO:
    case ZYDIS_CATEGORY_IOSTRINGOP:
    case ZYDIS_CATEGORY_XSAVE:
    case ZYDIS_CATEGORY_XSAVEOPT: return true;
    default: return (insn.attributes & ZYDIS_ATTRIB_IS_PRIVILEGED) != 0;
  }
}

}  // namespace

InstructionFacts instruction_facts(std::span<const uint8_t> code) {
  InstructionFacts f;
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
  if (!decode(code, insn, operands)) return f;
  f.length = insn.length;
  f.is_call = insn.mnemonic == ZYDIS_MNEMONIC_CALL;
  f.is_return = insn.mnemonic == ZYDIS_MNEMONIC_RET;
  // C3 has no immediate, its size is 0 and `pops` stays 0; C2 08 00 gives 8.
  if (f.is_return && insn.raw.imm[0].size != 0) f.pops = static_cast<uint16_t>(insn.raw.imm[0].value.u);
  // The immediate is compared only once the mnemonic is known to be INT: CD 80 is a system call,
  // CD 03 is not.
  f.is_system_call = insn.mnemonic == ZYDIS_MNEMONIC_SYSENTER || insn.mnemonic == ZYDIS_MNEMONIC_SYSCALL ||
                     (insn.mnemonic == ZYDIS_MNEMONIC_INT && insn.raw.imm[0].value.u == 0x80);
  // Only the one-byte F1 has this mnemonic; CD 01 decodes as INT with an immediate of 1.
  f.is_icebp = insn.mnemonic == ZYDIS_MNEMONIC_INT1;
  f.is_bound = insn.mnemonic == ZYDIS_MNEMONIC_BOUND;
  f.raises_protection = raises_protection(insn, operands);
  f.is_x87_or_sse = is_x87_or_sse(insn);
  f.uses_stack_segment = uses_stack_segment(insn, operands);
  return f;
}

// An early return can leave `stack` or `ranges` partly filled from operands already seen, so they
// are the full answer only when `known` is true.
MemoryWrites memory_writes(std::span<const uint8_t> code, const Registers& regs) {
  MemoryWrites w;
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
  if (!decode(code, insn, operands)) return w;
  const ZydisInstructionCategory c = insn.meta.category;
  // Set before the first return that follows, so that a system call reports it although `known`
  // stays false. Bytes that do not decode keep the default, true.
  w.enters_kernel = c == ZYDIS_CATEGORY_SYSCALL || c == ZYDIS_CATEGORY_SYSRET || c == ZYDIS_CATEGORY_INTERRUPT;
  if (beyond_operands(insn)) return w;
  // Zydis indexes this context by register number. Filling the 32-bit registers is enough, because
  // operands with 16-bit addresses are turned away below.
  ZydisRegisterContext context{};
  const struct {
    ZydisRegister reg;
    uint32_t value;
  } gprs[] = {
      {ZYDIS_REGISTER_EAX, regs.eax}, {ZYDIS_REGISTER_EBX, regs.ebx}, {ZYDIS_REGISTER_ECX, regs.ecx}, {ZYDIS_REGISTER_EDX, regs.edx},
      {ZYDIS_REGISTER_ESI, regs.esi}, {ZYDIS_REGISTER_EDI, regs.edi}, {ZYDIS_REGISTER_ESP, regs.esp}, {ZYDIS_REGISTER_EBP, regs.ebp},
  };
  for (const auto& g : gprs) context.values[g.reg] = g.value;
  context.values[ZYDIS_REGISTER_EIP] = regs.eip;
  for (uint8_t i = 0; i < insn.operand_count; ++i) {
    const ZydisDecodedOperand& op = operands[i];
    const bool writes = (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0;
    if (!writes) continue;
    // A new segment register value can change the base that later addresses start from, so no flat
    // range is promised after it.
    if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && ZydisRegisterGetClass(op.reg.value) == ZYDIS_REGCLASS_SEGMENT) return w;
    if (op.type != ZYDIS_OPERAND_TYPE_MEMORY) continue;
    // A range needs a flat address and a fixed size. With a REP prefix the operand describes one
    // element only: rep stosd with ECX = 100 writes 400 bytes, while op.size says 32 bits.
    if (op.mem.type != ZYDIS_MEMOP_TYPE_MEM || op.mem.segment == ZYDIS_REGISTER_FS || op.mem.segment == ZYDIS_REGISTER_GS ||
        insn.address_width != 32 || op.size == 0 ||
        (insn.attributes & (ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE | ZYDIS_ATTRIB_HAS_REPNE)) != 0)
      return w;
    // Visible operands based on ESP, such as mov [esp+4], eax, go on to the address calculation;
    // only the implied stack slot of a push or call is set apart.
    if (op.visibility == ZYDIS_OPERAND_VISIBILITY_HIDDEN && op.mem.base == ZYDIS_REGISTER_ESP) {
      w.stack = true;  // a push of some kind: its bytes lie below the old ESP
      continue;
    }
    ZyanU64 at = 0;
    if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddressEx(&insn, &op, regs.eip, &context, &at))) return w;
    // op.size is in bits and is rounded up to bytes. With EBX = 1000h, mov [ebx+8], eax gives
    // address 1008h and size (32 + 7) / 8 = 4; an 80-bit store gives 10.
    w.ranges.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>((op.size + 7) / 8)});
  }
  // Reached only when no written operand forced an early return. An instruction that writes no
  // memory also ends here, with `ranges` empty.
  w.known = true;
  return w;
}

}  // namespace kmx
