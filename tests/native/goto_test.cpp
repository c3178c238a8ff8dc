// F8 and F6 over instructions that the debugger's decoder counts shorter
// than the processor does, under the real debugger on both backends: each
// key stops at the next instruction and the program computes what it
// computes undisturbed.
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using vxltest::hex;
using vxltest::symbol;

const std::string kKormalix = KORMALIX_PATH;
const std::string kNative = std::string(TARGETS_DIR) + "/long_insns";
const std::string kPc = std::string(TARGETS_DIR) + "/long_insns_pc.elf";
constexpr int kInstructions = 9;  // from the entry point to `after`

struct Stepped {
  vxltest::Screen screen;  // after the steps
  vxltest::RunResult run;  // the whole session, which then runs the program to its end
};

Stepped step(const std::vector<std::string>& machine, const std::string& target, const std::string& key, int times) {
  vxltest::TempDir dir;
  const auto dump = dir / "d.txt";
  std::string keys;
  for (int i = 0; i < times; ++i) keys += key + " ";
  keys += "dump:" + dump.string() + " F9 Enter";
  std::vector<std::string> argv = {kKormalix, "--display=none", "--keys=" + keys};
  argv.insert(argv.end(), machine.begin(), machine.end());
  argv.push_back(target);
  Stepped s;
  s.run = vxltest::run(argv);
  s.screen = vxltest::load_dump(dump);
  return s;
}

bool has(const vxltest::Screen& s, const std::string& text) {
  for (size_t y = 0; y < s.rows(); ++y)
    if (s.row(static_cast<int>(y)).find(text) != std::string::npos) return true;
  return false;
}

TEST(GoToInsideAnInstruction, StepsOverLongInstructionsAsTheProcessorRunsThem) {
  // Undisturbed: the native program on its own, the pc target run at once.
  const vxltest::RunResult alone = vxltest::run({kNative});
  ASSERT_EQ(alone.status, 75);
  const vxltest::RunResult pc_run = vxltest::run({kKormalix, "--display=none", "--keys=F9 Enter", "--machine=pc", kPc});
  ASSERT_NE(pc_run.err.find("kormalix: target exited with status 75"), std::string::npos) << pc_run.err;

  struct Case {
    const char* name;
    std::vector<std::string> machine;
    std::string target;
  } const cases[] = {{"native", {}, kNative}, {"pc", {"--machine=pc"}, kPc}};
  for (const Case& c : cases) {
    for (const std::string key : {"F8", "F6"}) {
      SCOPED_TRACE(std::string(c.name) + " " + key);
      const Stepped s = step(c.machine, c.target, key, kInstructions);
      ASSERT_FALSE(s.run.timed_out);
      // The code pane starts at the instruction after the last one stepped.
      EXPECT_TRUE(s.screen.row(1).find(hex(symbol(c.target, "after")) + ":") != std::string::npos) << s.screen.row(1);
      EXPECT_TRUE(has(s.screen, "eax 00000034"));
      EXPECT_TRUE(has(s.screen, "ebx 00000002"));
      EXPECT_TRUE(has(s.screen, "edx 00000015"));
      EXPECT_NE(s.run.err.find("kormalix: target exited with status 75"), std::string::npos) << s.run.err;
    }
  }
}

}  // namespace
