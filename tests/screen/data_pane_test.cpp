// The data pane: twelve rows of sixteen bytes in four formats, the format
// keys and their clearing.
#include <gtest/gtest.h>

#include <cstdio>

#include "play.h"

namespace {

using screentest::attrs;
using screentest::play;

const char kData[] =
    "data 00001000\n"
    "mem 00001000 34 12 78 56 41 13 14 7F 80 FF 20 7E 00 01 AB CD\n"
    "mem 000010B0 EF BE AD DE\n";

struct FormatCase {
  const char* name;
  const char* keys;  // from the byte format
  const char* row;   // row 36 from column 2 to column 60
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class Format : public testing::TestWithParam<FormatCase> {};

TEST_P(Format, FirstRowInTheFormat) {
  const auto p = play(kData, std::string(GetParam().keys) + " @ q");
  ASSERT_EQ(p.shots.size(), 1u) << p.result.err;
  const auto& s = p.shots[0];
  EXPECT_EQ(s.text(2, 36, 59), GetParam().row);
  for (int x = 2; x <= 60; ++x)
    if (s.text(x, 36, 1) != " ") {
      EXPECT_EQ(s.attr(x, 36), 0x70) << "column " << x;
    }
  EXPECT_EQ(s.text(0, 36, 1), "│");
  EXPECT_EQ(s.text(66, 36, 1), "│");
}

// Bytes 41h, 13h, 14h, 7Fh, 80h and FFh in the text cells: "A", ".", the
// blank glyphs of 14h and 7Fh (spaces in a dump), "." and ".".
const FormatCase kFormats[] = {
    {"bytes", "", "00001000: 34 12 78 56 41 13 14 7F 80 FF 20 7E 00 01 AB CD  "},
    {"words", "F2", "00001000: 1234 5678 1341 7F14 FF80 7E20 0100 CDAB          "},
    {"dwords", "F3", "00001000: 56781234 7F141341 7E20FF80 CDAB0100              "},
    {"bytes_and_text", "F1", "00001000: 341278564113147F80FF207E0001ABCD 4.xVA.  .. ~...."},
};

INSTANTIATE_TEST_SUITE_P(Pane, Format, testing::ValuesIn(kFormats), [](const auto& i) { return std::string(i.param.name); });

TEST(DataPane, TwelveRowsOfSixteenBytesWithTheirAddresses) {
  const auto p = play(kData, "F3 @ q");
  ASSERT_EQ(p.shots.size(), 1u) << p.result.err;
  const auto& s = p.shots[0];
  for (int r = 0; r < 12; ++r) {
    char want[16];
    std::snprintf(want, sizeof want, "%08X:", 0x1000 + 16 * r);
    EXPECT_EQ(s.text(1, 36 + r, 11), std::string(" ") + want + " ") << "row " << 36 + r;
  }
  EXPECT_EQ(s.text(12, 47, 8), "DEADBEEF") << "byte 176 of the window starts the last row";
  EXPECT_EQ(s.row(48).find("DEAD"), std::string::npos);
}

TEST(DataPane, AddressesWrapPastTheTop) {
  const auto p = play("data FFFFFFF0\nmem FFFFFFF0 11\nmem 00000000 22\n", "@ q");
  ASSERT_EQ(p.shots.size(), 1u) << p.result.err;
  const auto& s = p.shots[0];
  EXPECT_EQ(s.text(2, 36, 12), "FFFFFFF0: 11");
  EXPECT_EQ(s.text(2, 37, 12), "00000000: 22");
  EXPECT_EQ(s.text(2, 47, 9), "000000A0:");
}

// The shape of row 36 tells the format.
std::string format_of(const vxltest::Screen& s) {
  if (s.text(14, 36, 1) == " " && s.text(17, 36, 1) == " ") return "bytes";
  if (s.text(16, 36, 1) == " " && s.text(20, 36, 1) != " ") return "words";
  if (s.text(20, 36, 1) == " ") return "dwords";
  return "bytes_and_text";
}

struct KeysCase {
  const char* keys;
  const char* format;
};

void PrintTo(const KeysCase& c, std::ostream* os) { *os << c.keys; }

class FormatKeys : public testing::TestWithParam<KeysCase> {};

TEST_P(FormatKeys, LeaveThePaneInTheFormat) {
  const auto p = play(kData, std::string(GetParam().keys) + " @ q");
  ASSERT_EQ(p.shots.size(), 1u) << p.result.err;
  EXPECT_EQ(format_of(p.shots[0]), GetParam().format) << p.shots[0].row(36);
}

const KeysCase kKeys[] = {
    {"F5", "bytes"},             // the format at start
    {"F1", "bytes_and_text"},
    {"F1 F1", "bytes"},
    {"F2 F1", "bytes"},          // F1 leaves the word format for bytes, not bytes and text
    {"F3 F1", "bytes"},
    {"F1 F2", "words"},
    {"F2 F2", "words"},
    {"F1 F3", "dwords"},
    {"F1 F1 F1", "bytes_and_text"},
    {"F3 F7 F7", "dwords"},      // the format stays for the rest of the run
};

INSTANTIATE_TEST_SUITE_P(Pane, FormatKeys, testing::ValuesIn(kKeys), [](const auto& i) {
  std::string n = i.param.keys;
  for (char& c : n)
    if (c == ' ') c = '_';
  return n;
});

// Each format key blanks the data rows first: the wider format's cells do
// not stay beside the narrower one's. The stack column is not touched.
TEST(FormatKeys, ClearTheRowsOfTheEarlierFormat) {
  const std::string state = std::string(kData) + "fill 00001010 B0 EE\nreg esp=0012FF00\nfill 0012FF00 30 77\n";
  const auto p = play(state, "@ F3 @ F1 F1 @ F2 @ F2 @ q");
  ASSERT_EQ(p.shots.size(), 5u) << p.result.err;
  std::string frame_colour;
  for (int i = 0; i < 15; ++i) frame_colour += "71";
  for (int y = 36; y <= 47; ++y) {
    EXPECT_EQ(p.shots[0].text(57, y, 2), y == 36 ? "CD" : "EE") << "the byte format's last cells, row " << y;
    EXPECT_EQ(p.shots[1].text(47, y, 19), std::string(19, ' ')) << "dwords after bytes, row " << y;
    EXPECT_EQ(p.shots[2].text(60, y, 1), ".") << "bytes and text up to column 60, row " << y;
    EXPECT_EQ(p.shots[3].text(51, y, 15), std::string(15, ' ')) << "words after bytes and text, row " << y;
    EXPECT_EQ(attrs(p.shots[3], 51, y, 15), frame_colour) << "blanked in the frame's colour, row " << y;
    EXPECT_EQ(p.shots[4].text(51, y, 15), std::string(15, ' ')) << "words again, row " << y;
    EXPECT_EQ(p.shots[3].text(66, y, 14), p.shots[0].text(66, y, 14)) << "divider and stack, row " << y;
  }
}

}  // namespace
