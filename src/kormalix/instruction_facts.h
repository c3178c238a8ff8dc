// Facts about one 32-bit x86 instruction as the processor decodes it.
// The debugger's own decoder covers only the instructions its tables know
// and may count fewer bytes for the others; the host asks this one where
// it must know where the instruction at EIP really ends, or which memory a
// single step of it can change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kormalix/backend.h"

namespace kmx {

// The length in bytes of the instruction that `code` begins with (at most
// 15), or 0 when the bytes are no valid instruction or are cut off.
size_t instruction_length(std::span<const uint8_t> code);

// The memory that one step of the instruction at regs.eip writes, worked
// out from its operands and the registers before the step.
struct MemoryWrites {
  struct Range {
    uint32_t address;
    uint32_t size;
  };
  // False: the step may change memory, descriptors or the machine in ways
  // not listed here (system calls, interrupts, privileged and I/O
  // instructions, segment loads, repeated string operations, writes
  // through FS or GS or with a 16-bit address, scatters, XSAVE).
  bool known = false;
  // The step may enter the kernel of the target's system (a system call,
  // an interrupt), or the bytes are no instruction: what only the kernel
  // changes (the program break, the mappings) may then have changed.
  bool enters_kernel = true;
  // It pushes: the bytes from the new ESP up to the old one.
  bool stack = false;
  std::vector<Range> ranges;  // the other bytes, in the flat address space of DS, ES and SS
};
MemoryWrites memory_writes(std::span<const uint8_t> code, const Registers& regs);


}  // namespace kmx
