/*
 * Turns raw 32-bit x86 bytes around EIP into the marked, coloured lines of the Code section. Work
 * runs in two passes: instruction lengths alone settle where decoding must begin so that a
 * boundary falls on EIP, then only the instructions to be shown are decoded with text, through the
 * cache when one is given. The caller reads the bytes, derives the function's start from the
 * symbol description, calls listing() and hands its result to code_lines(), which adds names,
 * source lines and markers. Both halves size the part before EIP with code_before(), so they must
 * stay in agreement.
 */
#include "kormalix/panel/code.h"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <cstdlib>

#include "kormalix/panel/text.h"

namespace kmx::panel {

namespace {

// Decoder and formatter are set up together; `ok` stays false if any step fails, and both decoding
// helpers then act as if no bytes formed an instruction.
struct Decoder {
  ZydisDecoder decoder{};
  ZydisFormatter formatter{};
  bool ok = false;
  Decoder() {
    ok = ZYAN_SUCCESS(ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32)) &&
         ZYAN_SUCCESS(ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL)) &&
         ZYAN_SUCCESS(ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_HEX_UPPERCASE, ZYAN_TRUE)) &&
         ZYAN_SUCCESS(ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_HEX_PREFIX, 0)) &&
         // Every memory operand with its size, as gdb's Intel syntax has it.
         ZYAN_SUCCESS(ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_FORCE_SIZE, ZYAN_TRUE)) &&
         ZYAN_SUCCESS(ZydisFormatterSetProperty(&formatter, ZYDIS_FORMATTER_PROP_ADDR_PADDING_ABSOLUTE, 8));
  }
};

// Built on first use and shared read-only from then on, so the setup cost is paid once.
const Decoder& decoder() {
  static const Decoder d;
  return d;
}

// One instruction at the start of `bytes`, or nothing when they begin none.
std::optional<Instruction> decode_one(std::span<const uint8_t> bytes, uint32_t address) {
  const Decoder& d = decoder();
  if (!d.ok) return std::nullopt;
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&d.decoder, bytes.data(), bytes.size(), &insn, ops))) return std::nullopt;
  char buf[160];
  if (!ZYAN_SUCCESS(ZydisFormatterFormatInstruction(&d.formatter, &insn, ops, insn.operand_count_visible, buf, sizeof buf, address,
                                                    nullptr)))
    return std::nullopt;
  Instruction out{address, insn.length, buf, std::nullopt};
  // Only a relative immediate gives a destination known from the bytes; a call through a register
  // or memory leaves `target` empty. The displacement counts from the next instruction: a 5-byte
  // call at 08049100 with displacement 71h goes to 08049100 + 5 + 71h = 08049176.
  if ((insn.meta.category == ZYDIS_CATEGORY_CALL || insn.meta.category == ZYDIS_CATEGORY_UNCOND_BR ||
       insn.meta.category == ZYDIS_CATEGORY_COND_BR) &&
      insn.operand_count_visible >= 1 && ops[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE && ops[0].imm.is_relative) {
    ZyanU64 target = 0;
    if (ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&insn, &ops[0], address, &target))) out.target = static_cast<uint32_t>(target);
  }
  return out;
}

// The length of the instruction at the start of `bytes`, 0 when they
// begin none (a decode without operands or text: the cheap part).
size_t length_at(std::span<const uint8_t> bytes) {
  const Decoder& d = decoder();
  ZydisDecodedInstruction insn;
  if (!d.ok || !ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&d.decoder, nullptr, bytes.data(), bytes.size(), &insn))) return 0;
  return insn.length;
}

}  // namespace

// A hit needs the same bytes as well as the same address, so code that was overwritten or reloaded
// is decoded afresh. The pointer refers into the map and is good only until keep() replaces or
// clears entries; decode() copies from it at once.
const Instruction* InstructionCache::find(uint32_t address, std::span<const uint8_t> bytes) const {
  const auto it = entries_.find(address);
  // The length test comes first because the comparison below reads that many bytes from the span.
  if (it == entries_.end() || it->second.insn.length > bytes.size()) return nullptr;
  return std::equal(bytes.begin(), bytes.begin() + it->second.insn.length, it->second.bytes.begin()) ? &it->second.insn : nullptr;
}

