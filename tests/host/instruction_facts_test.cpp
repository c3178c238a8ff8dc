// The memory that one step of an instruction writes, as the remote
// backend's cache relies on it: the exact bytes of every store it can work
// out, pushes as the stack below ESP, and "not known" for everything whose
// effects go further.
#include "kormalix/instruction_facts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Range = kmx::MemoryWrites::Range;

TEST(InstructionFacts, MemoryWritesOfOneStep) {
  kmx::Registers r;
  // Each register holds a different value, so a wrong base or index shows in the address: [ebp-8]
  // gives 0x9000 - 8 = 0x8FF8, and [ebx+esi*4+10h] gives 0x2000 + 0x40 + 0x10 = 0x2050.
  r.eax = 0x1000;
  r.ebx = 0x2000;
  r.ecx = 3;
  r.esi = 0x10;
  r.edi = 0x3000;
  r.esp = 0x8000;
  r.ebp = 0x9000;
  r.eip = 0x401000;
  // Where `known` is false the last two columns are not compared. A push sets `stack` and lists no
  // range, while a plain store through ESP such as [esp+4] is an ordinary range (0x8000 + 4 =
  // 0x8004) with `stack` false. The size follows the operand: 2 bytes under the 66h prefix, 10 for
  // a tword.
  const struct {
    const char* name;
    std::vector<uint8_t> code;
    bool known;
    bool stack;
    std::vector<Range> ranges;
  } cases[] = {
      {"mov eax,ebx", {0x89, 0xD8}, true, false, {}},
      {"mov eax,[ebx]: a load", {0x8B, 0x03}, true, false, {}},
      {"lea eax,[ebx+esi*4]: no access", {0x8D, 0x04, 0xB3}, true, false, {}},
      {"jmp short", {0xEB, 0xFE}, true, false, {}},
      {"pop eax: reads the stack", {0x58}, true, false, {}},
      {"mov [ebp-8],eax", {0x89, 0x45, 0xF8}, true, false, {{0x8FF8, 4}}},
      {"mov [ebx+esi*4+10h],al", {0x88, 0x44, 0xB3, 0x10}, true, false, {{0x2050, 1}}},
      {"mov word [0804A000h],1234h", {0x66, 0xC7, 0x05, 0x00, 0xA0, 0x04, 0x08, 0x34, 0x12}, true, false, {{0x0804A000, 2}}},
      {"mov [esp+4],eax", {0x89, 0x44, 0x24, 0x04}, true, false, {{0x8004, 4}}},
      {"inc dword [eax]", {0xFF, 0x00}, true, false, {{0x1000, 4}}},
      {"fstp tword [eax]", {0xDB, 0x38}, true, false, {{0x1000, 10}}},
      {"stosd: ES:EDI", {0xAB}, true, false, {{0x3000, 4}}},
      {"push eax", {0x50}, true, true, {}},
      {"call rel32", {0xE8, 0, 0, 0, 0}, true, true, {}},
      {"pusha", {0x60}, true, true, {}},
      {"enter 8,0", {0xC8, 0x08, 0x00, 0x00}, true, true, {}},
      {"rep stosd: as long as ECX says", {0xF3, 0xAB}, false, false, {}},
      {"int 80h: the kernel", {0xCD, 0x80}, false, false, {}},
      {"sysenter", {0x0F, 0x34}, false, false, {}},
      {"int3", {0xCC}, false, false, {}},
      {"out dx,al: a device", {0xEE}, false, false, {}},
      {"mov ds,ax: a descriptor", {0x8E, 0xD8}, false, false, {}},
      {"mov gs:[0],eax: a segment base", {0x65, 0xA3, 0, 0, 0, 0}, false, false, {}},
      {"mov [bx+si],al: a 16-bit address", {0x67, 0x88, 0x00}, false, false, {}},
      {"xsave [eax]: a size the processor chooses", {0x0F, 0xAE, 0x20}, false, false, {}},
      {"mov cr3,eax: privileged", {0x0F, 0x22, 0xD8}, false, false, {}},
      {"cut off", {0x89}, false, false, {}},
  };
  for (const auto& c : cases) {
    const kmx::MemoryWrites w = kmx::memory_writes(c.code, r);
    EXPECT_EQ(w.known, c.known) << c.name;
    if (!w.known || !c.known) continue;
    EXPECT_EQ(w.stack, c.stack) << c.name;
    // The loop below indexes both lists by the expected count, so a shorter result has to stop the
    // test here. Entries are paired by position, so the order of the ranges counts too.
    ASSERT_EQ(w.ranges.size(), c.ranges.size()) << c.name;
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(w.ranges[i].address, c.ranges[i].address) << c.name;
      EXPECT_EQ(w.ranges[i].size, c.ranges[i].size) << c.name;
    }
  }
}

// This answer is separate from `known`: rep stosd and mov ds,ax have effects that are not known in
// the table above, yet they do not enter the kernel. Bytes that end before the instruction does
// count as entering it.
TEST(InstructionFacts, WhatMayEnterTheKernel) {
  const struct {
    const char* name;
    std::vector<uint8_t> code;
    bool kernel;
  } cases[] = {
      {"int 80h", {0xCD, 0x80}, true},
      {"sysenter", {0x0F, 0x34}, true},
      {"syscall", {0x0F, 0x05}, true},
      {"int3", {0xCC}, true},
      {"cut off", {0x0F}, true},
      {"call rel32: into the vDSO, say, but not yet the kernel", {0xE8, 0, 0, 0, 0}, false},
      {"rep stosd", {0xF3, 0xAB}, false},
      {"mov ds,ax", {0x8E, 0xD8}, false},
  };
  // All registers are zero here, since the expected answers rest on the code bytes alone.
  for (const auto& c : cases) EXPECT_EQ(kmx::memory_writes(c.code, kmx::Registers{}).enters_kernel, c.kernel) << c.name;
}

}  // namespace
