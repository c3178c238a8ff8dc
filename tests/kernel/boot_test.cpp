// The test kernels under the real qemu-system-i386 (no network, no
// display), each with its outcome seen from outside as the machines' tests
// will see it: the debug port's bytes (-debugcon to a file), QEMU's
// interrupt log (-d int,cpu_reset) read into a chain of exceptions, and
// the registers and memory through its monitor (QMP's human commands),
// which the kernel tools then read and decode: the tables and the page walk of a
// kernel that sets them up, the magic breakpoint's bytes, the screen
// written through a high mapping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kormalix/backends/qemu/qmp.h"
#include "kormalix/backends/remote/stub.h"
#include "kormalix/kernel/descriptors.h"
#include "kormalix/kernel/exceptions.h"
#include "kormalix/kernel/lint.h"
#include "kormalix/kernel/magic_break.h"
#include "kormalix/kernel/paging.h"
#include "kormalix/kernel/qemu_monitor.h"
#include "support.h"

namespace {

using kmx::kernel::hex;

// Expected addresses are looked up in the same ELF file that QEMU boots, so a kernel may be
// relinked without changing the tests.
std::string kernel(const std::string& name) { return std::string(KERNELS_DIR) + "/" + name + ".elf"; }
uint32_t symbol(const std::string& name, const std::string& sym) { return vxltest::symbol(kernel(name), sym); }

// One kernel in a QEMU of its own, paused rather than reset by a triple
// fault (-action reboot=shutdown,shutdown=pause), so that its state stays
// readable.
class Guest {
 public:
  explicit Guest(const std::string& name) {
    // The socket and the logs lie in the guest's own temporary directory, so guests running side
    // by side do not mix their output.
    const std::string qmp = (dir_.path() / "qmp.sock").string();
    // With wait=off the guest starts without waiting for a client, so it may have finished before
    // the monitor is connected. The tests therefore rely on what lasts: the files and the paused
    // or halted machine. The human monitor is off as a separate device because its commands travel
    // over QMP.
    stub_ = std::make_unique<kmx::remote::StubProcess>(std::vector<std::string>{"qemu-system-i386",
                                                                                "-kernel",
                                                                                kernel(name),
                                                                                "-nic",
                                                                                "none",
                                                                                "-display",
                                                                                "none",
                                                                                "-serial",
                                                                                "none",
                                                                                "-monitor",
                                                                                "none",
                                                                                "-m",
                                                                                "32",
                                                                                "-action",
                                                                                "reboot=shutdown,shutdown=pause",
                                                                                "-debugcon",
                                                                                "file:" + (dir_ / "debugcon").string(),
                                                                                "-d",
                                                                                "int,cpu_reset",
                                                                                "-D",
                                                                                (dir_ / "int.log").string(),
                                                                                "-qmp",
                                                                                "unix:" + qmp + ",server=on,wait=off"},
                                                       "", (dir_ / "qemu.err").string(), false);
    // QEMU creates the socket some time after it starts, so the connection is made through a
    // helper that waits for it and is given the process as well.
    qmp_ = std::make_unique<kmx::qemu::Qmp>(kmx::remote::connect_when_ready(qmp, *stub_));
  }
  std::string debugcon() const { return vxltest::read_or_empty(dir_ / "debugcon"); }
  std::string log() const { return vxltest::read_or_empty(dir_ / "int.log"); }
  std::string human(const std::string& command) { return qmp_->human(command); }
  kmx::kernel::MonitorRegisters registers() {
    const std::string text = human("info registers");
    const std::optional<kmx::kernel::MonitorRegisters> r = kmx::kernel::parse_info_registers(text);
    // Throwing fails the test with the text that could not be parsed, instead of letting it go on
    // with empty registers.
    if (!r) throw std::runtime_error("not a register dump: " + text);
    return *r;
  }
  // Waits for the debug port to have said `text`.
  bool says(const std::string& text) {
    // The whole output must equal the text, not just contain it. A kernel that prints anything
    // more fails the wait after 30 seconds, so a test names all that its kernel says.
    return vxltest::wait_until([&] { return debugcon() == text; }, std::chrono::milliseconds(30000));
  }
  // Memory through the monitor's x (linear, through the guest's paging) or
  // xp (physical).
  kmx::kernel::MemoryReader reader(const std::string& command) {
    // The reader holds a pointer to this Guest and must not outlive it. A call asks for as many
    // bytes as the span holds: ten bytes through xp become "xp /10xb 0x" and the address in eight
    // digits.
    return [this, command](uint64_t address, std::span<uint8_t> out) {
      return kmx::kernel::parse_byte_dump(human(command + " /" + std::to_string(out.size()) + "xb 0x" + hex(address, 8)), out);
    };
  }

