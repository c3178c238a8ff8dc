// The exceptions in words: the vectors' mnemonics, error codes decoded
// (a page fault's bits, a selector's index and table), a chain of
// exceptions as one line, the chain read back from QEMU's interrupt log,
// and the magic breakpoint's exact bytes.
#include "kormalix/kernel/exceptions.h"
#include "kormalix/kernel/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kormalix/kernel/magic_break.h"

namespace {

using kmx::kernel::ExceptionEvent;
using kmx::kernel::LoggedChain;

// The position in the array is the vector number, so the entries must stay in order. Vectors 09h,
// 0Fh and 14h have no mnemonic here and come out as "vector" with two hex digits, as does 80h, a
// number beyond the list.
TEST(Exceptions, Mnemonics) {
  const char* want[] = {"#DE", "#DB", "NMI", "#BP", "#OF",        "#BR", "#UD", "#NM", "#DF", "vector 09h", "#TS",
                        "#NP", "#SS", "#GP", "#PF", "vector 0Fh", "#MF", "#AC", "#MC", "#XM", "vector 14h"};
  // The cast to int makes a failure print the vector as a number; a uint8_t would go to the stream
  // as a character.
  for (uint8_t v = 0; v < std::size(want); ++v) EXPECT_EQ(kmx::kernel::vector_words(v), want[v]) << int{v};
  EXPECT_EQ(kmx::kernel::vector_words(0x80), "vector 80h");
}

// For vector 14 the code is a set of bits: 1 protection, 2 write, 4 user, 8 reserved bit, 10h
// fetch. So 0Dh = 1 + 4 + 8 reads as protection, user, reserved bit. For 10 to 13 it is a
// selector: bit 0 external, bit 1 the IDT, bit 2 the LDT, the index above them. 403h has bits 0
// and 1 set and 400h / 8 = 80h, hence "IDT vector 80h, external".
TEST(Exceptions, ErrorCodes) {
  const struct {
    uint8_t vector;
    uint32_t code;
    // Empty when there is nothing to say: a selector code of 0, or a vector that pushes no code.
    // Bit 0 is told as "external" and taken out of the selector, so 29h shows as 0028h, while the
    // table bit stays in, so 0Ch shows as 000Ch.
    const char* words;
  } cases[] = {
      {14, 0x00, "not present, read, supervisor"},
      {14, 0x02, "not present, write, supervisor"},
      {14, 0x07, "protection, write, user"},
      {14, 0x11, "protection, fetch, supervisor"},
      {14, 0x0D, "protection, read, user, reserved bit"},
      {13, 0x00, ""},
      {13, 0x1A, "IDT vector 03h"},
      {13, 0x403, "IDT vector 80h, external"},
      {13, 0x10, "GDT selector 0010h"},
      {11, 0x0C, "LDT selector 000Ch"},
      {10, 0x29, "GDT selector 0028h, external"},
      {12, 0x11, "GDT selector 0010h, external"},
      {6, 0x05, ""},  // #UD pushes none
  };
  for (const auto& c : cases) EXPECT_EQ(kmx::kernel::error_code_words(c.vector, c.code), c.words) << int{c.vector} << " " << c.code;
}

// An event's address is printed for the first event and again where it changes, so a #DF at the
// place of the fault before it shows none. A #DF's error code of 0 is left out, while a #GP's 0 is
// printed. An event whose error_code is not set prints no error at all, which differs from one set
// to 0.
TEST(Exceptions, ChainInWords) {
  const struct {
    const char* name;
    std::vector<ExceptionEvent> events;
    // Adds "triple fault" as the last link; with no events it is the whole text.
    bool triple;
    const char* words;
  } cases[] = {
      {"a page fault, its #DF, the reset",
       {{.vector = 14, .eip = 0x0010006C, .cr2 = 0}, {.vector = 8, .error_code = 0, .eip = 0x0010006C}},
       true,
       "#PF at 0010006Ch, CR2 00000000 -> #DF -> triple fault"},
      {"int3 into an empty IDT",
       {{.vector = 3, .eip = 0x001000D3, .software = true},
        {.vector = 13, .error_code = 0x1A, .eip = 0x001000D3},
        {.vector = 8, .error_code = 0, .eip = 0x001000D3}},
       true,
       "#BP at 001000D3h -> #GP, error 001Ah (IDT vector 03h) -> #DF -> triple fault"},
      {"a page fault caught",
       {{.vector = 14, .error_code = 2, .eip = 0x00100100, .cr2 = 0x00400000}},
       false,
       "#PF at 00100100h, CR2 00400000, error 0002h (not present, write, supervisor)"},
      {"a #GP in the handler of an interrupt",
       {{.vector = 0x20, .eip = 0x00100010}, {.vector = 13, .error_code = 0, .eip = 0x00100200}},
       false,
       "vector 20h at 00100010h -> #GP at 00100200h, error 0000h"},
      {"a #DF at its own place keeps it",
       {{.vector = 11, .error_code = 0x28, .eip = 0x00100010}, {.vector = 8, .error_code = 0, .eip = 0x00100020}},
       false,
       "#NP at 00100010h, error 0028h (GDT selector 0028h) -> #DF at 00100020h"},
      {"no events, only the reset", {}, true, "triple fault"},
  };
  for (const auto& c : cases) EXPECT_EQ(kmx::kernel::fault_chain(c.events, c.triple), c.words) << c.name;
}

// Excerpts of the log of qemu-system-i386 -d int,cpu_reset (QEMU 7.2).
constexpr const char* kTripleFaultLog =
    "     0: v=03 e=0000 i=1 cpl=0 IP=0008:001000d3 pc=001000d3 SP=0010:00006f08 env->regs[R_EAX]=2badb002\n"
    "EAX=2badb002 EBX=00009500 ECX=00100000 EDX=00000511\n"
    "CR0=00000011 CR2=00000000 CR3=00000000 CR4=00000000\n"
    "check_exception old: 0xffffffff new 0xd\n"
    "     1: v=0d e=001a i=0 cpl=0 IP=0008:001000d3 pc=001000d3 SP=0010:00006f08 env->regs[R_EAX]=2badb002\n"
    "CR0=00000011 CR2=00000000 CR3=00000000 CR4=00000000\n"
    "check_exception old: 0xd new 0xd\n"
    "     2: v=08 e=0000 i=0 cpl=0 IP=0008:001000d3 pc=001000d3 SP=0010:00006f08 env->regs[R_EAX]=2badb002\n"
    "CR0=00000011 CR2=00000000 CR3=00000000 CR4=00000000\n"
    "check_exception old: 0x8 new 0xd\n"
    "Triple fault\n"
    "CPU Reset (CPU 0)\n";

// The log may hold several chains, and the one expected is the last. "old: 0xffffffff" does not by
// itself mark a new chain: it also stands before the #GP raised by delivering int3. What differs
// in the rows is that a fault of the delivery has the interrupted address and an error code naming
// the vector, such as 102h = 20h * 8 + 2 for vector 20h, while a fault in a handler has an address
// of its own.
TEST(Exceptions, ChainFromQemusLog) {
  const struct {
    const char* name;
    std::string log;
    // From a log line, v is the vector, e the error code, i=1 a software interrupt and pc the
    // address. An e=0000 on a vector that pushes no code, such as 03h or 20h, leaves error_code
    // unset.
    LoggedChain chain;
  } cases[] = {
      {"int3 into an empty IDT: the #GP of its delivery continues it",
       kTripleFaultLog,
       {{{.vector = 3, .eip = 0x001000D3, .software = true},
         {.vector = 13, .error_code = 0x1A, .eip = 0x001000D3},
         {.vector = 8, .error_code = 0, .eip = 0x001000D3}},
        true}},
      {"a page fault, CR2 on its line",
       "check_exception old: 0xffffffff new 0xe\n"
       "     0: v=0e e=0002 i=0 cpl=0 IP=0008:001000fe pc=001000fe SP=0010:00105800 CR2=00000000\n"
       "CR0=80000011 CR2=00000000 CR3=00101000 CR4=00000000\n",
       {{{.vector = 14, .error_code = 2, .eip = 0x001000FE, .cr2 = 0}}, false}},
      {"a page fault of ring 3, CR2 on the register dump's line",
       "check_exception old: 0xffffffff new 0xe\n"
       "     0: v=0e e=0006 i=0 cpl=3 IP=001b:08048000 pc=08048000 SP=0023:bffff000 env->regs[R_EAX]=00000000\n"
       "EAX=00000000\n"
       "CR0=80000011 CR2=deadbeef CR3=00101000 CR4=00000000\n",
       {{{.vector = 14, .error_code = 6, .eip = 0x08048000, .cr2 = 0xDEADBEEF, .cpl = 3}}, false}},
      {"the handler ran before the next fault: a chain of its own",
       "check_exception old: 0xffffffff new 0xe\n"
       "     0: v=0e e=0002 i=0 cpl=0 IP=0008:001000fe pc=001000fe SP=0010:00105800 CR2=00000000\n"
       "check_exception old: 0xffffffff new 0xd\n"
       "     1: v=0d e=0000 i=0 cpl=0 IP=0008:00100200 pc=00100200 SP=0010:001057f0 env->regs[R_EAX]=00000000\n",
       {{{.vector = 13, .error_code = 0, .eip = 0x00100200}}, false}},
      {"a timer interrupt into a gate not present: the #NP of its delivery continues it",
       "     0: v=20 e=0000 i=0 cpl=0 IP=0008:00100050 pc=00100050 SP=0010:00105800 env->regs[R_EAX]=00000000\n"
       "check_exception old: 0xffffffff new 0xb\n"
       "     1: v=0b e=0102 i=0 cpl=0 IP=0008:00100050 pc=00100050 SP=0010:00105800 env->regs[R_EAX]=00000000\n"
       "check_exception old: 0xb new 0xb\n"
       "     2: v=08 e=0000 i=0 cpl=0 IP=0008:00100050 pc=00100050 SP=0010:00105800 env->regs[R_EAX]=00000000\n"
       "check_exception old: 0x8 new 0xb\n"
       "Triple fault\n",
       {{{.vector = 0x20, .eip = 0x00100050},
         {.vector = 11, .error_code = 0x102, .eip = 0x00100050},
         {.vector = 8, .error_code = 0, .eip = 0x00100050}},
        true}},
      {"int 80h served, then a #GP in its handler: a chain of its own",
       "     0: v=80 e=0000 i=1 cpl=3 IP=001b:08048010 pc=08048010 SP=0023:bffff000 env->regs[R_EAX]=00000001\n"
       "check_exception old: 0xffffffff new 0xd\n"
       "     1: v=0d e=0000 i=0 cpl=0 IP=0008:00100300 pc=00100300 SP=0010:00107fec env->regs[R_EAX]=00000001\n",
       {{{.vector = 13, .error_code = 0, .eip = 0x00100300}}, false}},
      {"nothing logged", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LoggedChain got = kmx::kernel::chain_from_qemu_log(c.log);
    EXPECT_EQ(got.triple_fault, c.chain.triple_fault);
    // On a mismatch the chain that was read is printed in words, which is easier to compare with
    // the log than the raw fields.
    EXPECT_EQ(got.events, c.chain.events) << kmx::kernel::fault_chain(got.events, got.triple_fault);
  }
}

// The bytes must begin with 87 DB, or with one 66h and then 87 DB; what follows the instruction
// does not matter. DBh has mod 3, reg 3 and rm 3, so both operands are register 3. D9h has rm 1,
// another register, and 1Bh has mod 0, a memory operand.
TEST(MagicBreak, OnlyXchgBxBx) {
  const struct {
    std::vector<uint8_t> code;
    // The instruction's length in bytes, prefix included, or 0 when the code does not start with
    // the magic breakpoint, also when it is empty or cut off.
    size_t length;
  } cases[] = {
      {{0x87, 0xDB}, 2},        // xchg ebx,ebx (xchg bx,bx in 16-bit code)
      {{0x66, 0x87, 0xDB}, 3},  // xchg bx,bx
      {{0x87, 0xDB, 0x90}, 2},
      {{0x66, 0x66, 0x87, 0xDB}, 0},  // a second operand-size prefix
      {{0x2E, 0x87, 0xDB}, 0},        // a segment prefix
      {{0xF0, 0x87, 0xDB}, 0},        // lock
      {{0x67, 0x87, 0xDB}, 0},        // address size
      {{0xF3, 0x66, 0x87, 0xDB}, 0},
      {{0x87, 0xD9}, 0},  // xchg ecx,ebx
      {{0x87, 0x1B}, 0},  // xchg [ebx],ebx
      {{0x86, 0xDB}, 0},  // xchg bl,bl
      {{0x66, 0x87}, 0},  // cut off
      {{0x87}, 0},
      {{}, 0},
  };
  for (const auto& c : cases) {
    std::string bytes;
    // Printed in decimal, so 87h appears as 135 in a failure message.
    for (uint8_t b : c.code) bytes += " " + std::to_string(b);
    EXPECT_EQ(kmx::kernel::magic_break_length(c.code), c.length) << bytes;
  }
}

// The kernel pages' long lines (the chain in words, a finding) on a
// screen of `width` columns.
TEST(Lines, LongLinesGoOnIndentedUnderThem) {
  // A line breaks at the last space that fits and that space is dropped; a word longer than the
  // line is cut. Later pieces start with two spaces that count towards the width: at width 6 the
  // first piece holds six letters and the following ones four. "  0040h is under 67h" is exactly
  // 20 columns and stays whole.
  struct Case {
    std::vector<std::string> in;
    size_t width;
    std::vector<std::string> out;
  } const cases[] = {
      {{"short", ""}, 10, {"short", ""}},
      {{"exactly 10", "0123456789"}, 10, {"exactly 10", "0123456789"}},
      {{"one two three four"}, 10, {"one two", "  three", "  four"}},
      {{"abcdefghijklmn"}, 10, {"abcdefghij", "  klmn"}},
      {{"abcdefghijklmnop"}, 6, {"abcdef", "  ghij", "  klmn", "  op"}},
      {{"TSS 0018h: limit 0040h is under 67h"}, 20, {"TSS 0018h: limit", "  0040h is under 67h"}},
      {{"abcde"}, 2, {"ab", "  cde"}},  // no room beside the indent: the rest as it is, never a loop
  };
  // The first input line names the case in a failure, so a row needs at least one line.
  for (const Case& c : cases) EXPECT_EQ(kmx::kernel::wrap_lines(c.in, c.width), c.out) << c.in[0];
}

}  // namespace
