// memtest86+ (Debian's, a Linux boot-protocol image) under the real
// qemu-system-i386 and the real debugger.
#include <png.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

const std::string kKormalix = KORMALIX_PATH;
const std::string kMemtest = "/boot/memtest86+ia32.bin";
const std::string kKernel = KERNEL_PATH;
const std::filesystem::path kBootImages = BOOT_IMAGES;

TEST(QemuMachine, TheExampleKernel) {
  const struct {
    const char* name;
    std::string keys;
    int row;
    std::string text;
  } cases[] = {
      {"the first screen: the Multiboot entry, with the loader's magic in EAX", "", 1, "eax 2BADB002"},
      {"F7: the stack is set", "F7", 1, ":53                  push ebx"},
      {"F9 and Ctrl+C while it draws", "F9 >Right >Right >Ctrl+C", 49, ".KMX: [KB] keyboard break fault"},
      // Q makes it triple-fault: QEMU (-no-reboot) ends, and so does the target.
      {"QEMU ending during the session", "F9 >q Enter F7", 49, ".KMX: program terminated normally"},
  };
  for (const auto& c : cases) {
    vxltest::TempDir dir;
    const auto dump = dir / "d.txt";
    const vxltest::RunResult r =
        vxltest::run({kKormalix, "--display=none", "--machine=qemu", "--keys=" + c.keys + " dump:" + dump.string(), kKernel});
    ASSERT_FALSE(r.timed_out) << c.name;
    ASSERT_TRUE(std::filesystem::exists(dump)) << c.name << r.err;
    const vxltest::Screen s = vxltest::load_dump(dump);
    EXPECT_NE(s.row(c.row).find(c.text), std::string::npos) << c.name << "\nrow " << c.row << ": " << s.row(c.row);
    EXPECT_EQ(r.status, 0) << c.name << r.err;
  }
}

struct Rgb {
  int r, g, b;
};
std::vector<Rgb> read_png(const std::filesystem::path& p, unsigned& w) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, p.c_str())) return {};
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> buf(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr)) return {};
  w = img.width;
  std::vector<Rgb> px(size_t{img.width} * img.height);
  for (size_t i = 0; i < px.size(); ++i) px[i] = {buf[3 * i], buf[3 * i + 1], buf[3 * i + 2]};
  return px;
}

// The kernel's mode 13h picture through QMP's screendump: blue bars and a
// red square of 20 x 20 at (150, 90); view 1 is the centre at twice the size.
// The spaces (which it ignores) give it the time to draw before the break.
TEST(QemuMachine, TheViewsShowTheGuestsDisplay) {
  vxltest::TempDir dir;
  const vxltest::RunResult r = vxltest::run({kKormalix, "--display=none", "--machine=qemu",
                                             "--keys=F9 >Space >Space >Space >Space >Ctrl+C Enter 1 png:" + (dir / "v0.png").string() +
                                                 " Esc 2 png:" + (dir / "v1.png").string() + " Esc q",
                                             kKernel});
  ASSERT_EQ(r.status, 0) << r.err;
  const struct {
    const char* file;
    int x, y;
    bool red;
  } cases[] = {{"v0.png", 155, 100, true}, {"v0.png", 142, 100, false}, {"v0.png", 10, 10, false},
               {"v1.png", 142, 100, true}, {"v1.png", 125, 100, false}};
  for (const auto& c : cases) {
    unsigned w = 0;
    const std::vector<Rgb> px = read_png(dir / c.file, w);
    ASSERT_FALSE(px.empty()) << c.file;
    const Rgb p = px.at(static_cast<size_t>(c.y) * w + static_cast<size_t>(c.x));
    if (c.red) {
      EXPECT_TRUE(p.r > 200 && p.g < 50 && p.b < 50) << c.file << " " << c.x << "," << c.y << ": " << p.r << " " << p.g << " " << p.b;
    } else {
      EXPECT_TRUE(p.r < 50 && p.b >= p.r) << c.file << " " << c.x << "," << c.y << ": " << p.r << " " << p.g << " " << p.b;
    }
  }
}

