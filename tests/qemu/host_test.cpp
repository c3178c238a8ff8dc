// memtest86+ (Debian's, a Linux boot-protocol image) under the real
// qemu-system-i386 and the real debugger.

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "picture.h"
#include "support.h"

namespace {

const std::string kKormalix = KORMALIX_PATH;
const std::string kMemtest = "/boot/memtest86+ia32.bin";
const std::string kKernel = KERNEL_PATH;
const std::filesystem::path kBootImages = BOOT_IMAGES;

// A session for each case, with the keys and a dump of the last screen:
// the text must be in the row. `args` gives what follows --machine=qemu
// (the image last), given the case's folder.
struct RowCase {
  const char* name;
  std::string keys;
  int row;
  std::string text;
};
void expect_rows(const std::string& what, const std::function<std::vector<std::string>(const vxltest::TempDir&)>& args,
                 const std::vector<RowCase>& cases) {
  for (const RowCase& c : cases) {
    vxltest::TempDir dir;
    const auto dump = dir / "d.txt";
    std::vector<std::string> argv = {kKormalix, "--display=none", "--machine=qemu", "--keys=" + c.keys + " dump:" + dump.string()};
    const std::vector<std::string> rest = args(dir);
    argv.insert(argv.end(), rest.begin(), rest.end());
    const vxltest::RunResult r = vxltest::run(argv);
    ASSERT_FALSE(r.timed_out) << what << c.name;
    ASSERT_TRUE(std::filesystem::exists(dump)) << what << c.name << r.err;
    const vxltest::Screen s = vxltest::load_dump(dump);
    EXPECT_NE(s.row(c.row).find(c.text), std::string::npos) << what << c.name << "\nrow " << c.row << ": " << s.row(c.row);
    EXPECT_EQ(r.status, 0) << what << c.name << r.err;
  }
}

TEST(QemuMachine, TheExampleKernel) {
  expect_rows("", [](const vxltest::TempDir&) { return std::vector<std::string>{kKernel}; },
              {
                  {"the first screen: the Multiboot entry, with the loader's magic in EAX", "", 1, "eax 2BADB002"},
                  {"F7: the stack is set", "F7", 1, ":53                  push ebx"},
                  {"F9 and Ctrl+C while it draws", "F9 >Right >Right >Ctrl+C", 49, ".KMX: [KB] keyboard break fault"},
                  // Q makes it triple-fault: QEMU pauses with the machine shut down,
                  // and a step after it stays at that stop rather than end the target.
                  {"a triple fault during the session", "F9 >q Enter F7", 49, ".KMX: [08] double fault abort"},
              });
}

// --break with the kernel's own symbols: F9 stops at kmain as at an INT3
// there, not at the end of a run that is broken.
TEST(QemuMachine, BreakStopsTheKernel) {
  expect_rows("--break: ", [](const vxltest::TempDir&) { return std::vector<std::string>{"--break=kmain", kKernel}; },
              {
                  {"F9", "F9", 49, ".KMX: [03] breakpoint trap"},
                  {"F9 at kmain", "F9 Enter", 1, "001000EA:55"},
              });
}

// The kernel's mode 13h picture through QMP's screendump: blue bars and a
// red square of 20 x 20 at (150, 90); view 1 is the centre at twice the size,
// view 2 the display at its own size (a graphics mode stays a picture there).
// The spaces (which it ignores) give it the time to draw before the break:
// each goes to the guest's keyboard through QMP, 300 of them half a second
// here (4 were too few under a loaded machine's CI run).
TEST(QemuMachine, TheViewsShowTheGuestsDisplay) {
  vxltest::TempDir dir;
  std::string run = "F9";
  for (int i = 0; i < 300; ++i) run += " >Space";
  const vxltest::RunResult r = vxltest::run({kKormalix, "--display=none", "--machine=qemu",
                                             "--keys=" + run + " >Ctrl+C Enter 1 png:" + (dir / "v0.png").string() +
                                                 " Esc 2 png:" + (dir / "v1.png").string() + " Esc 3 png:" + (dir / "v2.png").string() + " Esc q",
                                             kKernel});
  ASSERT_EQ(r.status, 0) << r.err;
  const struct {
    const char* file;
    int x, y;
    bool red;
  } cases[] = {{"v0.png", 155, 100, true}, {"v0.png", 142, 100, false}, {"v0.png", 10, 10, false},
               {"v1.png", 142, 100, true}, {"v1.png", 125, 100, false},
               // view 2 of a 320 x 200 display: the picture itself, not text
               {"v2.png", 155, 100, true}, {"v2.png", 142, 100, false}};
  for (const auto& c : cases) {
    const vxltest::Picture pic = vxltest::read_png(dir / c.file);
    ASSERT_FALSE(pic.empty()) << c.file;
    const vxltest::Rgb p = pic.rgb(c.x, c.y);
    if (c.red) {
      EXPECT_TRUE(p.r > 200 && p.g < 50 && p.b < 50) << c.file << " " << c.x << "," << c.y << ": " << p.r << " " << p.g << " " << p.b;
    } else {
      EXPECT_TRUE(p.r < 50 && p.b >= p.r) << c.file << " " << c.x << "," << c.y << ": " << p.r << " " << p.g << " " << p.b;
    }
  }
}

TEST(QemuMachine, MemtestFromItsEntry) {
  if (!std::filesystem::exists(kMemtest)) VXL_SKIP_UNLESS_CI(kMemtest + " is missing (scripts/setup.sh installs memtest86+)");
  expect_rows("", [](const vxltest::TempDir&) { return std::vector<std::string>{kMemtest}; },
              {
                  {"the first screen: the 32-bit entry, code32_start", "", 1, "00100000:FC                  cld"},
                  {"F7 twice", "F7 F7", 1, "00100002:8B9E14020000"},
                  {"F8 to the next instruction", "F7 F7 F8", 1, "00100008:"},
                  {"F6 to the next instruction", "F6", 1, "00100001:FA"},
                  {"F9 and Ctrl+C", "F9 >Ctrl+C", 49, ".KMX: [KB] keyboard break fault"},
              });
}

// memtest86+ draws its blue screen once it runs; the snapshot key in view 0
// saves that picture. The run keys (Insert, which memtest ignores) give it
// the time to draw: each is a round trip to QEMU's monitor, and 1500 of
// them are over a second here, where memtest needs under one.
TEST(QemuMachine, MemtestsScreenInASnapshot) {
  if (!std::filesystem::exists(kMemtest)) VXL_SKIP_UNLESS_CI(kMemtest + " is missing (scripts/setup.sh installs memtest86+)");
  vxltest::TempDir dir;
  std::string keys = "F9";
  for (int i = 0; i < 1500; ++i) keys += " >Insert";
  keys += " >Ctrl+C Enter 1 c Esc q";
  vxltest::RunOptions o;
  o.cwd = dir.path();
  const vxltest::RunResult r = vxltest::run({kKormalix, "--display=none", "--machine=qemu", "--keys=" + keys, kMemtest}, o);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream in(dir / "SNAP0000.TGA", std::ios::binary);
  ASSERT_TRUE(in) << "no snapshot" << r.err;
  const std::string tga((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An uncompressed true-colour TGA of 320 x 200 at 16 bits (x1r5g5b5).
  ASSERT_EQ(tga.size(), 18u + 320 * 200 * 2);
  EXPECT_EQ(tga[2], 2);
  EXPECT_EQ(static_cast<uint8_t>(tga[12]) | static_cast<uint8_t>(tga[13]) << 8, 320);
  EXPECT_EQ(static_cast<uint8_t>(tga[14]) | static_cast<uint8_t>(tga[15]) << 8, 200);
  EXPECT_EQ(tga[16], 16);
  size_t blue = 0;
  for (size_t i = 18; i + 1 < tga.size(); i += 2) {
    const unsigned px = static_cast<uint8_t>(tga[i]) | static_cast<uint8_t>(tga[i + 1]) << 8;
    const unsigned red = px >> 10 & 31, green = px >> 5 & 31, b = px & 31;
    if (b >= 8 && b > red + 4 && b > green + 4) ++blue;
  }
  EXPECT_GT(blue, size_t{320 * 200} * 6 / 10) << "blue pixels: " << blue;
}

// View 2 of a guest in a VGA text mode is its text, cell for cell, while the
// snapshot key there still saves the picture (the whole display at a third,
// centred, so with a black border) and view 0 after it is still the picture.
// memtest86+ draws its screen with colours of its own; the boot sector writes
// "OK" white on blue over SeaBIOS's text.
TEST(QemuMachine, ViewTwoOfATextScreenIsItsText) {
  if (!std::filesystem::exists(kMemtest)) VXL_SKIP_UNLESS_CI(kMemtest + " is missing (scripts/setup.sh installs memtest86+)");
  std::string memtest_run = "F9";
  for (int i = 0; i < 1500; ++i) memtest_run += " >Insert";  // the time to draw, as in MemtestsScreenInASnapshot
  struct Cells {
    int x, y;
    std::string text;
    uint8_t attr;
  };
  struct Pixel {
    int x, y;
    bool blue;
  };
  const struct {
    const char* name;
    std::vector<std::string> argv;  // after --machine=qemu
    std::string run;                // the keys that let it draw and stop it
    std::vector<Cells> cells;
    std::vector<Pixel> snapshot;  // of view 2
  } cases[] = {
      {"memtest86+",
       {kMemtest},
       memtest_run + " >Ctrl+C Enter",
       // (not its start-up prompt of row 18, which it takes away again
       // after a while: a long run under load outlasts it)
       {{6, 0, "Memtest86", 0x70}, {15, 0, "+", 0x74}, {0, 7, "CPU:", 0x17}},
       // Rows 120 and 190 come from the second bank: a bank register that
       // the text switch lost would repeat rows 17 and 87 of the first.
       {{10, 100, false}, {160, 120, true}, {160, 190, false}, {160, 40, true}}},
      {"a boot sector", {"--boot=disk", "--start=0x7C40", "boot_disk.img"}, "F9 >Insert >Insert >Ctrl+C Enter", {{0, 0, "OK", 0x1F}, {2, 0, "aBIOS", 0x07}}, {}},
  };
  for (const auto& c : cases) {
    vxltest::TempDir dir;
    std::filesystem::copy_file(kBootImages / "boot_disk.img", dir / "boot_disk.img");  // the guest may write to it
    std::vector<std::string> argv = {kKormalix, "--display=none", "--machine=qemu",
                                     "--keys=" + c.run + " 3 dump:" + (dir / "v2.txt").string() + " c Esc 1 png:" + (dir / "v0.png").string() +
                                         " c Esc q"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    vxltest::RunOptions o;
    o.cwd = dir.path();
    const vxltest::RunResult r = vxltest::run(argv, o);
    ASSERT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    ASSERT_TRUE(std::filesystem::exists(dir / "v2.txt")) << c.name << r.err;
    const vxltest::Screen s = vxltest::load_dump(dir / "v2.txt");
    EXPECT_EQ(s.rows(), 25u) << c.name;
    for (const Cells& cell : c.cells) {
      EXPECT_EQ(s.text(cell.x, cell.y, static_cast<int>(cell.text.size())), cell.text) << c.name << "\nrow " << cell.y << ": " << s.row(cell.y);
      for (int i = 0; i < static_cast<int>(cell.text.size()); ++i)
        EXPECT_EQ(s.attr(cell.x + i, cell.y), cell.attr) << c.name << ": cell " << cell.x + i << "," << cell.y;
    }
    // View 0 is the picture of the hi-colour mode (320 pixels a line), not
    // text (640).
    const vxltest::Picture v0 = vxltest::read_png(dir / "v0.png");
    EXPECT_FALSE(v0.empty()) << c.name;
    EXPECT_EQ(v0.width, 320u) << c.name;
    // A snapshot from each view: view 2's, then view 0's.
    for (const char* name : {"SNAP0000.TGA", "SNAP0001.TGA"}) {
      std::ifstream in(dir / name, std::ios::binary);
      const std::string tga((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(tga.size(), 18u + 320 * 200 * 2) << c.name << ": " << name;
    }
    std::ifstream in(dir / "SNAP0000.TGA", std::ios::binary);
    const std::string tga((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const Pixel& p : c.snapshot) {
      const size_t at = 18 + (static_cast<size_t>(p.y) * 320 + static_cast<size_t>(p.x)) * 2;
      ASSERT_LT(at + 1, tga.size()) << c.name;
      const unsigned px = static_cast<uint8_t>(tga[at]) | static_cast<uint8_t>(tga[at + 1]) << 8;
      const unsigned red = px >> 10 & 31, green = px >> 5 & 31, b = px & 31;
      EXPECT_EQ(b >= 8 && b > red + 4 && b > green + 4, p.blue) << c.name << ": snapshot pixel " << p.x << "," << p.y << " " << std::hex << px;
    }
  }
}

// A boot sector (boot_sector.S) booted by the BIOS from a disk and from a
// floppy: the first screen is --start, its 32-bit code at 7C40h; a run
// there writes "OK" to the text screen and loops.
TEST(QemuMachine, BootImages) {
  const struct {
    const char* device;
    const char* image;
  } devices[] = {{"disk", "boot_disk.img"}, {"floppy", "boot_floppy.img"}};
  for (const auto& d : devices) {
    const auto args = [&](const vxltest::TempDir& dir) {
      const auto image = dir / d.image;  // the guest may write to it
      std::filesystem::copy_file(kBootImages / d.image, image);
      return std::vector<std::string>{std::string("--boot=") + d.device, "--start=0x7C40", image.string()};
    };
    expect_rows(std::string(d.device) + ": ", args,
                {
                    {"the first screen: --start", "", 1, "00007C40:66B81000            mov ax,0010"},
                    {"F7 twice", "F7 F7", 1, "00007C46:8EC0"},
                    {"F9 and Ctrl+C in the loop", "F9 >Insert >Insert >Ctrl+C", 49, ".KMX: [KB] keyboard break fault"},
                });
  }
}

TEST(QemuMachine, BootOptionsThatCannotBeUsed) {
  vxltest::TempDir dir;
  const auto small = dir.write("small.img", "not a sector");
  const std::string disk = (kBootImages / "boot_disk.img").string();
  const struct {
    std::vector<std::string> argv;
    std::string message;
  } cases[] = {
      {{"--machine=qemu", "--boot=disk", disk}, "--boot needs --start=0xADDRESS"},
      {{"--machine=qemu", "--boot=disk", "--start=main", disk}, "not 'main' (a booted image has no symbols)"},
      {{"--machine=qemu", "--boot=cdrom", "--start=0x7C40", disk}, "--boot needs disk or floppy, not 'cdrom'"},
      {{"--machine=pc", "--boot=disk", "--start=0x7C40", disk}, "--boot is for --machine=qemu"},
      {{"--machine=qemu", "--boot=floppy", "--start=0x7C40", small.string()}, "at least one 512-byte sector"},
      {{"--machine=qemu", "--boot=disk", "--start=0x7C40", (dir / "missing").string()}, "cannot open it"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kKormalix, "--display=none"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const vxltest::RunResult r = vxltest::run(argv);
    EXPECT_EQ(r.status, 2) << c.message << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

// QEMU and its private folder end with the session.
TEST(QemuMachine, NothingIsLeftRunning) {
  vxltest::TempDir dir;
  vxltest::RunOptions o;
  o.env = {{"TMPDIR", dir.path().string()}};
  const vxltest::RunResult r = vxltest::run({kKormalix, "--display=none", "--machine=qemu", "--keys=F9 >Space >Space >Ctrl+C", kKernel}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(cmdline.find(dir.path().string()), std::string::npos) << e.path();
  }
}

TEST(QemuMachine, WhatCannotStartIsToldBeforeTheScreen) {
  vxltest::TempDir dir;
  const auto text = dir.write("text", "not a kernel\n");
  const struct {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{text.string()}, {}, "neither a Multiboot kernel nor a Linux boot-protocol image"},
      {{(dir / "missing").string()}, {}, "cannot open it"},
      {{kMemtest}, {{"PATH", dir.path().string()}}, "Debian's package qemu-system-x86"},
      {{kMemtest, "--", "-no-such-option"}, {}, "qemu-system-i386"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kKormalix, "--display=none", "--machine=qemu"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    vxltest::RunOptions o;
    o.env = c.env;
    const vxltest::RunResult r = vxltest::run(argv, o);
    EXPECT_EQ(r.status, 2) << c.message << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

}  // namespace
