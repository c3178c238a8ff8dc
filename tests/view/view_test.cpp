// The target screen view and its snapshots, through the real host with the
// test backend and the real debugger, each session in a fresh folder that
// is the debugger's current directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using vxltest::RunResult;
using vxltest::TempDir;

// The real debugger; the probe stands in for it where the view's own
// set-up is to be replaced.
const char* const kDebugger = VEXTREL_PATH;

struct Session {
  RunResult result;
  std::string log;  // the request log
};

vxltest::RunOptions in_dir(const TempDir& dir, const std::map<std::string, std::string>& env = {}) {
  vxltest::RunOptions o;
  o.cwd = dir.path();
  o.env = env;
  return o;
}

std::string state_for(const std::string& mode) { return "reg eip=00401000 esp=0012FF00\nmem 00401000 90 C3\nmode " + mode + "\n"; }

Session run_session(const TempDir& dir, const std::string& mode, const std::string& keys,
                    const std::map<std::string, std::string>& env = {}, const std::string& debugger = kDebugger) {
  const fs::path state = dir.write("s.state", state_for(mode));
  const fs::path log = dir / "requests.log";
  Session s;
  s.result = vxltest::run({TESTHOST_PATH, "--machine=test", "--display=none", "--debugger=" + debugger, "--keys=" + keys,
                           "--request-log=" + log.string(), state.string()},
                          in_dir(dir, env));
  s.log = vxltest::read_file(log);
  return s;
}

// The SNAP files in a folder, by name.
std::set<std::string> snaps(const TempDir& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string n = e.path().filename().string();
    if (n.rfind("SNAP", 0) == 0) out.insert(n);
  }
  return out;
}

// The picture of view n of a hi-colour target as the test backend draws
// it into video memory: a 5:5:5 ramp, red across, green down, blue 10 n,
// rows of 640 bytes.
std::string hicolour_picture(int view) {
  std::string out(128000, '\0');
  for (uint32_t y = 0; y < 200; ++y)
    for (uint32_t x = 0; x < 320; ++x) {
      const uint32_t p = (x * 31 / 319) << 10 | (y * 31 / 199) << 5 | static_cast<uint32_t>(view) * 10;
      out[y * 640 + x * 2] = static_cast<char>(p & 0xFF);
      out[y * 640 + x * 2 + 1] = static_cast<char>(p >> 8);
    }
  return out;
}

const std::string kHeader("\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x40\x01\xC8\x00\x10\x20", 18);

// Runs /usr/bin/python3 (the system's, which has PIL) on a script with the
// folder as its current directory; returns its standard output.
std::string python(const TempDir& dir, const std::string& script) {
  const RunResult r = vxltest::run({SYSTEM_PYTHON, "-c", script}, in_dir(dir));
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// The lines of the request log from the first "show" on.
std::vector<std::string> lines_from_show(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  bool on = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("show", 0) == 0) on = true;
    if (on) out.push_back(line);
  }
  return out;
}

// --- numbering -------------------------------------------------------------

TEST(SnapshotName, LowestFreeNumberIsTaken) {
  struct Case {
    std::vector<std::string> present;
    int snapshots;  // 'c' pressed in this many views
    std::vector<std::string> created;
  };
  const Case cases[] = {
      {{}, 1, {"SNAP0000.TGA"}},
      {{}, 2, {"SNAP0000.TGA", "SNAP0001.TGA"}},
      {{"SNAP0000.TGA", "SNAP0002.TGA"}, 1, {"SNAP0001.TGA"}},
      {{"SNAP0001.TGA"}, 2, {"SNAP0000.TGA", "SNAP0002.TGA"}},
      {{"SNAP0000.TGA", "SNAP0001.TGA", "SNAP0002.TGA"}, 1, {"SNAP0003.TGA"}},
      {{"snap0000.tga"}, 1, {"SNAP0000.TGA"}},  // another name, on a case-sensitive file system
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& p : c.present) dir.write(p, "old");
    std::string keys;
    for (int i = 0; i < c.snapshots; ++i) keys += "2 c ";
    const Session s = run_session(dir, "1", keys + "q");
    EXPECT_EQ(s.result.status, 0) << s.result.err;
    std::set<std::string> want(c.created.begin(), c.created.end());
    for (const std::string& p : c.present)
      if (p.rfind("SNAP", 0) == 0) want.insert(p);
    EXPECT_EQ(snaps(dir), want) << keys;
    for (const std::string& p : c.present) EXPECT_EQ(vxltest::read_file(dir / p), "old") << p << " was touched";
  }
}

// --- the file --------------------------------------------------------------

