// The kernel commands of the host's command line, with the real host and
// debugger headless: on the qemu machine with the test kernels of
// examples/kernels (their answers read from the panel's capture, the data
// pane from the debugger's screen), and the machines that have none of it.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kormalix/backends/remote/stub.h"
#include "support.h"

namespace {

const std::string kKormalix = KORMALIX_PATH;
std::string kernel(const std::string& name) { return std::string(KERNELS_DIR) + "/" + name + ".elf"; }
std::string at(const std::string& name, const std::string& sym) { return vxltest::hex(vxltest::symbol(kernel(name), sym)); }

// A session: the keys with @ for the case's folder, and the texts that
// its captures there (panel:@NAME, dump:@NAME: the debugger's rows) hold,
// and those they must not, as {NAME, TEXT}.
using Texts = std::vector<std::pair<std::string, std::string>>;
struct SessionCase {
  const char* name;
  std::vector<std::string> target;  // --machine=... and the target
  std::string keys;
  Texts holds;
  Texts lacks = {};
};

std::string capture_text(const std::filesystem::path& file) {
  if (!file.filename().string().starts_with("dump")) return vxltest::read_or_empty(file);
  const vxltest::Screen s = vxltest::load_dump(file);
  std::string text;
  for (size_t y = 0; y < s.rows(); ++y) text += s.row(static_cast<int>(y)) + "\n";
  return text;
}

void run_sessions(const std::vector<SessionCase>& cases) {
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.name);
    vxltest::TempDir dir;
    std::string keys = c.keys;
    for (size_t p = keys.find('@'); p != std::string::npos; p = keys.find('@', p)) keys.replace(p, 1, dir.path().string() + "/");
    std::vector<std::string> argv = {kKormalix, "--display=none", "--panel=right", "--keys=" + keys};
    argv.insert(argv.end(), c.target.begin(), c.target.end());
    const vxltest::RunResult r = vxltest::run(argv);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const bool wanted : {true, false})
      for (const auto& [capture, want] : wanted ? c.holds : c.lacks) {
        const std::string text = capture_text(dir / capture);
        EXPECT_EQ(text.find(want) != std::string::npos, wanted)
            << capture << (wanted ? " lacks " : " holds ") << "'" << want << "'\n" << text.substr(0, 5000) << r.err;
      }
  }
}

std::vector<std::string> qemu(const std::string& name) { return {"--machine=qemu", kernel(name)}; }

class KernelCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kmx::remote::find_program("qemu-system-i386").empty())
      VXL_SKIP_UNLESS_CI("qemu-system-i386 is not installed (Debian's package qemu-system-x86)");
  }
};

// Bochs' info words and page on kernels that set up their tables and
// paging: the short TSS limit flagged under `info gdt`, the TSS under
// `info tss`, C00B8000h walked to B8000h, the debug port's "done".
TEST_F(KernelCommands, TablesPagesAndTheDebugPort) {
  run_sessions({
      {"tables",
       qemu("tables"),
       // A long answer is a page: Esc puts it away before the capture.
       "F9 Enter :info\\ gdt Esc panel:@gdt :info\\ tss Esc panel:@tss :info\\ idt Esc panel:@idt q",
       {{"gdt", "0018  " + at("tables", "tss") + "  00000040  TSS32 busy"},
        {"gdt", "TSS 0018h: limit 0040h is under 67h"},
        {"tss", "I/O map base 0000"},
        {"tss", "TSS 0018h: limit 0040h is under 67h"},
        {"idt", "TSS 0018h: limit 0040h is under 67h"}}},
      {"page and debug port",
       qemu("high_screen"),
       "F9 Enter :page\\ 0xC00B8000 panel:@page :info\\ debugport panel:@port q",
       {{"page", "-> physical 000B8000 (4 KiB page, RW supervisor)"},
        {"port", " Debug port  E9h\ndone\n"},  // the panel's own section
        {"port", "-> physical 000B8000 (4 KiB page, RW supervisor)\ndone\n"}}},
  });
}

// catch exception: the page fault caught at its store with CR2 and the
// error code when its vector is asked for, not when another one is.
TEST_F(KernelCommands, CatchExceptionStopsAtTheFault) {
  const std::string words = "#PF at " + at("page_fault", "touch") + "h, CR2 00000000, error 0002h (not present, write, supervisor)";
  run_sessions({
      {"by number", qemu("page_fault"), ":catch\\ exception\\ 14 F9 panel:@p q", {{"p", words}, {"p", "Catchpoint: exception #PF."}}},
      {"by mnemonic", qemu("page_fault"), ":catch\\ exception\\ #GP\\ pf F9 panel:@p q", {{"p", words}}},
      {"another vector", qemu("page_fault"), ":catch\\ exception\\ 13 F9 panel:@p q", {{"p", "HLT with interrupts off"}}, {{"p", "#PF at"}}},
  });
}

// set data-physical on: the data pane's address is physical. high_screen
// wrote "PAGED" (each with its attribute 1Fh) through C00B8000h, the
// screen's B8000h: linear, the pane at C00B8000h shows it; physical, the
// pane there shows none (no RAM), and at B8000h the screen again.
TEST_F(KernelCommands, TheDataPaneReadsPhysicalMemory) {
  const std::string paged = "50 1F 41 1F 47 1F 45 1F 44 1F";
  run_sessions({
      {"physical", qemu("high_screen"),
       "F9 Enter F4 C 0 0 B 8 0 0 0 Enter dump:@linear :set\\ data-physical\\ on dump:@physical panel:@p F4 B 8 0 0 0 Enter dump:@low q",
       {{"linear", paged}, {"low", paged}, {"p", "The data window reads physical memory."}},
       {{"physical", paged}}},
  });
}

// A machine without kernel tools says so, and the session goes on.
TEST(KernelCommandsElsewhere, AMachineWithoutThemSaysSo) {
  run_sessions({
      {"native",
       {"--machine=native", "/bin/busybox", "true"},
       ":info\\ gdt :page\\ 0 panel:@gdt :catch\\ exception :set\\ data-physical\\ on :info\\ debugport :gcore\\ /nowhere/core panel:@p q",
       {{"gdt", "this machine has no system tables"},
        {"gdt", "this machine has no page tables"},
        {"p", "this machine cannot catch exceptions"},
        {"p", "this machine cannot read physical memory"},
        {"p", "Nothing was written to the debug port (E9h)."},
        {"p", "cannot write the core"}}},
  });
}

}  // namespace
