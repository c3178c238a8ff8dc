// Instruction lengths against an independent decoder (Zydis, 32-bit legacy
// mode) on long random streams of the covered opcodes. Left out are the
// forms where this decoder deliberately differs from the processor: the
// opcodes it does not decode, the relative jumps and calls that keep a 32-bit
// displacement under 66h, F6h/F7h with reg field 1 (no immediate here); and
// the forms the processor rejects or reads as VEX, EVEX or XOP prefixes.
#include <Zydis/Zydis.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support.h"

namespace {

const unsigned char legacy_prefixes[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF2, 0xF3};

bool covered_one_byte(unsigned d) {
  if (is_prefix(static_cast<unsigned char>(d))) return false;
  switch (d) {
    case 0x69: case 0x6B: case 0x82: case 0xD6: case 0xF0: case 0xF1:
      return false;
    default:
      return !(d >= 0xD8 && d <= 0xDF) && !(d >= 0xE4 && d <= 0xE7);
  }
}

bool covered_two_byte(unsigned d) {
  return d == 0x06 || d == 0x08 || d == 0x09 || (d >= 0x80 && d <= 0x9F) || d == 0xA0 || d == 0xA1 ||
         d == 0xA8 || d == 0xA9 || (d >= 0xC8 && d <= 0xCF);
}

// Forms left out of the comparison (see the top of the file).
bool left_out(bool two_byte, unsigned d, unsigned modrm, bool opsize16) {
  unsigned reg = (modrm >> 3) & 7;
  bool mod3 = (modrm >> 6) == 3;
  if (two_byte) return opsize16 && d >= 0x80 && d <= 0x8F;
  switch (d) {
    case 0xE8: case 0xE9: return opsize16;
    case 0xF6: case 0xF7: return reg == 1;
    case 0x62: case 0xC4: case 0xC5: case 0x8D: return mod3;
    case 0x8F: case 0xC6: case 0xC7: return reg != 0;
    case 0x8C: return reg >= 6;
    case 0x8E: return reg >= 6 || reg == 1;
    case 0xFE: return reg >= 2;
    case 0xFF: return reg == 7 || (mod3 && (reg == 3 || reg == 5));
    default: return false;
  }
}

struct Stream {
  std::vector<unsigned char> bytes;
  std::vector<size_t> starts;  // where each instruction begins
};

// Random instructions one after the other, each as long as this decoder
// takes it to be (an error there shows up as a disagreement downstream).
Stream make_stream(unsigned seed, size_t count) {
  std::mt19937 rng(seed);
  Stream s;
  std::vector<unsigned> one, two;
  for (unsigned d = 0; d < 256; d++) {
    if (covered_one_byte(d)) one.push_back(d);
    if (covered_two_byte(d)) two.push_back(d);
  }
  while (s.starts.size() < count) {
    std::vector<unsigned char> b;
    bool opsize16 = false;
    for (unsigned n = rng() % 5; n > 0; n--) {
      unsigned char pre = legacy_prefixes[rng() % sizeof legacy_prefixes];
      opsize16 |= pre == 0x66;
      b.push_back(pre);
    }
    bool two_byte = rng() % 6 == 0;
    unsigned d = two_byte ? two[rng() % two.size()] : one[rng() % one.size()];
    if (two_byte) b.push_back(0x0F);
    b.push_back(static_cast<unsigned char>(d));
    size_t after_opcode = b.size();
    for (int i = 0; i < 16; i++) b.push_back(static_cast<unsigned char>(rng()));
    if (left_out(two_byte, d, b[after_opcode], opsize16)) continue;
    set_code_window(reinterpret_cast<const char*>(b.data()), reinterpret_cast<const char*>(b.data() + b.size()));
    test_window = reinterpret_cast<const char*>(b.data());
    const char* p = reinterpret_cast<const char*>(b.data());
    size_t len = static_cast<size_t>(make_inst(p) - p);
    s.starts.push_back(s.bytes.size());
    s.bytes.insert(s.bytes.end(), b.begin(), b.begin() + static_cast<long>(len));
  }
  return s;
}

TEST(Reference, LengthsAgreeWithZydisOnRandomStreams) {
  ZydisDecoder decoder;
  ASSERT_TRUE(ZYAN_SUCCESS(ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32)));
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    Stream s = make_stream(seed, 50000);
    Window w(s.bytes);
    const char* p = w.begin();
    int reported = 0;
    for (size_t i = 0; i < s.starts.size(); i++) {
      size_t at = s.starts[i];
      ASSERT_EQ(w.begin() + at, p) << "the stream lost its step at instruction " << i;
      size_t ours = static_cast<size_t>(make_inst(p) - p);
      std::string text = ins_name;
      ZydisDecodedInstruction ref;
      ZyanStatus st = ZydisDecoderDecodeInstruction(&decoder, nullptr, s.bytes.data() + at, s.bytes.size() - at, &ref);
      std::vector<unsigned char> inst(s.bytes.begin() + static_cast<long>(at),
                                      s.bytes.begin() + static_cast<long>(at + ours));
      if (!ZYAN_SUCCESS(st)) {
        ADD_FAILURE() << "Zydis rejects " << hex_bytes(inst) << "(" << text << ")";
      } else if (ref.length != ours) {
        ADD_FAILURE() << hex_bytes(inst) << "(" << text << "): " << ours << " bytes, Zydis "
                      << static_cast<int>(ref.length);
      } else {
        p += ours;
        continue;
      }
      if (++reported == 20) FAIL() << "stopping after 20 disagreements";
      p += ours;
    }
  }
}

}  // namespace
