// The bundled demos end to end: kormalix --machine=pc with the headless
// display, the real debugger, key scripts, text dumps and screenshots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "picture.h"
#include "support.h"

namespace {

const std::string kDemos = PC_EXAMPLES;

struct Session {
  vxltest::RunResult result;
  std::string log;
};

Session run_host(const vxltest::TempDir& dir, const std::vector<std::string>& options, const std::string& target,
                 const std::string& keys) {
  std::vector<std::string> argv{KORMALIX_PATH, "--machine=pc", "--display=none", "--keys=" + keys,
                                "--request-log=" + (dir / "log").string()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(target);
  vxltest::RunOptions ro;
  ro.cwd = dir.path();
  Session s{vxltest::run(argv, ro), {}};
  if (std::filesystem::exists(dir / "log")) s.log = vxltest::read_file(dir / "log");
  return s;
}

TEST(PcDemo, Mode13hSteppedRunAndBroken) {
  vxltest::TempDir dir;
  std::string keys = "dump:start.txt F7 F8 F6 dump:stepped.txt F9";
  for (int i = 0; i < 8; ++i) keys += " >x";
  keys += " >Ctrl+C dump:break.txt Enter dump:after.txt q";
  const Session s = run_host(dir, {}, kDemos + "/demo13h.elf", keys);
  ASSERT_EQ(s.result.status, 0) << s.result.err;
  EXPECT_NE(s.log.find("trace\ngoto "), std::string::npos) << s.log;
  EXPECT_NE(s.log.find("\nrun\n"), std::string::npos) << s.log;

  const auto start = vxltest::load_dump(dir / "start.txt");
  const auto stepped = vxltest::load_dump(dir / "stepped.txt");
  // Three instructions further: cld, push ecx, push esi.
  EXPECT_EQ(start.text(2, 1, 8), "00101000");
  EXPECT_EQ(stepped.text(2, 1, 8), "00101003");
  EXPECT_EQ(start.text(71, 15, 3), "raw");
  EXPECT_EQ(start.text(71, 20, 7), "no data");

  const auto broken = vxltest::load_dump(dir / "break.txt");
  EXPECT_EQ(broken.text(1, 49, 31), ".KMX: [KB] keyboard break fault");
  const auto after = vxltest::load_dump(dir / "after.txt");
  // (The timer line is not looked at: the demo sleeps in HLT, whose ticks
  // fall on run time, and the script's keys come all at once.)
  EXPECT_EQ(after.attr(72, 34), 0x1F) << "the keys typed";
  EXPECT_EQ(after.attr(73, 34), 0x70);
  // The demo took its 64000-byte back buffer from the heap.
  const unsigned long base = std::stoul(after.text(71, 17, 8), nullptr, 16);
  const unsigned long top = std::stoul(after.text(71, 18, 8), nullptr, 16);
  const unsigned long cur = std::stoul(after.text(71, 19, 8), nullptr, 16);
  EXPECT_EQ(cur, base + 64000);
  EXPECT_EQ(top, 0x04000000u);
}

TEST(PcDemo, HiColourPictureFromTheDataFile) {
  vxltest::TempDir dir;
  const Session s = run_host(dir, {"--data=" + kDemos + "/picture.kpic"}, kDemos + "/hicolour.elf",
                             "F9 >x dump:end.txt Enter dump:after.txt 1 png:view0.png Esc 2 png:view1.png Esc q");
  ASSERT_EQ(s.result.status, 0) << s.result.err;
  EXPECT_EQ(vxltest::load_dump(dir / "end.txt").text(1, 49, 33), ".KMX: program terminated normally");
  const auto after = vxltest::load_dump(dir / "after.txt");
  EXPECT_NE(after.text(71, 20, 7), "no data");
  EXPECT_EQ(after.text(71, 20, 8).find_first_not_of("0123456789ABCDEF"), std::string::npos);

  struct Probe {
    unsigned x, y;
    vxltest::Rgb rgb;
  };
  const auto check = [&](const char* file, std::initializer_list<Probe> probes) {
    const vxltest::Picture pic = vxltest::read_png(dir / file);
    ASSERT_FALSE(pic.empty()) << file;
    // The mode shows 320 pixels a line (rows of 640 bytes); the picture is
    // its first 200 lines.
    ASSERT_EQ(pic.width, 320u) << file;
    ASSERT_GE(pic.height, 200u) << file;
    for (const Probe& p : probes) {
      const vxltest::Rgb c = pic.rgb(p.x, p.y);
      EXPECT_NEAR(c.r, p.rgb.r, 8) << file << " at " << p.x << "," << p.y;
      EXPECT_NEAR(c.g, p.rgb.g, 8) << file << " at " << p.x << "," << p.y;
      EXPECT_NEAR(c.b, p.rgb.b, 8) << file << " at " << p.x << "," << p.y;
    }
  };
  check("view0.png", {{40, 40, {255, 0, 0}}, {280, 40, {0, 255, 0}}, {40, 160, {0, 0, 255}}, {160, 100, {255, 255, 0}},
                      {319, 199, {255, 255, 255}}});
  // Twice the size around the centre: the disc (radius 30) fills 60 pixels
  // either way; the corner shows the red quarter.
  check("view1.png", {{160, 100, {255, 255, 0}}, {160 + 50, 100, {255, 255, 0}}, {2, 2, {255, 0, 0}}});
}

struct ExceptionKey {
  char key;
  const char* message;
};
class PcExceptionDemo : public ::testing::TestWithParam<ExceptionKey> {};

TEST_P(PcExceptionDemo, KeyRaisesTheNamedStop) {
  vxltest::TempDir dir;
  const Session s = run_host(dir, {}, kDemos + "/exceptions.elf", std::string("F9 >") + GetParam().key + " dump:stop.txt Enter q");
  ASSERT_EQ(s.result.status, 0) << s.result.err;
  const auto stop = vxltest::load_dump(dir / "stop.txt");
  EXPECT_EQ(stop.text(1, 49, 55).substr(0, std::string(GetParam().message).size()), GetParam().message);
}
const ExceptionKey kExceptionKeys[] = {
    {'0', ".KMX: [00] divide fault"},
    {'1', ".KMX: [01] debugger fault/trap"},
    {'3', ".KMX: [03] breakpoint trap"},
    {'4', ".KMX: [04] overflow trap"},
    {'5', ".KMX: [05] array bound violation"},
    {'6', ".KMX: [06] invalid opcode fault"},
    {'7', ".KMX: [07] coprocessor not available fault"},
    {'8', ".KMX: [08] double fault abort"},
    {'d', ".KMX: [0D] general protection fault"},
    {'e', ".KMX: [0E] page fault"},
    {'g', ".KMX: [10] coprocessor error fault"},
    {'h', ".KMX: [11] alignment check fault"},
    {'q', ".KMX: program terminated normally"},
};
INSTANTIATE_TEST_SUITE_P(Pc, PcExceptionDemo, ::testing::ValuesIn(kExceptionKeys),
                         [](const auto& i) { return std::string(1, i.param.key); });

// A key script with no key left for a target that waits in INT 16h ends
// the session (status 1, the wait named) instead of waiting for ever.
TEST(PcDemo, ScriptWithNoKeyLeftForAWaitingTargetEnds) {
  vxltest::TempDir dir;
  const Session s = run_host(dir, {}, kDemos + "/exceptions.elf", "F9 png:x.png");
  ASSERT_FALSE(s.result.timed_out);
  EXPECT_EQ(s.result.status, 1);
  EXPECT_NE(s.result.err.find("kormalix: the target waits for input: INT 16h, at EIP "), std::string::npos) << s.result.err;
  const Session typed = run_host(dir, {}, kDemos + "/exceptions.elf", "F9 >q Enter q");
  EXPECT_EQ(typed.result.status, 0) << typed.result.err;
}

TEST(PcDemo, BadImageRefusedBeforeTheScreen) {
  vxltest::TempDir dir;
  for (const std::string& target : {std::string("/bin/true"), (dir / "missing.elf").string()}) {
    const Session s = run_host(dir, {}, target, "q");
    EXPECT_EQ(s.result.status, 2) << target;
    EXPECT_NE(s.result.err.find("kormalix: " + target), std::string::npos) << s.result.err;
    EXPECT_EQ(s.log, "") << "no request was served";
  }
}

}  // namespace
