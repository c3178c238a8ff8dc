// What the host knows of one instruction: its length and kind (a call, a
// way into the kernel, which exception its fault is), as the backends' stop
// reasons and steps rely on them; and the memory that one step of it
// writes, as the remote backend's cache relies on it: the exact bytes of
// every store it can work out, pushes as the stack below ESP, and "not
// known" for everything whose effects go further.
#include "kormalix/instruction_facts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The facts as letters, in this order: c call, r return (and the bytes it
// pops beyond the return address), k system call, i ICEBP,
// b BOUND, p general protection, x x87 or SSE, s stack segment.
std::string letters(const kmx::InstructionFacts& f) {
  std::string s;
  if (f.is_call) s += 'c';
  if (f.is_return) s += 'r' + (f.pops != 0 ? std::to_string(f.pops) : std::string());
  if (f.is_system_call) s += 'k';
  if (f.is_icebp) s += 'i';
  if (f.is_bound) s += 'b';
  if (f.raises_protection) s += 'p';
  if (f.is_x87_or_sse) s += 'x';
  if (f.uses_stack_segment) s += 's';
  return s;
}

// clang-format off
TEST(InstructionFacts, KindsAsTheProcessorDecodesThem) {
  const struct {
    const char* name;
    std::vector<uint8_t> code;
    size_t length;
    const char* facts;
  } cases[] = {
      // Calls, near and far, direct and through memory, behind prefixes.
      {"call rel32",                 {0xE8, 0, 0, 0, 0},                    5, "cs"},
      {"call rel16",                 {0x66, 0xE8, 0, 0},                    4, "cs"},
      {"call eax",                   {0xFF, 0xD0},                          2, "cs"},
      {"call [disp32]",              {0xFF, 0x15, 0, 0, 0, 0},              6, "cs"},
      {"call gs:[10h]",              {0x65, 0xFF, 0x15, 0x10, 0, 0, 0},     7, "cs"},
      {"call far [disp32]",          {0xFF, 0x1D, 0, 0, 0, 0},              6, "cps"},
      {"call far ptr",               {0x9A, 0, 0, 0, 0, 0x23, 0},           7, "cps"},
      {"jmp eax",                    {0xFF, 0xE0},                          2, ""},
      {"jmp far ptr",                {0xEA, 0, 0, 0, 0, 0x23, 0},           7, "p"},
      {"jmp far [disp32]",           {0xFF, 0x2D, 0, 0, 0, 0},              6, "p"},
      {"push [eax]",                 {0xFF, 0x30},                          2, "s"},
      {"ret",                        {0xC3},                                1, "rs"},
      // The ways into the kernel; other interrupts only fault.
      {"int 80h",                    {0xCD, 0x80},                          2, "kp"},
      {"sysenter",                   {0x0F, 0x34},                          2, "k"},
      {"syscall",                    {0x0F, 0x05},                          2, "k"},
      {"int 3 (CD 03)",              {0xCD, 0x03},                          2, "p"},
      {"int 21h",                    {0xCD, 0x21},                          2, "p"},
      {"int3",                       {0xCC},                                1, ""},
      {"into",                       {0xCE},                                1, ""},
      {"icebp",                      {0xF1},                                1, "i"},
      {"icebp behind 66h",           {0x66, 0xF1},                          2, "i"},
      // General protection: privileged, I/O, segment loads, the system groups.
      {"hlt",                        {0xF4},                                1, "p"},
      {"hlt behind cs:",             {0x2E, 0xF4},                          2, "p"},
      {"cli",                        {0xFA},                                1, "p"},
      {"sti",                        {0xFB},                                1, "p"},
      {"lock cli: no instruction",   {0xF0, 0xFA},                          0, ""},
      {"bound eax,[disp32]",         {0x62, 0x05, 0, 0, 0, 0},              6, "bp"},
      {"bound ax,[disp32]",          {0x66, 0x62, 0x05, 0, 0, 0, 0},        7, "bp"},
      {"iretd",                      {0xCF},                                1, "ps"},
      {"iret",                       {0x66, 0xCF},                          2, "ps"},
      {"mov ds,ax",                  {0x8E, 0xD8},                          2, "p"},
      {"mov es,[eax]",               {0x8E, 0x00},                          2, "p"},
      {"mov ss,ax",                  {0x8E, 0xD0},                          2, "ps"},
      {"mov ax,ds: a store",         {0x8C, 0xD8},                          2, ""},
      {"insb",                       {0x6C},                                1, "p"},
      {"insd",                       {0x6D},                                1, "p"},
      {"outsb",                      {0x6E},                                1, "p"},
      {"rep outsd",                  {0xF3, 0x6F},                          2, "p"},
      {"in al,80h",                  {0xE4, 0x80},                          2, "p"},
      {"in eax,80h",                 {0xE5, 0x80},                          2, "p"},
      {"out 80h,al",                 {0xE6, 0x80},                          2, "p"},
      {"out 80h,eax",                {0xE7, 0x80},                          2, "p"},
      {"in al,dx",                   {0xEC},                                1, "p"},
      {"in ax,dx",                   {0x66, 0xED},                          2, "p"},
      {"out dx,al",                  {0xEE},                                1, "p"},
      {"out dx,eax",                 {0xEF},                                1, "p"},
      {"sldt eax",                   {0x0F, 0x00, 0xC0},                    3, "p"},
      {"ltr ax",                     {0x0F, 0x00, 0xD8},                    3, "p"},
      {"sgdt [eax]",                 {0x0F, 0x01, 0x00},                    3, "p"},
      {"lidt [eax]",                 {0x0F, 0x01, 0x18},                    3, "p"},
      {"xgetbv",                     {0x0F, 0x01, 0xD0},                    3, "p"},
      {"clts",                       {0x0F, 0x06},                          2, "p"},
      {"invd",                       {0x0F, 0x08},                          2, "p"},
      {"wbinvd",                     {0x0F, 0x09},                          2, "p"},
      {"mov eax,cr0",                {0x0F, 0x20, 0xC0},                    3, "p"},
      {"mov eax,dr0",                {0x0F, 0x21, 0xC0},                    3, "p"},
      {"mov cr3,eax",                {0x0F, 0x22, 0xD8},                    3, "p"},
      {"mov dr7,eax",                {0x0F, 0x23, 0xF8},                    3, "p"},
      {"wrmsr",                      {0x0F, 0x30},                          2, "p"},
      {"rdmsr",                      {0x0F, 0x32},                          2, "p"},
      {"sysexit",                    {0x0F, 0x35},                          2, "p"},
      {"rdtsc: allowed",             {0x0F, 0x31},                          2, ""},
      // x87, FWAIT and SSE/AVX arithmetic, behind prefixes; MMX and integer not.
      {"fadd st,st(0)",              {0xD8, 0xC0},                          2, "x"},
      {"fld1",                       {0xD9, 0xE8},                          2, "x"},
      {"fnstenv [eax], 16-bit",      {0x66, 0xD9, 0x30},                    3, "x"},
      {"fidiv dword [eax]",          {0xDA, 0x30},                          2, "x"},
      {"fistp dword [esp]",          {0xDB, 0x1C, 0x24},                    3, "x"},
      {"fdiv qword [eax]",           {0xDC, 0x30},                          2, "x"},
      {"fstp qword [eax]",           {0xDD, 0x18},                          2, "x"},
      {"fdivp",                      {0xDE, 0xF9},                          2, "x"},
      {"fnstsw ax",                  {0xDF, 0xE0},                          2, "x"},
      {"fadd behind cs:",            {0x2E, 0xD8, 0xC0},                    3, "x"},
      {"lock fadd: no instruction",  {0xF0, 0xD8, 0xC0},                    0, ""},
      {"fwait",                      {0x9B},                                1, "x"},
      {"divps",                      {0x0F, 0x5E, 0xC0},                    3, "x"},
      {"addpd",                      {0x66, 0x0F, 0x58, 0xC0},              4, "x"},
      {"addss",                      {0xF3, 0x0F, 0x58, 0xC0},              4, "x"},
      {"divsd",                      {0xF2, 0x0F, 0x5E, 0xC0},              4, "x"},
      {"sqrtps xmm0,[eax]",          {0x0F, 0x51, 0x00},                    3, "x"},
      {"vaddps",                     {0xC5, 0xF8, 0x58, 0xC0},              4, "x"},
      {"paddb mm0,mm0: MMX",         {0x0F, 0xFC, 0xC0},                    3, ""},
      {"paddb xmm0,xmm0",            {0x66, 0x0F, 0xFC, 0xC0},              4, "x"},
      {"imul eax,eax",               {0x0F, 0xAF, 0xC0},                    3, ""},
      {"movzx eax,al",               {0x0F, 0xB6, 0xC0},                    3, ""},
      {"div ecx",                    {0xF7, 0xF1},                          2, ""},
      // The stack segment: pushes, pops, frames and loads of SS.
      {"push eax",                   {0x50},                                1, "s"},
      {"push ax",                    {0x66, 0x50},                          2, "s"},
      {"pop eax",                    {0x58},                                1, "s"},
      {"push imm32",                 {0x68, 0, 0, 0, 0},                    5, "s"},
      {"push imm8",                  {0x6A, 0x01},                          2, "s"},
      {"pop [eax]",                  {0x8F, 0x00},                          2, "s"},
      {"pushfd",                     {0x9C},                                1, "s"},
      {"popfd",                      {0x9D},                                1, "s"},
      {"pushad",                     {0x60},                                1, "s"},
      {"popad",                      {0x61},                                1, "s"},
      {"ret 4",                      {0xC2, 0x04, 0x00},                    3, "r4s"},
      {"retf",                       {0xCB},                                1, "rs"},
      {"retf 4",                     {0xCA, 0x04, 0x00},                    3, "r4s"},
      {"enter 8,0",                  {0xC8, 0x08, 0x00, 0x00},              4, "s"},
      {"leave",                      {0xC9},                                1, "s"},
      {"push es",                    {0x06},                                1, "s"},
      {"pop ss",                     {0x17},                                1, "s"},
      {"pop ds: the segment loaded", {0x1F},                                1, ""},
      {"pop fs: the segment loaded", {0x0F, 0xA1},                          2, ""},
      {"lss eax,[eax]",              {0x0F, 0xB2, 0x00},                    3, "s"},
      {"mov eax,[ebp+8]",            {0x8B, 0x45, 0x08},                    3, ""},
      // Bytes that are no instruction: cut off, or unreadable memory.
      {"nothing",                    {},                                    0, ""},
      {"0F cut off",                 {0x0F},                                0, ""},
      {"int cut off",                {0xCD},                                0, ""},
      {"call rel32 cut off",         {0xE8, 0, 0},                          0, ""},
      {"call far cut off",           {0x9A, 0, 0, 0},                       0, ""},
      {"a prefix alone",             {0x66},                                0, ""},
      {"FF FF: unreadable memory",   {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  0, ""},
      {"sixteen prefixes: too long", std::vector<uint8_t>(16, 0x66),        0, ""},
  };
  for (const auto& c : cases) {
    const kmx::InstructionFacts f = kmx::instruction_facts(c.code);
    EXPECT_EQ(f.length, c.length) << c.name;
    EXPECT_EQ(letters(f), c.facts) << c.name;
  }
}
// clang-format on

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
