// Kernel debugging on the qemu machine, with the test kernels of
// examples/kernels under the real qemu-system-i386 and the real debugger:
// a triple fault told as its chain of exceptions, a page fault caught
// before the kernel's handler, HLT with interrupts off, the system tables'
// page, the magic breakpoint and the debug port; and, through the
// backend's interface, physical reads under paging.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "break_after.h"
#include "support.h"

#include "kormalix/backend.h"
#include "kormalix/backends/qemu/qemu_backend.h"
#include "kormalix/backends/remote/stub.h"
#include "kormalix/kernel/memory_reader.h"
#include "machine/block.h"

namespace {

using kmx::kernel::hex;

const std::string kKormalix = KORMALIX_PATH;
std::string kernel(const std::string& name) { return std::string(KERNELS_DIR) + "/" + name + ".elf"; }
std::string at(const std::string& name, const std::string& sym) { return hex(vxltest::symbol(kernel(name), sym), 8); }

// A session of the debugger on a kernel. The keys' captures (dump:@NAME,
// panel:@NAME) write file NAME in the case's folder; each expectation is
// a text that a capture must hold somewhere (or, with `absent`, nowhere).
struct Expect {
  std::string capture;
  std::string text;
  bool absent = false;
};
struct SessionCase {
  const char* name;
  std::string kernel;  // a test kernel's name, or a path
  std::vector<std::string> options;  // before the kernel
  std::string keys;                  // with @ for the case's folder
  std::vector<Expect> expect;
};

void run_sessions(const std::vector<SessionCase>& cases) {
  for (const SessionCase& c : cases) {
    vxltest::TempDir dir;
    std::string keys = c.keys;
    for (size_t p = keys.find('@'); p != std::string::npos; p = keys.find('@', p)) keys.replace(p, 1, dir.path().string() + "/");
    std::vector<std::string> argv = {kKormalix, "--display=none", "--machine=qemu", "--panel=right", "--keys=" + keys};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(c.kernel.find('/') == std::string::npos ? kernel(c.kernel) : c.kernel);
    const vxltest::RunResult r = vxltest::run(argv);
    ASSERT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    for (const Expect& e : c.expect) {
      const std::string text = vxltest::read_or_empty(dir / e.capture);
      EXPECT_EQ(text.find(e.text) == std::string::npos, e.absent)
          << c.name << ": " << e.capture << (e.absent ? " holds " : " lacks ") << "'" << e.text << "'\n" << text.substr(0, 4000) << r.err;
    }
  }
}

class QemuKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kmx::remote::find_program("qemu-system-i386").empty())
      VXL_SKIP_UNLESS_CI("qemu-system-i386 is not installed (Debian's package qemu-system-x86)");
  }
};

// int3 into an empty IDT: QEMU pauses on the triple fault, and the stop is
// a double fault's with the chain in words; a step after it stays there
// (QEMU would wait for ever), the guest's last text screen stays in view 2
// and the machine's page (view 1) explains each vector's gate.
TEST_F(QemuKernel, ATripleFaultIsToldAsItsChain) {
  const std::string chain = "#BP at " + at("triple_fault", "breakpoint") + "h -> #GP, error 001Ah (IDT vector 03h) -> #DF -> triple fault";
  run_sessions({
      {"triple fault",
       "triple_fault",
       {},
       "F9 dump:@run panel:@panel Enter F7 dump:@step panel:@panel2 Enter 3 dump:@screen Esc 2 dump:@page Esc q",
       {{"run", ".KMX: [08] double fault abort"},
        {"run", "terminated normally", true},
        {"panel", chain},
        {"step", ".KMX: [08] double fault abort"},
        {"panel2", chain},
        {"screen", "Booting from ROM"},
        {"page", "Stop: " + chain.substr(0, 40)},
        {"page", "0D #GP  beyond the IDT's limit 0000h"},
        {"page", "IDTR 00000000:0000"}}},
  });
}

// --catch=exceptions: the store to page 0 stops at itself with CR2 and the
// error code, before the handler; the next run delivers the fault to the
// kernel's handler, which tells on the debug port the EIP the processor
// pushed: the same instruction, so the delivery was undone exactly.
// Without the option the kernel's handler runs unseen.
TEST_F(QemuKernel, APageFaultIsCaughtBeforeItsHandler) {
  const std::string touch = at("page_fault", "touch");
  const std::string words = "#PF at " + touch + "h, CR2 00000000, error 0002h (not present, write, supervisor)";
  run_sessions({
      {"caught",
       "page_fault",
       {"--catch=exceptions"},
       "F9 dump:@caught panel:@panel Enter F9 Enter 2 dump:@page Esc q",
       {{"caught", ".KMX: [0E] page fault"},
        {"caught", touch + ":C705"},  // the code window at the store
        {"panel", words},
        {"page", "page fault CR2 00000000 error 00000002 EIP " + touch}}},
      {"not caught", "page_fault", {}, "F9 panel:@panel q", {{"panel", "HLT with interrupts off"}, {"panel", "#PF", true}}},
  });
}

// cli; hlt: a step of the HLT and a run both stop with the words, rather
// than waiting for an interrupt that cannot come.
TEST_F(QemuKernel, HltWithInterruptsOffStops) {
  const std::string words = "HLT with interrupts off, at EIP " + at("halt", "halted");
  run_sessions({
      {"F7", "halt", {}, "F7 F7 panel:@panel q", {{"panel", words}}},
      {"F9", "halt", {}, "F9 panel:@panel Enter F9 panel:@again q", {{"panel", words}, {"again", words}}},
  });
}