void InstructionCache::keep(const Instruction& i, std::span<const uint8_t> bytes) {
  // 15 bytes is the longest x86 instruction and the size of Entry::bytes, so the copy below cannot
  // overrun either side.
  if (i.length > bytes.size() || i.length > 15) return;
  if (entries_.size() >= kLimit) entries_.clear();
  Entry e;
  std::copy_n(bytes.begin(), i.length, e.bytes.begin());
  e.insn = i;
  // Assignment, not insertion: a stale entry whose bytes no longer matched is replaced.
  entries_[i.address] = std::move(e);
}

std::vector<Instruction> decode(std::span<const uint8_t> bytes, uint32_t address, size_t count, InstructionCache* cache) {
  std::vector<Instruction> out;
  size_t at = 0;
  while (at < bytes.size() && out.size() < count) {
    const uint32_t here = address + static_cast<uint32_t>(at);
    if (const Instruction* known = cache != nullptr ? cache->find(here, bytes.subspan(at)) : nullptr) {
      at += known->length;
      out.push_back(*known);
      continue;
    }
    std::optional<Instruction> i = decode_one(bytes.subspan(at), here);
    if (i && cache != nullptr) cache->keep(*i, bytes.subspan(at));
    if (!i) {
      // Cut off at the end of the bytes: the listing stops before it.
      if (bytes.size() - at < 15) break;
      // With 15 or more bytes left, truncation cannot be the cause, so the byte is shown as data.
      // It is not cached, and its length of 1 keeps the loop moving.
      i = Instruction{address + static_cast<uint32_t>(at), 1, "db " + hex(bytes[at], 2), std::nullopt};
    }
    at += i->length;
    out.push_back(std::move(*i));
  }
  return out;
}

namespace {

// For each byte before `rel`: whether decoding from it lands on `rel`
// (each length decoded once; a chain that lands goes through bytes that do).
std::vector<bool> landing(std::span<const uint8_t> bytes, uint32_t rel) {
  // Filled from `rel` backwards, so the answer for from + n is already there. With rel 3 and bytes
  // 90 B0 05, offset 2 overshoots (05 takes a 4-byte immediate), offset 1 is two bytes long and
  // lands, and offset 0 lands through offset 1.
  std::vector<bool> lands(rel + 1, false);
  lands[rel] = true;
  for (uint32_t from = rel; from-- > 0;) {
    const size_t n = length_at(bytes.subspan(from));
    lands[from] = n > 0 && from + n <= rel && lands[from + n];
  }
  return lands;
}

}  // namespace

namespace {

// Whether decoding from `from` lands on `rel`, by the lengths alone.
bool lands_on(std::span<const uint8_t> bytes, uint32_t from, uint32_t rel) {
  // Each pass advances by at least one byte; stepping past `rel` ends the loop and fails the final
  // comparison.
  while (from < rel) {
    const size_t n = length_at(bytes.subspan(from));
    if (n == 0) return false;
    from += static_cast<uint32_t>(n);
  }
  return from == rel;
}

}  // namespace

uint32_t listing_start(std::span<const uint8_t> bytes, uint32_t address, uint32_t eip, std::optional<uint32_t> function_start) {
  // Testing eip < address first keeps the unsigned subtraction from wrapping.
  if (eip < address || eip - address >= bytes.size()) return eip;
  const uint32_t rel = eip - address;
  // The function's start is taken only if its decode really reaches EIP; data between the
  // instructions can throw it off, and the search below then decides.
  if (function_start && *function_start >= address && *function_start <= eip && lands_on(bytes, *function_start - address, rel))
    return *function_start;
  const std::vector<bool> lands = landing(bytes, rel);
  for (uint32_t from = 0; from < rel; ++from)
    if (lands[from]) return address + from;
  return eip;
}

