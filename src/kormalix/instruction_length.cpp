/*
 * Asks Zydis for the byte length of one 32-bit instruction without decoding its operands, giving 0
 * when set-up or decoding fails.
 */
#include "kormalix/instruction_length.h"

#include <Zydis/Zydis.h>

namespace kmx {

size_t instruction_length(std::span<const uint8_t> code) {
  ZydisDecoder decoder;
  if (!ZYAN_SUCCESS(ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32))) return 0;
  ZydisDecodedInstruction insn;
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, nullptr, code.data(), code.size(), &insn))) return 0;
  return insn.length;
}

}  // namespace kmx
