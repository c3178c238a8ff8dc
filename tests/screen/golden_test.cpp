// A whole first screen of a realistic state, kept as a golden dump: every
// pane filled at once, in its place, beside the frame.
//
// After a deliberate change of the screen, rewrite the golden dump with
//   VXL_UPDATE_GOLDEN=1 screen_tests --gtest_filter='Golden.*'
// and read the difference before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "play.h"

namespace {

// A function prologue and a loop at eip, a stack frame, a string in the
// data window, and the host's facts.
const char kState[] =
    "reg eax=0804A010 ebx=00000001 ecx=FFFFFFFF edx=00000400 esi=0804C000 edi=0804C100 esp=BFFFF6C0 ebp=BFFFF6E8\n"
    "reg eip=08049000 eflags=00000246\n"
    "mem 08049000 55 89 E5 57 56 53 83 EC 1C 8B 45 08 8B 55 0C 85 C0 74 1F 8D 76 00 0F B6 08 84 C9 74 0E\n"
    "mem 0804901D 38 0A 75 06 40 42 EB F1 31 C0 83 C4 1C 5B 5E 5F 5D C3 B8 01 00 00 00 EB F2 E8 C0 FF FF FF C3\n"
    "mem BFFFF6C0 00 C0 04 08 00 C1 04 08 E8 F6 FF BF 3A 90 04 08 01 00 00 00\n"
    "sys sys_type=1 heap_base=08050000 heap_top=08070000 heap_cur=08052340 file_base=00100000\n"
    "irqs 1\n"
    "data 0804A000\n"
    "mem 0804A000 48 65 6C 6C 6F 2C 20 77 6F 72 6C 64 21 0A 00 00 01 02 03 04 FF FE 80 7F 20 7E 14 13\n";

TEST(Golden, FirstScreenOfARealisticState) {
  const auto p = screentest::play(kState, "F1 @ q");
  ASSERT_EQ(p.shots.size(), 1u) << p.result.err;
  const std::string got = screentest::text(p.shots[0]);
  const std::string path = std::string(GOLDEN_DIR) + "/first_screen.txt";
  if (std::getenv("VXL_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << got;
    GTEST_SKIP() << "rewrote " << path;
  }
  EXPECT_EQ(got, vxltest::read_file(path));
}

}  // namespace
