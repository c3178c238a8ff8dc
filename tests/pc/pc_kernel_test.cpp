// Kernel debugging on the emulated PC: the test kernels (Multiboot ELF
// files linked at 1 MiB, which the machine loads as any ELF image) and
// hand-assembled images, driven through the backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kormalix/backends/pc/kernel.h"
#include "kormalix/machine_memory.h"
#include "machine/block.h"
#include "pc_fixture.h"

namespace {

using namespace pctest;
using kmx::kStopBreak;
using kmx::kVectorBreakpoint;

const std::string kKernels = PC_KERNELS;

std::unique_ptr<kmx::PcBackend> boot(const std::string& kernel, bool magic_break = true) {
  kmx::BackendOptions o;
  o.target = kKernels + "/" + kernel + ".elf";
  o.magic_break = magic_break;
  return std::make_unique<kmx::PcBackend>(o);
}

bool has_line(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// ---------------------------------------------------------------------------
// The rules

TEST(PcKernelRules, MagicBreaksAreFoundOnlyAtInstructionBoundaries) {
  struct Case {
    const char* name;
    Bytes code;
    std::vector<uint32_t> at;  // offsets
  } const cases[] = {
      {"alone", {0x87, 0xDB}, {0}},
      {"operand_size", {0x66, 0x87, 0xDB}, {0}},
      {"after_others", {0x90, 0x31, 0xC0, 0x66, 0x87, 0xDB, 0x87, 0xDB}, {3, 6}},
      {"inside_an_immediate", {0xB8, 0x87, 0xDB, 0x87, 0xDB, 0x90}, {}},           // mov eax,0DB87DB87h; nop
      {"inside_a_displacement", {0x8B, 0x80, 0x66, 0x87, 0xDB, 0x00}, {}},         // mov eax,[eax+0DB8766h]
      {"other_register", {0x87, 0xD9, 0x86, 0xDB}, {}},                            // xchg ebx,ecx; xchg bl,bl
      {"another_prefix", {0xF0, 0x87, 0xDB, 0x66, 0x66, 0x87, 0xDB}, {}},          // lock; two 66h
      {"cut_off", {0x90, 0x87}, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> want;
    for (const uint32_t a : c.at) want.push_back(0x1000 + a);
    EXPECT_EQ(kmx::pc::magic_breaks_in(c.code, 0x1000), want) << c.name;
  }
}

TEST(PcKernelRules, PageFaultErrorCodes) {
  struct Case {
    bool present, write, user, fetch;
    uint32_t code;
  } const cases[] = {
      {false, false, false, false, 0x00}, {false, true, false, false, 0x02}, {true, true, false, false, 0x03},
      {false, false, true, false, 0x04},  {true, true, true, false, 0x07},   {false, false, false, true, 0x10},
      {true, true, false, true, 0x11},  // a fetch is no write
  };
  for (const Case& c : cases)
    EXPECT_EQ(kmx::pc::page_fault_error(c.present, c.write, c.user, c.fetch), c.code) << c.present << c.write << c.user << c.fetch;
}

TEST(PcKernelRules, LastLinesOfTheDebugPort) {
  struct Case {
    std::string text;
    size_t n, width;
    std::vector<std::string> lines;
  } const cases[] = {
      {"", 3, 80, {}},
      {"hello\n", 3, 80, {"hello"}},
      {"a\nb\nc\nd", 3, 80, {"b", "c", "d"}},
      {"a\n\nb\n", 5, 80, {"a", "", "b"}},
      {"long line\x01\tx\n", 3, 12, {"long line..x"}},
      {"abcdef\n", 1, 3, {"abc"}},
  };
  for (const Case& c : cases) EXPECT_EQ(kmx::pc::last_lines(c.text, c.n, c.width), c.lines) << c.text;
}

TEST(PcKernelRules, TheDebugPortKeepsItsLastBytes) {
  kmx::pc::DebugPort port;
  const size_t total = 3 * kmx::pc::DebugPort::kKept + 17;
  for (size_t i = 0; i < total; ++i) port.put(static_cast<uint8_t>('a' + i % 26));
  const std::string t = port.text();
  ASSERT_EQ(t.size(), kmx::pc::DebugPort::kKept);
  for (size_t i = 0; i < t.size(); i += 997) EXPECT_EQ(t[i], static_cast<char>('a' + (total - t.size() + i) % 26)) << i;
}

// ---------------------------------------------------------------------------
// The kernels

TEST(PcKernel, APageFaultStopsWithCr2AndTheErrorCode) {
  auto b = boot("page_fault");
  Script rc;
  ASSERT_EQ(b->run(rc), 14u);
  EXPECT_EQ(b->registers().eip, b->resolve("touch"));
  char at[120];
  std::snprintf(at, sizeof at, "#PF at 0008:%08X referencing 00000000, error 0002h (not present, write, supervisor)", b->resolve("touch"));
  EXPECT_EQ(b->stop_facts().words, at);
  // The kernel's own tables and paging are what the machine shows.
  const std::vector<std::string> t = b->system_tables();
  EXPECT_TRUE(has_line(t, "#PF")) << joined(t);
  EXPECT_TRUE(has_line(b->page_walk(0), "PTE")) << joined(b->page_walk(0));
  EXPECT_TRUE(b->catch_exceptions({14}).empty());
  EXPECT_TRUE(b->catch_exceptions({}).empty());
  EXPECT_NE(b->catch_exceptions({32}), "");
  EXPECT_NE(b->catch_exceptions({-1}), "");
}

TEST(PcKernel, TablesWithAShortTssAreShownAndFlagged) {
  auto b = boot("tables");
  Script rc;
  EXPECT_EQ(b->run_to(b->resolve("ready"), rc), kmx::kStopOrdinary);
  EXPECT_EQ(b->debug_port_text(), "ready\n");
  const std::vector<std::string> t = b->system_tables();
  const std::string all = joined(t);
  EXPECT_TRUE(has_line(t, "TSS 0018h: limit 0040h is under 67h")) << all;
  EXPECT_TRUE(has_line(t, "TSS32 busy")) << all;
  EXPECT_TRUE(has_line(t, "code 32")) << all;
  EXPECT_TRUE(has_line(t, "interrupt gate 32")) << all;
  // A step and another run keep the task register the kernel loaded.
  EXPECT_EQ(b->trace(rc), kmx::kStopOrdinary);
  EXPECT_TRUE(has_line(b->system_tables(), "TSS 0018h: limit 0040h")) << joined(b->system_tables());
}

TEST(PcKernel, TheMagicBreakpointStopsAndCanBeSwitchedOff) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    auto b = boot("magic_break", on);
    Script rc;
    if (on) {
      ASSERT_EQ(b->run(rc), kVectorBreakpoint);
      EXPECT_EQ(b->registers().eip, b->resolve("magic"));
      EXPECT_EQ(b->stop_facts().words, "magic breakpoint (xchg bx,bx) at " + [&] {
        char h[12];
        std::snprintf(h, sizeof h, "%08X", b->resolve("magic"));
        return std::string(h);
      }());
      EXPECT_EQ(b->debug_port_text(), "");
    }
    // Going on runs it and halts with interrupts off.
    EXPECT_EQ(b->run(rc), kStopBreak);
    EXPECT_EQ(b->debug_port_text(), "hello\n");
  }
}

TEST(PcKernel, TheMagicBreakpointStopsEachTimeAndNowhereElse) {
  Images images;
  // mov eax,0DB87DB87h (its immediate holds 87 DB twice); mov ecx,3;
  // loop: inc edx; xchg bx,bx; dec ecx; jnz loop; then 66 87 DB; jmp $
  const Bytes loop = {0x42, 0x87, 0xDB, 0x49, 0x75, 0xFA};
  const Bytes code = cat({mov_eax(0xDB87DB87), mov_ecx(3), loop, {0x66, 0x87, 0xDB}, kHang});
  kmx::BackendOptions o;
  o.target = images.write("t.bin", code);
  auto b = std::make_unique<kmx::PcBackend>(o);
  Script rc;
  for (uint32_t round = 1; round <= 3; ++round) {
    ASSERT_EQ(b->run(rc), kVectorBreakpoint) << round;
    EXPECT_EQ(b->registers().eip, kBase + 11) << round;
    EXPECT_EQ(b->registers().edx, round);
  }
  ASSERT_EQ(b->run(rc), kVectorBreakpoint);
  EXPECT_EQ(b->registers().eip, kBase + 16);
  EXPECT_EQ(b->registers().ecx, 0u);
  // A go-to past it stops at the go-to's address.
  EXPECT_EQ(b->run_to(kBase + 19, rc), kmx::kStopOrdinary);
}

TEST(PcKernel, DebugPortTextIsShownInTheTextViews) {
  auto b = boot("magic_break", false);
  Script rc;
  EXPECT_EQ(b->run(rc), kStopBreak);
  kmx::MachineMemory m;
  const auto row = [&](unsigned y) {
    std::string s;
    for (unsigned x = 0; x < kmx::kTextCols; ++x) s += static_cast<char>(m.text_char(x, y));
    return s.substr(0, s.find_last_not_of(' ') + 1);
  };
  b->show(2, m);
  EXPECT_EQ(row(0), "hello");
  b->show(1, m);
  std::string page;
  for (unsigned y = 0; y < 25; ++y) page += row(y) + "\n";
  EXPECT_NE(page.find("Debug port (E9h):\n  hello\n"), std::string::npos) << page;
  EXPECT_NE(page.find("GDTR"), std::string::npos) << page;
}

TEST(PcKernel, PhysicalMemoryUnderPaging) {
  auto b = boot("high_screen");
  Script rc;
  EXPECT_EQ(b->run(rc), kStopBreak);
  EXPECT_EQ(b->debug_port_text(), "done\n");
  const Bytes want = {'P', 0x1F, 'A', 0x1F, 'G', 0x1F, 'E', 0x1F, 'D', 0x1F};
  // Linear C00B8000h through the kernel's own tables.
  Bytes linear(want.size());
  b->read_memory(0xC00B8000, linear);
  EXPECT_EQ(linear, want);
  // The data window on physical memory: B8000h itself, and nothing at C00B8000h.
  Bytes data(want.size()), code(want.size());
  ASSERT_EQ(b->set_physical_memory(true), "");
  const kmx::Backend::MemoryWindow on[] = {{kmx::Backend::MemoryWindow::Which::Data, 0xB8000, data},
                                           {kmx::Backend::MemoryWindow::Which::Code, 0xC00B8000, code}};
  b->read_windows(on);
  EXPECT_EQ(data, want);
  EXPECT_EQ(code, want);  // the code window stays linear
  const kmx::Backend::MemoryWindow high[] = {{kmx::Backend::MemoryWindow::Which::Data, 0xC00B8000, data}};
  b->read_windows(high);
  EXPECT_EQ(data, Bytes(want.size(), 0xFF));
  ASSERT_EQ(b->set_physical_memory(false), "");
  b->read_windows(high);
  EXPECT_EQ(data, want);
  const std::vector<std::string> walk = b->page_walk(0xC00B8000);
  EXPECT_TRUE(has_line(walk, "000B8000")) << joined(walk);
  // The text view shows the kernel's screen.
  kmx::MachineMemory m;
  b->show(0, m);
  std::string row;
  for (unsigned x = 0; x < 5; ++x) row += static_cast<char>(m.text_char(x, 0));
  EXPECT_EQ(row, "PAGED");
  EXPECT_EQ(m.text_attr(0, 0), 0x1F);
}

}  // namespace
