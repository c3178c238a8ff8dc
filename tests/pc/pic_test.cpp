// The interrupt controller's commands on port 20h, as a table: which line
// in service each end of interrupt takes away.
#include <gtest/gtest.h>

#include "kormalix/backends/pc/constants.h"
#include "kormalix/backends/pc/pic.h"

namespace {

TEST(Pic, EachEndOfInterruptEndsItsLine) {
  const struct {
    const char* name;
    uint8_t isr;
    uint8_t command;
    uint8_t after;
    bool changes;
  } cases[] = {
      {"non-specific: the highest priority in service", 0x03, 0x20, 0x02, true},
      {"non-specific with one line", 0x10, 0x20, 0x00, true},
      {"specific: the line named, line 1 under line 0", 0x03, 0x61, 0x01, true},
      {"specific for a line not in service", 0x02, 0x60, 0x02, true},
      {"rotate on non-specific EOI", 0x04, 0xA0, 0x00, true},
      {"OCW3 (read the ISR): no end", 0x03, 0x0B, 0x03, false},
      {"ICW1: no end", 0x03, 0x11, 0x03, false},
  };
  for (const auto& c : cases) {
    kmx::pc::InterruptController pic;
    pic.isr = c.isr;
    EXPECT_EQ(pic.write(kmx::pc::kPortPicCommand, c.command), c.changes) << c.name;
    EXPECT_EQ(pic.isr, c.after) << c.name;
  }
}

}  // namespace
