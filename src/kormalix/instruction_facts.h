// Facts about one 32-bit x86 instruction as the processor decodes it
// (prefixes and all, by Zydis). The debugger's own decoder covers only the
// instructions its tables know and may count fewer bytes for the others;
// the host asks this one where it must know where the instruction at EIP
// really ends, what kind it is (a call, a way into the kernel, which
// exception a fault of it raised), or which memory a single step of it can
// change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kormalix/backend.h"

namespace kmx {

// What the host needs to know of the instruction that `code` begins with,
// from one decode. Bytes that are no valid instruction, or are cut off,
// have none of the facts (FF FF, what unreadable memory shows, is none).
struct InstructionFacts {
  size_t length = 0;            // 0: the bytes are no valid instruction or are cut off
  bool is_call = false;         // near or far call
  // A near or far return: RET, RET imm16, RETF, RETF imm16 (IRET is not
  // one); `pops` is the immediate, the bytes it takes off beyond the return
  // address.
  bool is_return = false;
  uint16_t pops = 0;
  bool is_system_call = false;  // INT 80h, SYSENTER, SYSCALL
  bool is_icebp = false;        // F1
  bool is_bound = false;        // BOUND: its fault (05h) comes as a general protection fault's signal
  // A program running it gets a general protection fault rather than a
  // page fault: privileged and I/O instructions, INT n, IRET, far calls and
  // jumps, segment loads (mov sreg), BOUND, HLT, CLI, STI, the 0F 00 / 0F 01
  // system group, CLTS, INVD, WBINVD, mov to/from CR/DR, RDMSR, WRMSR,
  // SYSEXIT.
  bool raises_protection = false;
  // An x87, MMX-free SSE/AVX arithmetic instruction or FWAIT (its SIGFPE is
  // vector 10h, not a divide error).
  bool is_x87_or_sse = false;
  // A segment fault there is a stack fault (0Ch): push/pop (but for a pop
  // of DS, ES, FS or GS, whose fault is of the segment loaded), call/ret,
  // enter/leave, iret, mov ss, lss, FF /2 /3 /6.
  bool uses_stack_segment = false;
};
InstructionFacts instruction_facts(std::span<const uint8_t> code);

// The length in bytes of the instruction that `code` begins with (at most
// 15), or 0 when the bytes are no valid instruction or are cut off.
inline size_t instruction_length(std::span<const uint8_t> code) { return instruction_facts(code).length; }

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