// The machine's page of a kernel with its own GDT, IDT, TSS and paging:
// the registers, the tables decoded, the page walk, the debug port's
// "ready", and the TSS limit of 40h flagged.
TEST_F(QemuKernel, TheTablesPageFlagsTheShortTss) {
  run_sessions({
      {"tables",
       "tables",
       {},
       "F9 Enter 2 dump:@page Esc q",
       {{"page", "TSS 0018h: limit 0040h is under 67h"},
        {"page", "TR 0018"},
        {"page", "0018  " + at("tables", "tss") + "  00000040  TSS32 busy"},
        {"page", "0E #PF  0008:" + at("tables", "exception") + "  interrupt gate 32"},
        {"page", "32-bit paging"},
        {"page", "  ready"}}},
  });
}

// xchg bx,bx stops after itself; the next run says "hello" on the debug
// port, which the machine's page shows. --magic-break=off runs through it.
TEST_F(QemuKernel, TheMagicBreakpointStopsAndTheDebugPortIsShown) {
  const std::string after = hex(vxltest::symbol(kernel("magic_break"), "magic") + 3, 8);
  run_sessions({
      {"on",
       "magic_break",
       {},
       "F9 dump:@magic panel:@panel Enter F9 Enter 2 dump:@page Esc q",
       {{"magic", ".KMX: [03] breakpoint trap"},
        {"panel", "eip " + after},  // after the instruction, as Bochs stops
        {"panel", "magic breakpoint: xchg bx,bx at " + at("magic_break", "magic") + "h"},
        {"page", "Debug port (E9h):"},
        {"page", "\n  hello  "}}},
      {"off", "magic_break", {"--magic-break=off"}, "F9 panel:@panel q", {{"panel", "HLT with interrupts off"}, {"panel", "magic breakpoint", true}}},
  });
}

// A screen scrolled by the CRT controller's start address, as Linux's
// console scrolls: view 2's first row is the row the card shows first.
TEST_F(QemuKernel, TheTextViewFollowsTheStartAddress) {
  run_sessions({
      {"scrolled",
       std::string(BOOT_IMAGES) + "/crtc_start.elf",
       {},
       "F9 Enter 3 dump:@screen Esc q",
       {{"screen", "SCROLLED"}, {"screen", "TOP", true}}},
  });
}

// Through the backend: a machine shut down by a triple fault is reset by
// restart() and runs into the same fault again, its chain told afresh
// (the log of the first is not read again).
TEST_F(QemuKernel, ARestartAfterATripleFault) {
  kmx::BackendOptions o;
  o.target = kernel("triple_fault");
  const std::unique_ptr<kmx::Backend> b = kmx::qemu::make_qemu_backend(o);
  const uint32_t entry = b->registers().eip;
  const std::string chain = "#BP at " + at("triple_fault", "breakpoint") + "h -> #GP, error 001Ah (IDT vector 03h) -> #DF -> triple fault";
  vxltest::BreakAfter never(60'000);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(b->run(never), 8u) << round;
    EXPECT_EQ(b->stop_facts().words, chain) << round;
    EXPECT_EQ(b->end_description(), "") << round;
    if (round == 0) {
      ASSERT_EQ(b->restart(), "");
      EXPECT_EQ(b->registers().eip, entry);
      EXPECT_EQ(b->stop_facts().words, "");
    }
  }
}

// Through the backend: under paging that maps the screen at C00B8000h too,
// the data window read physically finds the screen's cells at B8000h and
// nothing at C00B8000h (beyond the RAM), while the code and stack windows
// stay linear; back to linear, C00B8000h is the screen again. The tables,
// the page walk and the debug port's text through their calls.
TEST_F(QemuKernel, PhysicalReadsOfTheDataWindow) {
  kmx::BackendOptions o;
  o.target = kernel("high_screen");
  const std::unique_ptr<kmx::Backend> b = kmx::qemu::make_qemu_backend(o);
  vxltest::BreakAfter never(60'000);
  ASSERT_EQ(b->run(never), kmx::kStopBreak);  // HLT with interrupts off
  const std::string paged = "P\x1F" "A\x1F" "G\x1F" "E\x1F" "D\x1F";
  const auto window = [&](kmx::Backend::MemoryWindow::Which which, uint32_t address) {
    std::string bytes(10, '\0');
    const kmx::Backend::MemoryWindow w{which, address, std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size())};
    b->read_windows(std::span(&w, 1));
    return bytes;
  };
  using Which = kmx::Backend::MemoryWindow::Which;
  ASSERT_EQ(b->set_physical_memory(true), "");
  EXPECT_EQ(window(Which::Data, 0xB8000), paged);
  EXPECT_NE(window(Which::Data, 0xC00B8000), paged);  // no RAM there: QEMU reads zeros
  EXPECT_EQ(window(Which::Code, 0xC00B8000), paged);
  ASSERT_EQ(b->set_physical_memory(false), "");
  EXPECT_EQ(window(Which::Data, 0xC00B8000), paged);
  EXPECT_EQ(b->debug_port_text(), "done\n");
  const std::vector<std::string> walk = b->page_walk(0xC00B8000);
  ASSERT_FALSE(walk.empty());
  EXPECT_EQ(walk.back(), "-> physical 000B8000 (4 KiB page, RW supervisor)");
  const std::vector<std::string> tables = b->system_tables();
  EXPECT_TRUE(std::any_of(tables.begin(), tables.end(), [](const std::string& l) { return l.starts_with("GDTR "); }));
}

}  // namespace
