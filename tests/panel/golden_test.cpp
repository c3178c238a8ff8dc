// Golden panels of real targets through the real host and debugger: a C
// program with line information and stripped, lua5.4's code, an abort of
// the program's own, the emulated PC's demo in mode 13h and the example
// kernel under QEMU. The panels are compared section by section (the
// sections whose text does not hang on the machine the test runs on: the
// stack's addresses of a native program change with its environment).
//
// After a deliberate change of the panel, rewrite them with
//   VXL_UPDATE_GOLDEN=1 panel_golden_tests
// and read `git diff tests/panel/golden` before committing it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "picture.h"
#include "support.h"
#include "tmux.h"

namespace {

using namespace std::chrono_literals;

const std::string kKormalix = KORMALIX_PATH;
const std::string kPrograms = PROGRAMS_DIR;
const std::string kDemo = std::string(PC_EXAMPLES) + "/demo13h.elf";

struct Panel {
  vxltest::RunResult result;
  std::string panel;  // the capture panel:FILE
  std::string dump;   // the debugger's screen at the same moment
};

// kormalix with the headless display, `options`, the keys, then a capture
// of the panel and of the screen.
Panel run_panel(const vxltest::TempDir& dir, std::vector<std::string> options, const std::string& keys,
                const std::vector<std::string>& target) {
  std::vector<std::string> argv = {kKormalix, "--display=none",
                                   "--keys=" + keys + " panel:" + (dir / "panel.txt").string() + " dump:" + (dir / "dump.txt").string()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), target.begin(), target.end());
  vxltest::RunOptions ro;
  ro.cwd = dir.path();
  ro.timeout = 60s;
  Panel p{vxltest::run(argv, ro), {}, {}};
  if (std::filesystem::exists(dir / "panel.txt")) p.panel = vxltest::read_file(dir / "panel.txt");
  if (std::filesystem::exists(dir / "dump.txt")) p.dump = vxltest::read_file(dir / "dump.txt");
  return p;
}

const std::set<std::string> kTitles = {"Stop", "Code", "Source", "Backtrace", "Registers", "Breakpoints", "Screen", "Answers", "x87/SSE"};

// The name of the section that a capture's line is the title of, or "".
std::string title_of(const std::string& line) {
  if (line.size() < 2 || line[0] != ' ' || line[1] == ' ') return {};
  const std::string name = line.substr(1, line.find("  ") == std::string::npos ? std::string::npos : line.find("  ") - 1);
  return kTitles.count(name) != 0 ? name : std::string();
}

// The sections of a capture that `keep` names, in their order.
std::string sections(const std::string& panel, const std::set<std::string>& keep) {
  std::string out, line;
  bool kept = false;
  std::istringstream in(panel);
  while (std::getline(in, line)) {
    if (const std::string t = title_of(line); !t.empty()) kept = keep.count(t) != 0;
    if (kept) out += line + "\n";
  }
  return out;
}

std::vector<std::string> titles(const std::string& panel) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(panel);
  while (std::getline(in, line))
    if (const std::string t = title_of(line); !t.empty()) out.push_back(t);
  return out;
}

