// The card's bank logic that a snapshot depends on: registers 31h and 35h
// take writes only while register 38h holds 48h, register 51h only while
// 39h holds A5h, and the bank counts only once bit 0 of 31h enables it. The
// words are those a snapshot writes, in the right order and in wrong ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "machine/machine.h"

namespace {

struct BankCase {
  const char* what;
  std::vector<uint16_t> words;  // 16-bit writes to port 3D4h, from reset
  uint32_t bank;                // the bank the window shows afterwards
};

const BankCase kCases[] = {
    {"unlocked, bank 0", {0xA539, 0x4838, 0x5013, 0x0931, 0x0035}, 0},
    {"unlocked, bank 1", {0xA539, 0x4838, 0x5013, 0x0931, 0x0035, 0x0931, 0x0135}, 1},
    {"38h alone unlocks 31h and 35h", {0x4838, 0x0931, 0x0135}, 1},
    {"no unlock: 31h and 35h ignored", {0x5013, 0x0931, 0x0035, 0x0931, 0x0135}, 0},
    {"39h alone does not unlock 31h", {0xA539, 0x5013, 0x0931, 0x0135}, 0},
    {"wrong unlock value", {0xA538, 0x4839, 0x0931, 0x0135}, 0},
    {"bank written before the unlock", {0x0931, 0x0135, 0xA539, 0x4838}, 0},
    {"bank register not yet enabled", {0xA539, 0x4838, 0x0135}, 0},
    {"enabling 31h late picks up 35h", {0xA539, 0x4838, 0x0135, 0x0931}, 1},
    {"banks in reverse order end on 0", {0xA539, 0x4838, 0x0931, 0x0135, 0x0931, 0x0035}, 0},
    {"relocked before the bank write", {0xA539, 0x4838, 0x0931, 0x0038, 0x0135}, 0},
    {"31h bit 0 cleared again", {0xA539, 0x4838, 0x0931, 0x0135, 0x0831}, 0},
    {"51h bits 2-3 extend the bank", {0xA539, 0x4838, 0x0931, 0x0135, 0x0451}, 17},
    {"51h needs the 39h unlock", {0x4838, 0x0931, 0x0135, 0x0451}, 1},
};

TEST(CardBank, WindowShowsTheBankTheWordsSelect) {
  for (const BankCase& c : kCases) {
    kmx::VideoState v{};
    for (uint16_t w : c.words) kmx::crtc_write_word(v, w);
    EXPECT_EQ(v.window_bank, c.bank) << c.what;
    EXPECT_EQ(kmx::effective_bank(v), c.bank) << c.what;
  }
}

// The display's line distance follows the offset register that the view
// sets; the register is an ordinary VGA one and needs no unlock.
TEST(CardBank, OffsetRegisterSetsTheLineDistance) {
  kmx::VideoState v{};
  kmx::crtc_write_word(v, 0xA013);
  EXPECT_EQ(kmx::line_distance(v), 1280u);
  kmx::crtc_write_word(v, 0x5013);
  EXPECT_EQ(kmx::line_distance(v), 640u);
}

}  // namespace