 private:
  // The order matters: members are destroyed from the last to the first, so the monitor connection
  // closes, then the process object goes, and the directory with its socket and logs goes last.
  vxltest::TempDir dir_;
  std::unique_ptr<kmx::remote::StubProcess> stub_;
  std::unique_ptr<kmx::qemu::Qmp> qmp_;
};

class Boot : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked in SetUp, because googletest does not run the test body after a skip or a fatal
    // failure here, and the body would start QEMU at once.
    if (kmx::remote::find_program("qemu-system-i386").empty())
      VXL_SKIP_UNLESS_CI("qemu-system-i386 is not installed (Debian's package qemu-system-x86)");
  }
};

TEST_F(Boot, Int3IntoAnEmptyIdtTripleFaults) {
  Guest g("triple_fault");
  // This kernel is followed through QEMU's log, not the debug port, since the processor stops
  // before any handler could report.
  ASSERT_TRUE(vxltest::wait_until([&] { return g.log().find("Triple fault") != std::string::npos; }, std::chrono::milliseconds(30000)))
      << g.log();
  // The error code names the missing gate: vector 3 times 8, plus 2 for the IDT bit, is 26 or 1Ah.
  // The #GP and then the #DF find no gate either, and the failed #DF is the triple fault.
  const kmx::kernel::LoggedChain chain = kmx::kernel::chain_from_qemu_log(g.log());
  // QEMU logs each event at the instruction that raised it, int3's too.
  EXPECT_EQ(kmx::kernel::fault_chain(chain.events, chain.triple_fault),
            "#BP at " + hex(symbol("triple_fault", "breakpoint"), 8) + "h -> #GP, error 001Ah (IDT vector 03h) -> #DF -> triple fault");
  // Paused, not reset: the registers are those of the fault.
  ASSERT_TRUE(vxltest::wait_until([&] { return g.human("info status").find("shutdown") != std::string::npos; })) << g.human("info status");
  EXPECT_EQ(g.registers().eip, symbol("triple_fault", "breakpoint"));
  // Each vector's gate beyond the empty IDT, told with the chain.
  const kmx::kernel::MonitorRegisters regs = g.registers();
  // Read with x, because the table registers hold linear addresses.
  const kmx::kernel::SystemTables t = kmx::kernel::read_system_tables(g.reader("x"), regs.tables);
  const std::vector<std::string> lines =
      kmx::kernel::explain_faults(chain.events, chain.triple_fault, t, {regs.control, regs.cs, regs.ss, {}});
  // The first line is left out of the comparison. The rest is a line for each vector of the chain,
  // followed by the reason each one failed.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            (std::vector<std::string>{"03 #BP  beyond the IDT's limit 0000h", "0D #GP  beyond the IDT's limit 0000h",
                                      "08 #DF  beyond the IDT's limit 0000h", "vector 03h (#BP) fired beyond the IDT's limit 0000h: #GP",
                                      "vector 0Dh (#GP) fired beyond the IDT's limit 0000h: #GP",
                                      "vector 08h (#DF) fired beyond the IDT's limit 0000h: #GP"}));
}

TEST_F(Boot, PageFaultCaughtByTheKernel) {
  Guest g("page_fault");
  const uint32_t touch = symbol("page_fault", "touch");
  // The kernel's own handler prints this, so a match shows that the fault was delivered through
  // its gate. The log is read afterwards and must tell of the same fault.
  ASSERT_TRUE(g.says("page fault CR2 00000000 error 00000002 EIP " + hex(touch, 8) + "\n")) << g.debugcon();
  const kmx::kernel::LoggedChain chain = kmx::kernel::chain_from_qemu_log(g.log());
  // Error 2 has the write bit set; bit 0 clear means not present, and bit 2 clear means
  // supervisor.
  EXPECT_EQ(kmx::kernel::fault_chain(chain.events, chain.triple_fault),
            "#PF at " + hex(touch, 8) + "h, CR2 00000000, error 0002h (not present, write, supervisor)");
}

TEST_F(Boot, CliHltHaltsForGood) {
  Guest g("halt");
  // Each try asks for a new register dump, as the guest may still be starting when the first is
  // taken.
  ASSERT_TRUE(vxltest::wait_until([&] { return g.registers().halted; }, std::chrono::milliseconds(30000))) << g.human("info registers");
  const kmx::kernel::MonitorRegisters regs = g.registers();
  // With IF, bit 9, clear, maskable interrupts cannot wake the processor from hlt.
  EXPECT_EQ(regs.eflags & 0x200, 0u);  // IF clear
  EXPECT_EQ(regs.eip, symbol("halt", "halted"));
}