TEST(SnapshotFile, HeaderAndPixelsOfEachView) {
  for (int view = 0; view < 3; ++view) {
    TempDir dir;
    const std::string key(1, static_cast<char>('1' + view));
    const Session s = run_session(dir, "1", key + " c q");
    ASSERT_EQ(s.result.status, 0) << s.result.err;
    const std::string file = vxltest::read_file(dir / "SNAP0000.TGA");
    ASSERT_EQ(file.size(), 128018u) << "view " << view;
    EXPECT_EQ(file.substr(0, 18), kHeader) << "view " << view;
    const std::string want = hicolour_picture(view);
    const std::string got = file.substr(18);
    // Bank 0 ends at offset FFFFh, row 102 of the picture.
    EXPECT_TRUE(got.compare(0, 0x10000, want, 0, 0x10000) == 0) << "bank 0 part differs, view " << view;
    EXPECT_TRUE(got.compare(0x10000, 0xF400, want, 0x10000, 0xF400) == 0) << "bank 1 part differs, view " << view;
  }
}

// An ordinary TGA reader sees the 320 x 200 picture the right way up, and
// the same picture as the host's own screenshot of the view.
TEST(SnapshotFile, ImageToolReadsThePicture) {
  TempDir dir;
  const Session s = run_session(dir, "1", "2 png:view.png c q");
  ASSERT_EQ(s.result.status, 0) << s.result.err;
  const std::string out = python(dir, R"(
from PIL import Image
t = Image.open('SNAP0000.TGA')
print(t.format, t.size[0], t.size[1])
t = t.convert('RGB')
def five(p): return tuple(c >> 3 for c in p)
for xy in [(0, 0), (319, 0), (0, 199), (319, 199), (160, 100), (10, 150)]:
    print(*five(t.getpixel(xy)))
v = Image.open('view.png').convert('RGB')
print(v.size[0], v.size[1])
diff = sum(1 for y in range(200) for x in range(320) if five(t.getpixel((x, y))) != five(v.getpixel((x, y))))
print('differ', diff)
)");
  // Red is x*31/319, green y*31/199, blue 10 for view 1.
  EXPECT_EQ(out,
            "TGA 320 200\n"
            "0 0 10\n"
            "31 0 10\n"
            "0 31 10\n"
            "31 31 10\n"
            "15 15 10\n"
            "0 23 10\n"
            "320 240\n"
            "differ 0\n");
}

// --- when no file is written -----------------------------------------------

TEST(SnapshotFile, OnlyLowerCaseCInTheHiColourView) {
  struct Case {
    const char* mode;
    const char* keys;
  };
  const Case cases[] = {
      {"1", "2 C q"},      {"1", "2 x q"},   {"1", "2 Esc q"},  {"1", "2 F1 q"},  {"1", "2 Enter q"},
      {"1", "c q"},        {"0", "2 c q"},   {"0", "1 c q"},    {"2", "2 c q"},   {"FFFF", "3 c q"},
      {"101", "2 c q"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Session s = run_session(dir, c.mode, c.keys);
    EXPECT_EQ(s.result.status, 0) << s.result.err;
    EXPECT_TRUE(snaps(dir).empty()) << "mode " << c.mode << ", keys " << c.keys;
  }
}

// --- the requests ----------------------------------------------------------

TEST(ViewRequests, ModeSetUpShowSnapshotAndWayBack) {
  const std::vector<std::string> console = {"int10 0003 0000 0000 0000", "int10 1112 0000 0000 0000",
                                            "int10 1110 0800 0100 0000"};
  struct Case {
    const char* mode;
    const char* keys;
    std::vector<std::string> before_show;  // the log lines just before "show"
    std::vector<std::string> after_show;   // up to the console's re-init
  };
  const Case cases[] = {
      {"1", "2 c q",
       {"int10 4F02 0110 0000 0000", "out 03D4 A539", "out 03D4 4838", "out 03D4 5013"},
       {"show 1", "out 03D4 0931", "out 03D4 0035", "out 03D4 0931", "out 03D4 0135"}},
      {"1", "3 x q", {"int10 4F02 0110 0000 0000", "out 03D4 A539", "out 03D4 4838", "out 03D4 5013"}, {"show 2"}},
      {"0", "1 c q", {"int10 0013 0000 0000 0000"}, {"show 0"}},
      {"7", "2 c q", {"int10 1110 0800 0100 0000"}, {"show 1"}},  // no set-up: the console's font load comes last
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Session s = run_session(dir, c.mode, c.keys);
    EXPECT_EQ(s.result.status, 0) << s.result.err;
    std::vector<std::string> all;
    std::istringstream in(s.log);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    size_t show = 0;
    while (show < all.size() && all[show].rfind("show", 0) != 0) ++show;
    ASSERT_LT(show, all.size()) << s.log;
    ASSERT_GE(show, c.before_show.size()) << s.log;
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(show - c.before_show.size()), all.begin() + static_cast<long>(show)),
              c.before_show)
        << "mode " << c.mode << "\n" << s.log;
    std::vector<std::string> want = c.after_show;
    want.push_back("int10 0003 0000 0000 0000");  // back to text mode
    want.insert(want.end(), console.begin(), console.end());
    const std::vector<std::string> got = lines_from_show(s.log);
    ASSERT_GE(got.size(), want.size()) << s.log;
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(want.size())), want)
        << "mode " << c.mode << "\n" << s.log;
  }
}

