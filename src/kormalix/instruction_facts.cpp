/*
 * Decodes 32-bit x86 code with Zydis to tell an instruction's length and the memory that one step
 * of it writes. The memory query starts from the defaults of MemoryWrites and works out addresses
 * from the registers before the step. An early return leaves `known` false, and the ranges
 * gathered until then may be incomplete.
 */
#include "kormalix/instruction_facts.h"

#include <Zydis/Zydis.h>

namespace kmx {

namespace {

bool decode(std::span<const uint8_t> code, ZydisDecodedInstruction& insn, ZydisDecodedOperand* operands) {
  ZydisDecoder decoder;
  if (!ZYAN_SUCCESS(ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32))) return false;
  return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, code.data(), code.size(), &insn, operands));
}

// Instructions whose effects go beyond their operands: into the kernel,
// the descriptor tables, the devices, or an area whose size depends on the
// processor.
bool beyond_operands(const ZydisDecodedInstruction& insn) {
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

size_t instruction_length(std::span<const uint8_t> code) {
  ZydisDecoder decoder;
  if (!ZYAN_SUCCESS(ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32))) return 0;
  ZydisDecodedInstruction insn;
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, nullptr, code.data(), code.size(), &insn))) return 0;
  return insn.length;
}

MemoryWrites memory_writes(std::span<const uint8_t> code, const Registers& regs) {
  MemoryWrites w;
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
  if (!decode(code, insn, operands)) return w;
  const ZydisInstructionCategory c = insn.meta.category;
  // Set before the next return, so an I/O instruction gives known and enters_kernel both false,
  // while bytes that do not decode keep enters_kernel true.
  w.enters_kernel = c == ZYDIS_CATEGORY_SYSCALL || c == ZYDIS_CATEGORY_SYSRET || c == ZYDIS_CATEGORY_INTERRUPT;
  if (beyond_operands(insn)) return w;
  ZydisRegisterContext context{};
  const struct {
    ZydisRegister reg;
    uint32_t value;
  } gprs[] = {
      {ZYDIS_REGISTER_EAX, regs.eax}, {ZYDIS_REGISTER_EBX, regs.ebx}, {ZYDIS_REGISTER_ECX, regs.ecx}, {ZYDIS_REGISTER_EDX, regs.edx},
      {ZYDIS_REGISTER_ESI, regs.esi}, {ZYDIS_REGISTER_EDI, regs.edi}, {ZYDIS_REGISTER_ESP, regs.esp}, {ZYDIS_REGISTER_EBP, regs.ebp},
  };
  // Only 32-bit registers are filled in: a 16-bit address would look up BX or SI and find zero,
  // hence the address_width check below.
  for (const auto& g : gprs) context.values[g.reg] = g.value;
  context.values[ZYDIS_REGISTER_EIP] = regs.eip;
  for (uint8_t i = 0; i < insn.operand_count; ++i) {
    const ZydisDecodedOperand& op = operands[i];
    const bool writes = (op.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE) != 0;
    if (!writes) continue;
    if (op.type == ZYDIS_OPERAND_TYPE_REGISTER && ZydisRegisterGetClass(op.reg.value) == ZYDIS_REGCLASS_SEGMENT) return w;
    if (op.type != ZYDIS_OPERAND_TYPE_MEMORY) continue;
    // The address worked out below has no FS or GS base in it, and op.size covers one element of a
    // repeated string operation, whatever ECX holds.
    if (op.mem.type != ZYDIS_MEMOP_TYPE_MEM || op.mem.segment == ZYDIS_REGISTER_FS || op.mem.segment == ZYDIS_REGISTER_GS ||
        insn.address_width != 32 || op.size == 0 ||
        (insn.attributes & (ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE | ZYDIS_ATTRIB_HAS_REPNE)) != 0)
      return w;
    // Hidden sets push and call apart from mov [esp+4], eax, whose explicit operand gets a range.
    if (op.visibility == ZYDIS_OPERAND_VISIBILITY_HIDDEN && op.mem.base == ZYDIS_REGISTER_ESP) {
      w.stack = true;  // a push of some kind: its bytes lie below the old ESP
      continue;
    }
    ZyanU64 at = 0;
    if (!ZYAN_SUCCESS(ZydisCalcAbsoluteAddressEx(&insn, &op, regs.eip, &context, &at))) return w;
    // Zydis gives sizes in bits: 80 becomes (80 + 7) / 8 = 10 bytes.
    w.ranges.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>((op.size + 7) / 8)});
  }
  // Reached only once the whole operand list is accounted for; empty ranges then mean no write but
  // a push.
  w.known = true;
  return w;
}

}  // namespace kmx