// "" when `text` is the golden panel NAME, else both.
std::string golden_diff(const std::string& name, const std::string& text) {
  const std::filesystem::path path = std::filesystem::path(GOLDEN_DIR) / (name + ".txt");
  if (std::getenv("VXL_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
    return "";
  }
  const std::string want = std::filesystem::exists(path) ? vxltest::read_file(path) : "(no file)\n";
  if (want == text) return "";
  return "the panel is not " + path.string() + " (after a deliberate change: VXL_UPDATE_GOLDEN=1 rewrites it)\n--- golden\n" + want +
         "--- got\n" + text;
}

TEST(PanelGolden, ProgramWithLineInformationAtABreakpoint) {
  vxltest::TempDir dir;
  const Panel p = run_panel(dir, {"--start=calls.c:14"}, "", {kPrograms + "/calls"});
  ASSERT_EQ(p.result.status, 0) << p.result.err;
  EXPECT_EQ(golden_diff("calls_g", sections(p.panel, {"Stop", "Code", "Source", "Backtrace"})), "");
}

TEST(PanelGolden, StrippedProgramInALibraryFunction) {
  vxltest::TempDir dir;
  const Panel p = run_panel(dir, {"--start=printf"}, "", {kPrograms + "/calls-stripped"});
  ASSERT_EQ(p.result.status, 0) << p.result.err;
  EXPECT_EQ(golden_diff("calls_stripped", sections(p.panel, {"Stop", "Code", "Source", "Backtrace"})), "");
  for (const std::string& t : titles(p.panel)) EXPECT_NE(t, "Source") << p.panel;
}

TEST(PanelGolden, AbortOfTheProgramsOwn) {
  vxltest::TempDir dir;
  const Panel p = run_panel(dir, {}, "F9", {kPrograms + "/calls", "abort"});
  ASSERT_EQ(p.result.status, 0) << p.result.err;
  EXPECT_EQ(golden_diff("calls_abort", sections(p.panel, {"Stop", "Backtrace", "Screen"})), "");
}

// lua_type reads a type tag with a movzx: the panel decodes on where the
// debugger's own tables lose the instructions' boundaries.
TEST(PanelGolden, LuaCodeAfterAMovzx) {
  if (!std::filesystem::exists("/usr/bin/lua5.4")) VXL_SKIP_UNLESS_CI("/usr/bin/lua5.4 is missing (scripts/setup.sh installs it)");
  // The machine's own build of it, which setup.sh leaves in place: no target for this machine.
  if (vxltest::run({"/usr/bin/readelf", "-h", "/usr/bin/lua5.4"}).out.find("Intel 80386") == std::string::npos)
    GTEST_SKIP() << "/usr/bin/lua5.4 is not an i386 program here";
  vxltest::TempDir dir;
  // Ten steps into lua_type: the movzx a few instructions on.
  const Panel p = run_panel(dir, {"--start=lua_type"}, "F7 F7 F7 F7 F7 F7 F7 F7 F7 F7", {"/usr/bin/lua5.4", "-e", "return type(1)"});
  ASSERT_EQ(p.result.status, 0) << p.result.err;
  const std::string code = sections(p.panel, {"Code"});
  EXPECT_EQ(golden_diff("lua_movzx", code), "");
  // Every instruction of the panel after the movzx starts a line of the
  // debugger's code pane only where its decode agrees; at least one does not.
  const size_t movzx = code.find("movzx");
  ASSERT_NE(movzx, std::string::npos) << code;
  std::istringstream after(code.substr(code.find('\n', movzx) + 1));
  int missing = 0;
  for (std::string line; std::getline(after, line);)
    if (line.size() > 12 && line.substr(4, 8).find_first_not_of("0123456789ABCDEF") == std::string::npos)
      missing += p.dump.find(" " + line.substr(4, 8) + ":") == std::string::npos ? 1 : 0;
  EXPECT_GT(missing, 0) << code << p.dump;
}

TEST(PanelGolden, EmulatedPcDemoInMode13h) {
  vxltest::TempDir dir;
  const Panel p = run_panel(dir, {"--machine=pc", "--start=timer_handler", "--break=timer_handler"}, "F9",
                            {std::string(PC_EXAMPLES) + "/demo13h.elf"});
  ASSERT_EQ(p.result.status, 0) << p.result.err;
  EXPECT_EQ(golden_diff("pc_demo13h", sections(p.panel, {"Stop", "Code", "Registers", "Screen"})), "");
}

// The registers that the machine gives (CR0 and CR3 where the stub tells
// them) under the kernel's own titles.
TEST(PanelGolden, ExampleKernelUnderQemu) {
  vxltest::TempDir dir;
  const Panel p = run_panel(dir, {"--machine=qemu"}, "F7 F7", {KERNEL_PATH});
  if (p.result.status != 0 && p.result.err.find("qemu-system-i386") != std::string::npos)
    VXL_SKIP_UNLESS_CI("qemu-system-i386 is missing: " + p.result.err);
  ASSERT_EQ(p.result.status, 0) << p.result.err;
  EXPECT_EQ(golden_diff("qemu_kernel", sections(p.panel, {"Stop", "Code", "Registers"})), "");
}

// ---------------------------------------------------------------------------
// The debugger's cells stay as they are with the panel beside them.

TEST(PanelBeside, DebuggersScreenIsTheSameWithAndWithoutIt) {
  // The emulated PC: every run the same to the byte (a native program's
  // stack holds random words of its start).
  const std::vector<std::string> options = {"--machine=pc", "--start=timer_handler"};
  const std::string keys = "F7 F7 F8";
  vxltest::TempDir on, off;
  std::vector<std::string> off_options = options;
  off_options.push_back("--panel=off");
  const Panel with = run_panel(on, options, keys, {kDemo});
  const Panel without = run_panel(off, off_options, keys, {kDemo});
  ASSERT_EQ(with.result.status, 0) << with.result.err;
  ASSERT_EQ(without.result.status, 0) << without.result.err;
  EXPECT_NE(with.panel.find(" Code"), std::string::npos) << with.panel;
  EXPECT_TRUE(without.panel.empty()) << without.panel;
  ASSERT_FALSE(with.dump.empty());
  EXPECT_EQ(with.dump, without.dump);
}

// In a terminal of 200 columns: the debugger's 80 as in an 80-column one
// (where there is no room for the panel), the panel from column 80.
TEST(PanelBeside, TerminalOf200ColumnsShowsTheScreenAndThePanel) {
  const auto left = [](const std::vector<std::string>& rows) {
    std::vector<std::string> out;
    for (const std::string& r : rows) {
      // The first 80 columns: code points, not bytes.
      std::string s;
      size_t n = 0;
      for (const char c : r) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && n++ == 80) break;
        s += c;
      }
      while (!s.empty() && s.back() == ' ') s.pop_back();
      out.push_back(s);
    }
    return out;
  };
  const std::string command = kKormalix + " --display=terminal --machine=pc --start=timer_handler " + kDemo;
  vxltest::TempDir wide_dir, narrow_dir;
  dtest::Tmux wide(wide_dir, dtest::host_pane_script(wide_dir, command), 200, 50);
  dtest::Tmux narrow(narrow_dir, dtest::host_pane_script(narrow_dir, command), 80, 50);
  ASSERT_TRUE(dtest::Tmux::wait_for([&] { return dtest::screen_has(narrow, "eax") && dtest::screen_has(wide, " Registers"); }))
      << dtest::screen(wide);
  for (dtest::Tmux* t : {&wide, &narrow}) t->keys({"F7"});
  ASSERT_TRUE(dtest::Tmux::wait_for([&] {
    const std::vector<std::string> w = left(wide.text()), n = left(narrow.text());
    return w == n && dtest::screen_has(wide, "=> 0010103E") && dtest::screen_has(wide, "stopped where asked");
  })) << dtest::screen(wide) << "\n" << dtest::screen(narrow);
  // The panel's rows start at column 80.
  bool titled = false;
  for (const std::string& row : wide.text()) titled = titled || row.find(" Stop") != std::string::npos;
  EXPECT_TRUE(titled) << dtest::screen(wide);
  EXPECT_FALSE(dtest::screen_has(narrow, " Stop"));
  for (dtest::Tmux* t : {&wide, &narrow}) t->keys({"q"});
}