// After the view the screen is the one before it: frame, panes and a blank
// status line.
TEST(ViewRequests, ScreenIsBackAfterTheView) {
  for (const char* mode : {"0", "1", "5"}) {
    for (const char* key : {"c", "C", "F9"}) {
      TempDir dir;
      const Session s = run_session(dir, mode, std::string("dump:before.txt 2 ") + key + " dump:after.txt q");
      ASSERT_EQ(s.result.status, 0) << s.result.err;
      const std::string before = vxltest::read_file(dir / "before.txt");
      const std::string after = vxltest::read_file(dir / "after.txt");
      EXPECT_EQ(after, before) << "mode " << mode << ", key " << key;
      const vxltest::Screen screen = vxltest::parse_dump(after);
      ASSERT_EQ(screen.rows(), 50u);
      EXPECT_EQ(screen.row(49), std::string(80, ' '));
      for (int x = 0; x < 80; ++x) EXPECT_EQ(screen.attr(x, 49), 0x00) << "column " << x;
    }
  }
}

// The view's picture is what the display shows while the view waits.
TEST(ViewRequests, ScreenshotShowsTheView) {
  struct Case {
    const char* mode;
    const char* key;
    const char* want;
  };
  const Case cases[] = {
      // hi-colour view 2: blue 20 of 31 everywhere, red across, green down
      {"1", "3", "320 240\n0 0 165\n255 0 165\n0 255 165\n0 0 0\n"},
      // mode 13h view 0: palette index x + y through the standard palette
      {"0", "1", "320 200\n0 0 0\n255 255 255\n0 0 170\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const Session s = run_session(dir, c.mode, std::string(c.key) + " png:view.png Esc q");
    ASSERT_EQ(s.result.status, 0) << s.result.err;
    const std::string pixels = c.mode[0] == '1' ? "[(0, 0), (319, 0), (0, 199), (0, 239)]" : "[(0, 0), (15, 0), (0, 1)]";
    const std::string out = python(dir, "from PIL import Image\n"
                                         "v = Image.open('view.png').convert('RGB')\n"
                                         "print(v.size[0], v.size[1])\n"
                                         "for xy in " + pixels + ":\n"
                                         "    print(*v.getpixel(xy))\n");
    EXPECT_EQ(out, c.want) << "mode " << c.mode;
  }
}

// --- safe file handling ----------------------------------------------------

// A link planted under the free name is not followed, whether it points
// nowhere yet or at a file of the user's; the debugger goes on.
TEST(SnapshotSafety, PlantedLinkIsNotFollowed) {
  {
    TempDir dir;
    fs::create_symlink(dir / "victim", dir / "SNAP0000.TGA");
    const Session s = run_session(dir, "1", "2 c dump:after.txt q");
    EXPECT_EQ(s.result.status, 0) << s.result.err;
    EXPECT_FALSE(fs::exists(dir / "victim"));
    EXPECT_TRUE(fs::is_symlink(dir / "SNAP0000.TGA"));
    EXPECT_EQ(snaps(dir), std::set<std::string>{"SNAP0000.TGA"});
    EXPECT_EQ(vxltest::parse_dump(vxltest::read_file(dir / "after.txt")).row(49), std::string(80, ' '));
  }
  {
    TempDir dir;
    dir.write("precious", "keep me");
    fs::create_symlink(dir / "precious", dir / "SNAP0000.TGA");
    const Session s = run_session(dir, "1", "2 c q");
    EXPECT_EQ(s.result.status, 0) << s.result.err;
    EXPECT_EQ(vxltest::read_file(dir / "precious"), "keep me");
    EXPECT_EQ(fs::file_size(dir / "SNAP0001.TGA"), 128018u);
  }
}

// With SNAP0000.TGA to SNAP9998.TGA there, the last number is still free.
TEST(SnapshotSafety, LastNumberIs9999) {
  TempDir dir;
  for (int i = 0; i < 9999; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "SNAP%04d.TGA", i);
    std::FILE* f = std::fopen((dir / name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  const Session s = run_session(dir, "1", "2 c q");
  EXPECT_EQ(s.result.status, 0) << s.result.err;
  EXPECT_EQ(snaps(dir).size(), 10000u);
  ASSERT_TRUE(fs::exists(dir / "SNAP9999.TGA"));
  EXPECT_EQ(fs::file_size(dir / "SNAP9999.TGA"), 128018u);
}

// Below a file-size limit the snapshot cannot be written whole: the part
// written is removed and the session goes on. The debugger is started with
// the limit and with the default action of SIGXFSZ (which kills).
TEST(SnapshotSafety, FileSizeLimitLeavesNoPartialFile) {
  TempDir dir;
  const fs::path wrapper = dir.write("limited", std::string("#!") + SYSTEM_PYTHON + R"(
import os, resource, signal
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
os.execv(")" + kDebugger + R"(", [")" + kDebugger + R"("])
)");
  fs::permissions(wrapper, fs::perms(0755));
  const Session s = run_session(dir, "1", "2 c dump:after.txt q", {}, wrapper.string());
  EXPECT_EQ(s.result.status, 0) << s.result.err;
  EXPECT_EQ(snaps(dir), std::set<std::string>{});
  ASSERT_TRUE(fs::exists(dir / "after.txt"));
  EXPECT_EQ(vxltest::parse_dump(vxltest::read_file(dir / "after.txt")).row(49), std::string(80, ' '));
}

// With SNAP0000.TGA to SNAP9999.TGA all there, no file is written and no
// five-digit number is used.
TEST(SnapshotSafety, NoNumberBeyond9999) {
  TempDir dir;
  for (int i = 0; i < 10000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "SNAP%04d.TGA", i);
    std::FILE* f = std::fopen((dir / name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  const Session s = run_session(dir, "1", "2 c dump:after.txt q");
  EXPECT_EQ(s.result.status, 0) << s.result.err;
  EXPECT_EQ(snaps(dir).size(), 10000u);
  EXPECT_FALSE(fs::exists(dir / "SNAP10000.TGA"));
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("SNAP", 0) == 0) {
      EXPECT_EQ(fs::file_size(e.path()), 0u) << e.path();
    }
  EXPECT_EQ(vxltest::parse_dump(vxltest::read_file(dir / "after.txt")).row(49), std::string(80, ' '));
}

// A write that fails part way (here at a file size limit on the debugger,
// with SIGXFSZ ignored so that the write reports the error) leaves no
// partial file, the session goes on, and the next snapshot, once there is
// room, takes the same number.
TEST(SnapshotSafety, FailedWriteLeavesNoFile) {
  TempDir dir;
  // 100 blocks of 512 bytes: room for the header and part of the pixels.
  const fs::path limited = dir.write("limited-debugger", std::string("#!/bin/sh\nulimit -f 100 && trap '' XFSZ && exec ") +
                                                          kDebugger + "\n");
  fs::permissions(limited, fs::perms::owner_all);
  const Session failed = run_session(dir, "1", "2 c dump:after.txt q", {}, limited.string());
  EXPECT_EQ(failed.result.status, 0) << failed.result.err;
  EXPECT_NE(failed.log.find("out 03D4 0035"), std::string::npos) << "the snapshot did not start writing";
  EXPECT_TRUE(snaps(dir).empty());
  EXPECT_EQ(vxltest::parse_dump(vxltest::read_file(dir / "after.txt")).row(49), std::string(80, ' '));
  const Session s = run_session(dir, "1", "2 c q");
  EXPECT_EQ(s.result.status, 0) << s.result.err;
  EXPECT_EQ(snaps(dir), std::set<std::string>{"SNAP0000.TGA"});
}

// --- the snapshot depends on the card's unlock -----------------------------

// The snapshot itself writes only registers 31h and 35h: set up without the
// view's unlock, the bank switch does not happen and the second part of
// the file repeats bank 0.
TEST(SnapshotBanks, UnlockDecidesTheSecondBank) {
  struct Case {
    const char* words;  // the set-up instead of the view's own
    bool right;
  };
  const Case cases[] = {
      {"A539 4838 5013", true},
      {"4838 5013", true},  // 38h is the lock of 31h and 35h
      {"5013", false},
      {"A539 5013", false},
      {"A539 4838 0038 5013", false},
  };
  const std::string want = hicolour_picture(1);
  for (const Case& c : cases) {
    TempDir dir;
    const Session s = run_session(dir, "1", "r q", {{"VIEW_PROBE_WORDS", c.words}}, VIEW_PROBE_PATH);
    ASSERT_EQ(s.result.status, 0) << s.result.err;
    const std::string file = vxltest::read_file(dir / "SNAP0000.TGA");
    ASSERT_EQ(file.size(), 128018u) << c.words;
    const std::string got = file.substr(18);
    EXPECT_TRUE(got.compare(0, 0x10000, want, 0, 0x10000) == 0) << c.words;
    EXPECT_EQ(got.compare(0x10000, 0xF400, want, 0x10000, 0xF400) == 0, c.right) << c.words;
    if (!c.right) {
      EXPECT_TRUE(got.compare(0x10000, 0xF400, want, 0, 0xF400) == 0) << c.words << ": not bank 0 again";
    }
  }
}

}  // namespace
