// The about box: its lines over the middle of the screen, the one
// character that closes it, and the screen that comes back.
#include <gtest/gtest.h>

#include "play.h"

namespace {

using screentest::play;

const char kState[] =
    "reg eax=12345678 eip=00401000 esp=0012FF00 eflags=00000246\nmem 00401000 55 89 E5 C3\n"
    "data 00001000\nmem 00001000 41 42 43\nmem 0012FF00 78 56 34 12\nsys sys_type=1 file_base=00002000\n";

// Screen rows 10 to 37, columns 10 to 69. The greetings (rows 19 to 34)
// and the copyright line (row 15) are checked for their form.
const char* const kFixed[28] = {
    "┌─ about ──────────────────────────────────────────────────┐",
    "│                                                          │",
    "│      .VEXTREL v1.005b2 software maintenance service      │",
    "│     .KORMALIX v1.209 hardware maintenance service        │",
    "│                                                          │",
    nullptr,
    "│                                                          │",
    "│                        regards to:                       │",
    "│                                                          │",
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "│                                                          │",
    "│                      press any key                       │",
    "└──────────────────────────────────────────────────────────┘",
};

// The words of a box line between its borders.
std::vector<std::pair<int, std::string>> words(const vxltest::Screen& s, int y) {
  std::vector<std::pair<int, std::string>> out;
  for (int x = 11; x < 69; ++x) {
    if (s.text(x, y, 1) == " ") continue;
    const int start = x;
    std::string w;
    while (x < 69 && !(s.text(x, y, 1) == " " && s.text(x + 1, y, 1) == " ")) w += s.text(x++, y, 1);
    while (!w.empty() && w.back() == ' ') w.pop_back();
    out.push_back({start - 10, w});
  }
  return out;
}

TEST(About, BoxOverTheMiddleOfTheScreen) {
  const auto p = play(kState, "@ a @ Space @ q");
  ASSERT_EQ(p.shots.size(), 3u) << p.result.err;
  const auto& box = p.shots[1];
  for (int i = 0; i < 28; ++i) {
    const int y = 10 + i;
    if (kFixed[i] != nullptr) {
      EXPECT_EQ(box.text(10, y, 60), kFixed[i]) << "row " << y;
    }
    EXPECT_EQ(box.text(10, y, 1), i == 0 ? "┌" : i == 27 ? "└" : "│") << "row " << y;
    EXPECT_EQ(box.text(69, y, 1), i == 0 ? "┐" : i == 27 ? "┘" : "│") << "row " << y;
    for (int x = 10; x < 70; ++x) ASSERT_EQ(box.attr(x, y), 0x71) << "cell " << x << "," << y;
    // Outside the box the screen is as it was.
    EXPECT_EQ(box.text(0, y, 10), p.shots[0].text(0, y, 10)) << "row " << y;
    EXPECT_EQ(box.text(70, y, 10), p.shots[0].text(70, y, 10)) << "row " << y;
  }
  EXPECT_EQ(box.row(9), p.shots[0].row(9));
  EXPECT_EQ(box.row(38), p.shots[0].row(38));

  const std::string copyright = box.text(11, 15, 58);
  EXPECT_NE(copyright.find("Copyright"), std::string::npos) << copyright;
  EXPECT_NE(copyright.find("2026"), std::string::npos) << copyright;
  EXPECT_NE(copyright.find("the vextrel and kormalix developers"), std::string::npos) << copyright;

  // Sixteen lines of two names: one centred near box column 13, one near 45.
  for (int y = 19; y <= 34; ++y) {
    const auto w = words(box, y);
    ASSERT_EQ(w.size(), 2u) << box.text(10, y, 60);
    const double c1 = w[0].first + (static_cast<double>(w[0].second.size()) - 1) / 2;
    const double c2 = w[1].first + (static_cast<double>(w[1].second.size()) - 1) / 2;
    EXPECT_NEAR(c1, 13, 1.5) << w[0].second;
    EXPECT_NEAR(c2, 45, 1.5) << w[1].second;
  }
}

// Closed by one character: the frame and all values are back, the status
// line is empty.
TEST(About, OrdinaryKeyBringsTheScreenBack) {
  const auto p = play(kState, "@ a x @ q");
  ASSERT_EQ(p.shots.size(), 2u) << p.result.err;
  EXPECT_EQ(screentest::text(p.shots[1]), screentest::text(p.shots[0]));
  EXPECT_EQ(screentest::attrs(p.shots[1], 0, 49, 80), std::string(160, '0'));
}

// An extended key closes the box with its zero byte; its scan code is then
// read as a character: F1 gives 59 (no command, the data format stays),
// Alt+F10 gives 'q' (the debugger ends), Ctrl+F4 gives 'a' (the box again).
TEST(About, ExtendedKeyLeavesItsScanCodeForTheLoop) {
  {
    const auto p = play(kState, "@ a F1 @ q");
    ASSERT_EQ(p.shots.size(), 2u) << p.result.err;
    EXPECT_EQ(screentest::text(p.shots[1]), screentest::text(p.shots[0])) << "F1 changed the data format";
  }
  {
    const auto p = play(kState, "a Alt+F10");
    EXPECT_EQ(p.result.status, 0) << p.result.err;
    EXPECT_EQ(p.result.err.find("key script ended"), std::string::npos) << "the debugger did not quit: " << p.result.err;
  }
  {
    const auto p = play(kState, "a Ctrl+F4 @ x @ q");
    ASSERT_EQ(p.shots.size(), 2u) << p.result.err;
    EXPECT_EQ(p.shots[0].text(10, 36, 60), "│                      press any key                       │");
    EXPECT_EQ(p.shots[1].text(10, 36, 60).find("press any key"), std::string::npos);
  }
}

}  // namespace