TEST_F(Boot, TablesAndPagingReadBackAndTheShortTssFlagged) {
  Guest g("tables");
  ASSERT_TRUE(g.says("ready\n")) << g.debugcon();
  const kmx::kernel::MonitorRegisters regs = g.registers();
  const kmx::kernel::SystemTables t = kmx::kernel::read_system_tables(g.reader("x"), regs.tables);
  // Compared first, so that a table that could not be read shows up as its own message and not as
  // a wrong descriptor below.
  EXPECT_EQ(t.problems, std::vector<std::string>{});
  ASSERT_EQ(t.gdt.size(), 4u);
  // Entry 3 is selector 18h, 3 times 8. The type reads busy because loading the task register
  // marks the descriptor so.
  EXPECT_EQ(kmx::kernel::descriptor_line(t.gdt[3]),
            "0018  " + hex(symbol("tables", "tss"), 8) + "  00000040  TSS32 busy              DPL0 P");
  EXPECT_EQ(kmx::kernel::gate_line(14, t.idt[14]),
            "0E #PF  0008:" + hex(symbol("tables", "exception"), 8) + "  interrupt gate 32   DPL0 P");
  // A fatal check, since the lines below dereference it. ESP0 and SS0 lie at offsets 4 and 8 of
  // the TSS, so they are within even the short limit of 40h.
  ASSERT_TRUE(t.tss);
  EXPECT_EQ(t.tss->ss[0], 0x10);
  EXPECT_EQ(t.tss->esp[0], symbol("tables", "stack_top"));

  const kmx::kernel::LintState s{regs.control, regs.cs, regs.ss, {}};
  const std::vector<kmx::kernel::Finding> findings = kmx::kernel::lint(t, s);
  std::vector<std::string> messages;
  for (const kmx::kernel::Finding& f : findings) messages.push_back(f.message);
  // The full list is compared, so another finding fails the test as well. A 32-bit TSS takes 104
  // bytes, hence the least limit of 67h.
  EXPECT_EQ(messages,
            std::vector<std::string>{"TSS 0018h: limit 0040h is under 67h: a task switch or a ring change through it raises #TS"});

  // The walk needs xp: CR3 and the table entries hold physical addresses, and x would send them
  // through paging once more.
  const kmx::kernel::PageWalk w = kmx::kernel::walk_page_tables(g.reader("xp"), s.control, symbol("tables", "ready"));
  // The kernel maps itself at its own addresses, so the physical address equals the symbol's.
  EXPECT_EQ(w.physical, symbol("tables", "ready")) << w.stopped;
  EXPECT_EQ(w.page_size, 4096u);
  // A 4 KiB page takes one directory entry and one table entry. The first entry sits right at the
  // start of the directory because the address is below 4 MiB, index 0.
  ASSERT_EQ(w.entries.size(), 2u);
  EXPECT_EQ(w.entries[0].address, symbol("tables", "page_directory"));
}

TEST_F(Boot, MagicBreakThenHello) {
  Guest g("magic_break");
  // The text arrives although no debugger is attached, so the kernel ran on past its magic
  // breakpoint.
  ASSERT_TRUE(g.says("hello\n")) << g.debugcon();
  std::vector<uint8_t> code(4);
  ASSERT_TRUE(g.reader("x")(symbol("magic_break", "magic"), code));
  // Four bytes were read but three belong to the instruction: the length comes from the bytes, not
  // from the size of the buffer.
  EXPECT_EQ(kmx::kernel::magic_break_length(code), 3u);
}

TEST_F(Boot, ScreenWrittenThroughAHighMapping) {
  Guest g("high_screen");
  ASSERT_TRUE(g.says("done\n")) << g.debugcon();
  // The screen's physical memory has what the kernel wrote at C00B8000h.
  std::vector<uint8_t> cells(10);
  // Physical memory is read directly, so the check does not depend on the mapping under test. Ten
  // bytes are five cells, each a character followed by its attribute 1Fh.
  ASSERT_TRUE(g.reader("xp")(0xB8000, cells));
  EXPECT_EQ(cells, (std::vector<uint8_t>{'P', 0x1F, 'A', 0x1F, 'G', 0x1F, 'E', 0x1F, 'D', 0x1F}));
  // C00B8000h selects directory entry 300h and table index B8h, so a mapping of the first 4 MiB
  // gives B8000h.
  const kmx::kernel::PageWalk w = kmx::kernel::walk_page_tables(g.reader("xp"), g.registers().control, 0xC00B8000);
  EXPECT_EQ(w.physical, 0xB8000u) << w.stopped;
  // Both ranges are 4 MiB long, the reach of one directory entry, and lead to the same physical
  // memory. The full map is compared, so a further mapping would fail here.
  EXPECT_EQ(kmx::kernel::page_map_lines(kmx::kernel::page_map(g.reader("xp"), g.registers().control)),
            (std::vector<std::string>{"00000000-003FFFFF -> 00000000-003FFFFF  RW supervisor",
                                      "C0000000-C03FFFFF -> 00000000-003FFFFF  RW supervisor"}));
}

}  // namespace
