// The qemu machine's backend under the real qemu-system-i386, driven
// through its interface: the irq row's lines, read at every stop.
#include <filesystem>

#include <gtest/gtest.h>

#include "break_after.h"

#include "kormalix/backend.h"
#include "kormalix/backends/qemu/qemu_backend.h"
#include "machine/block.h"

namespace {

using vxltest::BreakAfter;

// The kernel leaves the timer's line requested with interrupts off: the
// row shows line 0 after the run is broken, and again after a step, which
// reads the PIC anew at its own stop.
TEST(QemuBackend, TheIrqRowIsThePicsStateAtEachStop) {
  kmx::BackendOptions o;
  o.target = std::string(BOOT_IMAGES) + "/pic_pending.elf";
  ASSERT_TRUE(std::filesystem::exists(o.target));
  const std::unique_ptr<kmx::Backend> b = kmx::qemu::make_qemu_backend(o);
  BreakAfter user(200);
  ASSERT_EQ(b->run(user), kmx::kStopBreak);
  EXPECT_EQ(b->take_irqs() & 0xFF, 1);
  BreakAfter never(60'000);
  EXPECT_EQ(b->trace(never), kmx::kStopOrdinary);
  EXPECT_EQ(b->take_irqs() & 0xFF, 1);
}

// The example kernel's own symbols (an ELF file here): a breakpoint on
// kmain; the control registers of protected mode; a watchpoint on the
// timer's count stops after the handler's store; a restart resets the
// machine to the first stop, the loader's magic in EAX again.
TEST(QemuBackend, BreakpointsWatchpointsRegistersAndRestart) {
  kmx::BackendOptions o;
  o.target = KERNEL_PATH;
  ASSERT_TRUE(std::filesystem::exists(o.target));
  const std::unique_ptr<kmx::Backend> b = kmx::qemu::make_qemu_backend(o);
  const uint32_t entry = b->registers().eip;
  const uint32_t kmain = b->resolve("kmain"), ticks = b->resolve("ticks");
  b->set_breakpoints({kmain});
  BreakAfter never(60'000);
  ASSERT_EQ(b->run(never), 3u);
  EXPECT_EQ(b->registers().eip, kmain);
  EXPECT_EQ(b->describe(kmain + 2), "kmain+0x2");
  bool pe = false;
  for (const kmx::MachineRegister& r : b->machine_registers())
    if (r.name == "cr0") pe = r.group == "control" && (r.value.at(0) & 1) != 0;
  EXPECT_TRUE(pe);
  b->set_breakpoints({});
  ASSERT_EQ(b->set_watchpoints({{kmx::Watchpoint::Kind::Write, ticks, 4}}), "");
  // The kernel sets the count to 0 first; then each timer tick's handler
  // adds one.
  uint8_t count[4] = {};
  for (int i = 0; i < 3 && !b->describe(b->registers().eip).starts_with("interrupt+"); ++i) {
    ASSERT_EQ(b->run(never), 1u);
    EXPECT_EQ(b->stop_facts().watch, std::optional<size_t>(0));
  }
  b->read_memory(ticks, count);
  const int before = count[0];
  EXPECT_GE(before, 1);
  ASSERT_EQ(b->run(never), 1u);
  EXPECT_EQ(b->stop_facts().watch, std::optional<size_t>(0));
  b->read_memory(ticks, count);
  EXPECT_EQ(count[0], before + 1);
  EXPECT_TRUE(b->describe(b->registers().eip).starts_with("interrupt+"));
  ASSERT_EQ(b->restart(), "");
  EXPECT_EQ(b->registers().eip, entry);
  EXPECT_EQ(b->registers().eax, 0x2BADB002u);
  BreakAfter soon(500);
  EXPECT_EQ(b->run(soon), kmx::kStopBreak);  // nothing set any more: it runs until broken
}

}  // namespace