TEST(QemuMachine, MemtestFromItsEntry) {
  if (!std::filesystem::exists(kMemtest)) GTEST_SKIP() << kMemtest << " is missing (scripts/setup.sh installs memtest86+)";
  const struct {
    const char* name;
    std::string keys;
    int row;
    std::string text;
  } cases[] = {
      {"the first screen: the 32-bit entry, code32_start", "", 1, "00100000:FC                  cld"},
      {"F7 twice", "F7 F7", 1, "00100002:8B9E14020000"},
      {"F8 to the next instruction", "F7 F7 F8", 1, "00100008:"},
      {"F6 to the next instruction", "F6", 1, "00100001:FA"},
      {"F9 and Ctrl+C", "F9 >Ctrl+C", 49, ".KMX: [KB] keyboard break fault"},
  };
  for (const auto& c : cases) {
    vxltest::TempDir dir;
    const auto dump = dir / "d.txt";
    const vxltest::RunResult r =
        vxltest::run({kKormalix, "--display=none", "--machine=qemu", "--keys=" + c.keys + " dump:" + dump.string(), kMemtest});
    ASSERT_FALSE(r.timed_out) << c.name;
    ASSERT_TRUE(std::filesystem::exists(dump)) << c.name << r.err;
    const vxltest::Screen s = vxltest::load_dump(dump);
    EXPECT_NE(s.row(c.row).find(c.text), std::string::npos) << c.name << "\nrow " << c.row << ": " << s.row(c.row);
    EXPECT_EQ(r.status, 0) << c.name << r.err;
  }
}

// memtest86+ draws its blue screen once it runs; the snapshot key in view 0
// saves that picture. The run keys (Insert, which memtest ignores) give it
// the time to draw: each is a round trip to QEMU's monitor, and 1500 of
// them are over a second here, where memtest needs under one.
TEST(QemuMachine, MemtestsScreenInASnapshot) {
  if (!std::filesystem::exists(kMemtest)) GTEST_SKIP() << kMemtest << " is missing (scripts/setup.sh installs memtest86+)";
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

// A boot sector (boot_sector.S) booted by the BIOS from a disk and from a
// floppy: the first screen is --start, its 32-bit code at 7C40h; a run
// there writes "OK" to the text screen and loops.
TEST(QemuMachine, BootImages) {
  const struct {
    const char* device;
    const char* image;
  } devices[] = {{"disk", "boot_disk.img"}, {"floppy", "boot_floppy.img"}};
  const struct {
    const char* name;
    std::string keys;
    int row;
    std::string text;
  } cases[] = {
      {"the first screen: --start", "", 1, "00007C40:66B81000            mov ax,0010"},
      {"F7 twice", "F7 F7", 1, "00007C46:8EC0"},
      {"F9 and Ctrl+C in the loop", "F9 >Insert >Insert >Ctrl+C", 49, ".KMX: [KB] keyboard break fault"},
  };
  for (const auto& d : devices)
    for (const auto& c : cases) {
      vxltest::TempDir dir;
      const auto image = dir / d.image;  // the guest may write to it
      std::filesystem::copy_file(kBootImages / d.image, image);
      const auto dump = dir / "d.txt";
      const vxltest::RunResult r = vxltest::run({kKormalix, "--display=none", "--machine=qemu", std::string("--boot=") + d.device,
                                                 "--start=0x7C40", "--keys=" + c.keys + " dump:" + dump.string(), image.string()});
      ASSERT_FALSE(r.timed_out) << d.device << ": " << c.name;
      ASSERT_TRUE(std::filesystem::exists(dump)) << d.device << ": " << c.name << r.err;
      const vxltest::Screen s = vxltest::load_dump(dump);
      EXPECT_NE(s.row(c.row).find(c.text), std::string::npos) << d.device << ": " << c.name << "\nrow " << c.row << ": " << s.row(c.row);
      EXPECT_EQ(r.status, 0) << d.device << ": " << c.name << r.err;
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
