// What QEMU's human monitor tells of the processor, read for the kernel
// tools: `info registers` (the tables' registers with the processor's
// cached LDTR and TR, the control registers, CS and SS, whether it halts)
// and the byte dumps of `x /Nxb` (linear) and `xp /Nxb` (physical).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kormalix/kernel/descriptors.h"
#include "kormalix/kernel/paging.h"

namespace kmx::kernel {

struct MonitorRegisters {
  TableRegisters tables;
  PagingRegisters control;
  uint16_t cs = 0, ss = 0;
  uint32_t eip = 0, eflags = 0;
  bool halted = false;  // HLT=1: in a HLT, waiting for an interrupt
};

// nullopt when the text is not QEMU's x86 register dump (a line missing).
std::optional<MonitorRegisters> parse_info_registers(std::string_view text);

// The bytes of a dump ("000b8000: 0x53 0x07 ..." lines) into `out`; false
// unless exactly out.size() bytes came ("Cannot access memory" among the
// lines, or too few).
bool parse_byte_dump(std::string_view text, std::span<uint8_t> out);

}  // namespace kmx::kernel