std::vector<Instruction> listing(std::span<const uint8_t> bytes, uint32_t address, uint32_t eip, std::optional<uint32_t> function_start,
                                 size_t before, size_t total, InstructionCache* cache, std::optional<uint32_t> known_start) {
  const uint32_t start = known_start && *known_start >= address && *known_start <= eip ? *known_start
                                                                                      : listing_start(bytes, address, eip, function_start);
  // Also catches an EIP outside the bytes, which listing_start() hands back unchanged; past this
  // point eip - address cannot wrap.
  if (start < address || start - address >= bytes.size()) return {};
  // The boundaries from the start up to EIP, by their lengths alone.
  std::vector<uint32_t> heads;
  for (uint32_t at = start - address; at < eip - address;) {
    heads.push_back(at);
    const size_t n = length_at(bytes.subspan(at));
    if (n == 0) break;
    at += static_cast<uint32_t>(n);
  }
  // With 10 boundaries and `before` 3, decoding begins at heads[7], three instructions ahead of
  // EIP. `before` must be at least 1 here, which code_before() ensures.
  const uint32_t first = heads.size() > before ? heads[heads.size() - before] : start - address;
  return decode(bytes.subspan(first), address + first, total, cache);
}

std::optional<uint32_t> function_start(const std::string& described, uint32_t address) {
  if (described.empty()) return std::nullopt;
  // The last "+0x" is the offset, even if the name holds another. "parse+0x1c" at 08049192 gives
  // 08049176.
  const size_t plus = described.rfind("+0x");
  if (plus == std::string::npos) return address;
  char* end = nullptr;
  const unsigned long off = std::strtoul(described.c_str() + plus + 3, &end, 16);
  // Text after the digits means this was no plain offset, and an offset above the address would
  // wrap.
  if (end == nullptr || *end != '\0' || off > address) return std::nullopt;
  return address - static_cast<uint32_t>(off);
}

// 14 rows give 3, and fewer than 8 give 1.
size_t code_before(int rows) { return static_cast<size_t>(std::max(rows / 4, 1)); }

std::vector<HostLine> code_lines(std::span<const Instruction> insns, uint32_t eip, int rows, const CodeNames& names,
                                 const std::set<uint32_t>& breakpoints) {
  std::vector<HostLine> out;
  if (rows <= 0 || insns.empty()) return out;
  const auto current = std::find_if(insns.begin(), insns.end(), [&](const Instruction& i) { return i.address == eip; });
  // When EIP is not among the instructions, the lines start at the first one and none is marked.
  const size_t at = current == insns.end() ? 0 : static_cast<size_t>(current - insns.begin());
  // Lines for one instruction: its source line first when that changes.
  std::optional<SourcePlace> last_place;
  const auto lines_of = [&](size_t k, bool first) {
    std::vector<HostLine> l;
    const Instruction& i = insns[k];
    if (names.source) {
      const std::optional<SourcePlace> p = names.source(i.address);
      if (p && (first || !last_place || !(*p == *last_place))) {
        std::string s = p->file + ":" + std::to_string(p->line);
        if (names.text)
          if (const std::optional<std::string> t = names.text(*p)) s += "  " + *t;
        // Three spaces match the breakpoint and "=>" columns of the instruction lines.
        l.push_back({{"   " + s, kHostDim}});
      }
      // Stored even when empty, so a source line is repeated after instructions that have none.
      last_place = p;
    }
    const bool is_eip = i.address == eip;
    std::string text = i.text;
    if (i.target && names.describe)
      if (const std::string n = names.describe(*i.target); !n.empty()) text += " <" + n + ">";
    HostLine line;
    line.push_back({breakpoints.count(i.address) != 0 ? "*" : " ", kHostError});
    line.push_back({is_eip ? "=>" : "  ", kHostMark});
    line.push_back({" " + hex(i.address) + "  ", is_eip ? kHostMark : kHostDim});
    line.push_back({text, is_eip ? kHostMark : kHostPlain});
    l.push_back(std::move(line));
    return l;
  };
  const size_t before = std::min(at, code_before(rows));
  // Source lines use up rows too. Before EIP that is at most two lines an instruction, so from 4
  // rows up EIP's own still fits: at 14 rows, 3 instructions take up to 6 lines and EIP's two
  // follow.
  for (size_t k = at - before; k < insns.size() && static_cast<int>(out.size()) < rows; ++k) {
    for (HostLine& l : lines_of(k, k == at - before)) {
      if (static_cast<int>(out.size()) == rows) break;
      out.push_back(std::move(l));
    }
  }
  return out;
}

}  // namespace kmx::panel
