// The window rule: the decoder never reads past the window end (each window
// is its own heap block, so AddressSanitizer would see it), never writes past
// ins_name, always advances, and ends a cut-off instruction at its bound.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "inst_cases.h"
#include "support.h"

namespace {

// A cut-off instruction ends at the window end and shows the text written
// before its first missing byte, marked with "...".
TEST(Window, EveryCaseCutShortAtEveryLength) {
  for (const InstCase& c : inst_cases) {
    for (size_t k = 1; k < c.bytes.size(); k++) {
      std::vector<unsigned char> cut(c.bytes.begin(), c.bytes.begin() + static_cast<long>(k));
      Window w(cut);
      EXPECT_EQ(k, decode_length(w)) << hex_bytes(cut);
      std::string text = ins_name;
      ASSERT_GE(text.size(), 3u) << hex_bytes(cut);
      EXPECT_EQ("...", text.substr(text.size() - 3)) << hex_bytes(cut);
      std::string shown = text.substr(0, text.size() - 3);
      EXPECT_EQ(0u, std::string(c.text).rfind(shown, 0)) << hex_bytes(cut) << " shows " << text;
    }
  }
}

TEST(Window, CutOffRows) {
  struct Case {
    std::vector<unsigned char> bytes;
    const char* text;
  } cases[] = {
      {{0xB8, 0x78, 0x56}, "mov eax,..."},
      {{0x8B, 0x45}, "mov ..."},
      {{0x8B}, "mov ..."},
      {{0x81}, "..."},  // the group member is unknown without its ModR/M byte
      {{0x2E, 0x3E}, "code:data:..."},
      {{0x0F}, "..."},
      {{0xE8, 0x00, 0x00}, "call ..."},
      {{0xC8, 0x10, 0x00}, "enter ..."},
      {{0x66, 0x9A, 0x34, 0x12, 0x78}, "callf ..."},
  };
  for (const Case& c : cases) {
    Window w(c.bytes);
    EXPECT_EQ(c.bytes.size(), decode_length(w)) << hex_bytes(c.bytes);
    EXPECT_STREQ(c.text, ins_name) << hex_bytes(c.bytes);
  }
}

// One-byte instructions at the very end are whole: the byte after the opcode
// is only read by the forms that use it.
TEST(Window, LastByteInstructionsAreNotCut) {
  for (unsigned char b : {0x90, 0xC3, 0x40, 0xCC, 0xF4, 0x06, 0xEC}) {
    Window w({0x8B, 0xC0, b});
    const char* p = make_inst(w.begin());
    p = make_inst(p);
    EXPECT_EQ(w.end(), p);
    EXPECT_EQ(nullptr, std::strstr(ins_name, "...")) << ins_name;
  }
}

TEST(Window, InstructionsAreAtMostFifteenBytes) {
  // Fifteen bytes exactly: decoded whole.
  Window fits({0x2E, 0x3E, 0x26, 0x36, 0xC7, 0x84, 0x24, 0x00, 0x01, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12, 0x90});
  EXPECT_EQ(15u, decode_length(fits));
  EXPECT_STREQ("code:data:data:stack:mov [esp + 00000100],12345678", ins_name);

  // Longer: ends at the fifteenth byte, cut off.
  std::vector<unsigned char> b{0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0xC7,
                              0x84, 0x24, 0x00, 0x01, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12};
  Window longer(b);
  EXPECT_EQ(15u, decode_length(longer));
  EXPECT_STREQ("mov ...", ins_name);
}

// A window full of prefixes: every row is 15 prefix bytes, the last one ends
// at the window end, and no text overflows ins_name.
TEST(Window, PrefixRunsFillNoMoreThanTheBuffer) {
  for (unsigned char prefix : {0x36, 0x65, 0xF2, 0x66, 0x0F}) {
    Window w(std::vector<unsigned char>(1024, prefix));
    const char* p = w.begin();
    int rows = 0;
    while (p < w.end()) {
      const char* q = make_inst(p);
      ASSERT_GT(q, p);
      ASSERT_LE(q, w.end());
      EXPECT_EQ(q == w.end() ? 1024 % 15 : 15, q - p);
      size_t n = std::strlen(ins_name);
      EXPECT_LE(n, 79u);
      EXPECT_EQ(0, std::strcmp(ins_name + n - 3, "...")) << ins_name;
      p = q;
      rows++;
    }
    EXPECT_EQ(1024 / 15 + 1, rows);
  }
}

TEST(Window, PointersOutsideTheWindowReadNothing) {
  std::vector<unsigned char> bytes(32, 0x90);
  Window w(bytes);
  std::strcpy(ins_name, "stale");
  EXPECT_EQ(w.end(), make_inst(w.end()));
  EXPECT_STREQ("", ins_name);
  EXPECT_EQ(w.end(), make_inst(w.begin() - 1));
  EXPECT_EQ(w.end(), make_inst(w.end() + 100));
}

// Random windows decoded as the code pane does (34 rows), and on to the end.
TEST(Window, RandomWindowsDecodeInside) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; round++) {
    size_t size = round < 200 ? 1024 : 1 + rng() % 64;
    std::vector<unsigned char> bytes(size);
    for (auto& b : bytes) b = static_cast<unsigned char>(rng());
    Window w(bytes);
    const char* p = w.begin();
    for (int row = 0; p < w.end(); row++) {
      const char* q = make_inst(p);
      ASSERT_GT(q, p) << "round " << round << " row " << row;
      ASSERT_LE(q, w.end());
      ASSERT_LE(q - p, 15);
      ASSERT_LE(std::strlen(ins_name), 79u);
      p = q;
    }
    EXPECT_EQ(w.end(), p);
  }
}

}  // namespace
