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

}  // namespace