// A terminal of 80 columns has no room beside the screen: Tab shows the
// panel in its place until the next key, which gives the debugger's
// screen back exactly as it was and goes no further.
TEST(PanelBeside, TabShowsThePanelInPlaceOfANarrowScreen) {
  const std::string command = kKormalix + " --display=terminal --machine=pc --start=timer_handler " + kDemo;
  vxltest::TempDir dir;
  dtest::Tmux narrow(dir, dtest::host_pane_script(dir, command), 80, 50);
  ASSERT_TRUE(dtest::Tmux::wait_for([&] { return dtest::screen_has(narrow, "eax"); })) << dtest::screen(narrow);
  const std::vector<std::string> before = narrow.text();
  narrow.keys({"Tab"});
  ASSERT_TRUE(dtest::Tmux::wait_for([&] { return dtest::screen_has(narrow, " Registers") && !dtest::screen_has(narrow, ".VEXTREL"); }))
      << dtest::screen(narrow);
  narrow.keys({"F1"});  // put the page away: the debugger's data pane keeps its format
  ASSERT_TRUE(dtest::Tmux::wait_for([&] { return narrow.text() == before; })) << dtest::screen(narrow);
  narrow.keys({"q"});
}

// The window wider by the panel: the debugger's part drawn as the
// headless screenshot, the panel's 60 x 50 cells of 8 x 8 beside it, its
// title bars white on blue.
TEST(PanelBeside, WindowIsWiderByThePanel) {
  vxltest::TempDir dir;
  vxltest::RunOptions ro;
  ro.cwd = dir.path();
  ro.env = {{"SDL_VIDEODRIVER", "dummy"}, {"KORMALIX_WINDOW_SCALE", "1"},
            {"KORMALIX_WINDOW_SCRIPT", "capture:screen.png capture-panel:panel.png q"}};
  const vxltest::RunResult w =
      vxltest::run({kKormalix, "--display=window", "--machine=pc", "--start=timer_handler", kDemo}, ro);
  ASSERT_EQ(w.status, 0) << w.err;
  const vxltest::RunResult h = vxltest::run(
      {kKormalix, "--display=none", "--machine=pc", "--start=timer_handler", "--keys=png:headless.png panel:panel.txt", kDemo}, ro);
  ASSERT_EQ(h.status, 0) << h.err;
  const vxltest::Picture screen = vxltest::read_png(dir / "screen.png"), headless = vxltest::read_png(dir / "headless.png");
  ASSERT_EQ(screen.width, 640u);
  EXPECT_EQ(screen.pixels, headless.pixels);
  const vxltest::Picture panel = vxltest::read_png(dir / "panel.png");
  ASSERT_EQ(panel.width, 480u);
  ASSERT_EQ(panel.height, 400u);
  // Row 0 is the Stop section's title: blue, and white where " Stop" is drawn.
  bool white = false;
  for (unsigned x = 0; x < 48; ++x)
    for (unsigned y = 0; y < 8; ++y) {
      EXPECT_TRUE(panel.at(x, y) == 0x0000AA || panel.at(x, y) == 0xFFFFFF) << x << "," << y;
      white = white || panel.at(x, y) == 0xFFFFFF;
    }
  EXPECT_TRUE(white);
  EXPECT_NE(vxltest::read_file(dir / "panel.txt").find(" Stop"), std::string::npos);
}

}  // namespace
