// The panel's rules, each on a table of cases, and the panel built from a
// backend that plays a small target.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "kormalix/displays/headless/headless.h"
#include "kormalix/displays/terminal/terminal.h"
#include "kormalix/machine_memory.h"
#include "kormalix/panel/code.h"
#include "kormalix/panel/panel.h"
#include "kormalix/panel/registers.h"
#include "kormalix/panel/screen_view.h"
#include "kormalix/panel/source.h"
#include "kormalix/panel/stop.h"
#include "kormalix/panel/text.h"
#include "machine/block.h"
#include "support.h"

namespace kmx::panel {
namespace {

// Drops the attributes, so a table can compare whole rows as plain strings; a test that cares
// about colour asks attr_of as well.
std::vector<std::string> texts(const std::vector<HostLine>& lines) {
  std::vector<std::string> out;
  for (const HostLine& l : lines) out.push_back(line_text(l));
  return out;
}

// The attribute of the span that holds `needle` in the line.
std::optional<uint8_t> attr_of(const HostLine& l, const std::string& needle) {
  // The first span from the left wins, and the needle must lie inside one span: text that runs
  // across the border of two gives nullopt, which equals no attribute.
  for (const HostSpan& s : l)
    if (s.text.find(needle) != std::string::npos) return s.attr;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Code.

// The instructions that the debugger's own tables get wrong, as Zydis gives
// them: each must take its real length so that the next line is right.
TEST(PanelCode, DecodesWhatTheDebuggersTablesDoNot) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
    uint32_t length;
  };
  // Numbers are hexadecimal with at least two digits and no prefix. A displacement is shown by its
  // sign: F8h in 8B 45 F8 is -8, hence [ebp-08]. The 32-bit immediate of the last case is cut to
  // 01.
  const Case cases[] = {
      {{0x0F, 0xB6, 0x45, 0x08}, "movzx eax, byte ptr [ebp+08]", 4},
      {{0x6B, 0xC0, 0x1C}, "imul eax, eax, 1C", 3},
      {{0xFF, 0x05, 0x00, 0x20, 0x10, 0x00}, "inc dword ptr [00102000]", 6},
      {{0x8B, 0x45, 0xF8}, "mov eax, dword ptr [ebp-08]", 3},
      {{0xE4, 0x64}, "in al, 64", 2},
      {{0xE6, 0x20}, "out 20, al", 2},
      {{0x0F, 0xA2}, "cpuid", 2},
      {{0xF3, 0x0F, 0x1E, 0xFB}, "endbr32", 4},
      {{0x66, 0x0F, 0xEF, 0xC0}, "pxor xmm0, xmm0", 4},
      {{0xDE, 0xC9}, "fmulp st1, st0", 2},
      {{0xC7, 0x05, 0x20, 0xC0, 0x04, 0x08, 0x01, 0, 0, 0}, "mov dword ptr [0804C020], 01", 10},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = c.bytes;
    // The ret right behind the instruction proves its length: movzx takes four bytes, so the ret
    // must come up at 1004h. The nops after it keep both away from the end of the input, where
    // decode leaves out what is cut off.
    bytes.push_back(0xC3);
    bytes.resize(32, 0x90);
    const std::vector<Instruction> insns = decode(bytes, 0x1000);
    ASSERT_GE(insns.size(), 2u) << c.text;
    EXPECT_EQ(insns[0].text, c.text);
    EXPECT_EQ(insns[0].length, c.length) << c.text;
    EXPECT_EQ(insns[1].address, 0x1000 + c.length) << c.text;
    EXPECT_EQ(insns[1].text, "ret") << c.text;
  }
}

// A cached instruction is used only where its bytes are still the same
// (code written since, a breakpoint's INT3 taken out, is decoded again).
TEST(PanelCode, CacheKeepsInstructionsWhileTheirBytesStay) {
  InstructionCache cache;
  std::vector<uint8_t> bytes = {0x90, 0xC3};
  bytes.resize(32, 0x90);
  // Two instructions are asked for, so only the nop at 1000h and the ret at 1001h can get into the
  // cache.
  EXPECT_EQ(decode(bytes, 0x1000, 2, &cache)[1].text, "ret");
  ASSERT_NE(cache.find(0x1001, std::span(bytes).subspan(1)), nullptr);
  EXPECT_EQ(decode(bytes, 0x1000, 2, &cache)[1].text, "ret");
  // The address stays and the byte goes from C3h to CCh: a cache that went by the address alone
  // would still answer ret here.
  bytes[1] = 0xCC;
  EXPECT_EQ(cache.find(0x1001, std::span(bytes).subspan(1)), nullptr);
  EXPECT_EQ(decode(bytes, 0x1000, 2, &cache)[1].text, "int3");
  // The byte at 1003h is 90h like the cached one at 1000h, but decoding ended before it, so a
  // match of the bytes without the address must not count.
  EXPECT_EQ(cache.find(0x1003, std::span(bytes).subspan(3)), nullptr);
}

TEST(PanelCode, BranchTargetsAndBytesThatAreNoInstruction) {
  // A branch counts from the end of its own instruction. The call ends at 08049005, plus 10h is
  // 08049015; the jz ends at 08049007, and F9h is -7, which leads back to 08049000.
  std::vector<uint8_t> bytes = {0xE8, 0x10, 0, 0, 0,  // call +10
                                0x74, 0xF9,           // jz back to the call
                                0x0F, 0x0B,           // ud2
                                0xFF, 0xFF,           // no instruction: one byte at a time
                                0xFF, 0xE0};          // jmp eax: no target to name
  bytes.resize(40, 0x90);
  const std::vector<Instruction> insns = decode(bytes, 0x08049000);
  ASSERT_GE(insns.size(), 6u);
  EXPECT_EQ(insns[0].text, "call 08049015");
  EXPECT_EQ(insns[0].target, 0x08049015u);
  EXPECT_EQ(insns[1].target, 0x08049000u);
  EXPECT_EQ(insns[2].text, "ud2");
  EXPECT_FALSE(insns[2].target);
  // After FF FF fails, decoding moves on by one byte and tries the second FF with the third, which
  // is again no instruction. The third FF then pairs with E0 as jmp eax, so skipping two bytes at
  // once would give one db too few.
  EXPECT_EQ(insns[3].text, "db FF");
  EXPECT_EQ(insns[3].length, 1u);
  EXPECT_EQ(insns[4].text, "db FF");
  EXPECT_EQ(insns[5].text, "jmp eax");
  EXPECT_FALSE(insns[5].target);
  // An instruction cut off at the end of the bytes read is left out, not
  // shown as bytes that are no instruction.
  const std::vector<Instruction> cut_off = decode(std::vector<uint8_t>{0x90, 0xB8, 0x01}, 0x1000);
  // B8 wants four bytes of immediate and finds one, so the list ends with the nop.
  ASSERT_EQ(cut_off.size(), 1u);
  EXPECT_EQ(cut_off[0].text, "nop");
}

// Decoding from a wrong byte gives other instructions; the listing must
// begin where one begins at EIP.
TEST(PanelCode, ListingStartLandsOnEip) {
  // 08049000: mov eax, C7C7C7C7 (its immediate holds what would decode as
  // other instructions), 08049005: nop, 08049006: ret (EIP).
  const std::vector<uint8_t> bytes = {0xB8, 0xC7, 0xC7, 0xC7, 0xC7, 0x90, 0xC3, 0x90, 0x90, 0x90};
  struct Case {
    std::optional<uint32_t> function;
    uint32_t eip, start;
  };
  // In the third case decoding from 08049003 reads C7 C7 and four bytes of immediate, six in all,
  // and ends at 08049009, past EIP. The search from the first byte then goes 08049000, 08049005,
  // 08049006 and lands. An EIP outside the bytes comes back as it is, since there is nothing to
  // search.
  const Case cases[] = {
      {0x08049000, 0x08049006, 0x08049000},    // the function's start
      {std::nullopt, 0x08049006, 0x08049000},  // the earliest byte that lands on EIP
      {0x08049003, 0x08049006, 0x08049000},    // a function start that does not land: searched
      {std::nullopt, 0x08049000, 0x08049000},  // EIP at the first byte
      {std::nullopt, 0x08050000, 0x08050000},  // EIP outside the bytes
  };
  for (const Case& c : cases) EXPECT_EQ(listing_start(bytes, 0x08049000, c.eip, c.function), c.start) << std::hex << c.eip;
  const std::vector<Instruction> insns = decode(bytes, 0x08049000);
  ASSERT_GE(insns.size(), 3u);
  EXPECT_EQ(insns[2].address, 0x08049006u);
  // The listing: one instruction before EIP's, three in all.
  const std::vector<Instruction> around = listing(bytes, 0x08049000, 0x08049006, std::nullopt, 1, 3);
  ASSERT_EQ(around.size(), 3u);
  EXPECT_EQ(around[0].address, 0x08049005u);
  EXPECT_EQ(around[1].text, "ret");
  // Five instructions before EIP are asked for but just two exist, at 08049000 and 08049005, so
  // the listing starts at the first instead of reaching back before the bytes.
  EXPECT_EQ(listing(bytes, 0x08049000, 0x08049006, std::nullopt, 5, 3)[0].address, 0x08049000u);

  // From the first byte: mov al, 90 then a mov eax whose immediate runs
  // past EIP; the second byte likewise. The fourth lands: nop, nop.
  const std::vector<uint8_t> overshoot = {0xB0, 0x90, 0xB8, 0x90, 0x90, 0xC3, 0x90, 0x90, 0x90, 0x90};
  // From 08049002 the mov eax takes five bytes and ends at 08049007, two past EIP, and both
  // earlier bytes run into that same instruction. From 08049003 the two nops end exactly at
  // 08049005.
  EXPECT_EQ(listing_start(overshoot, 0x08049000, 0x08049005, std::nullopt), 0x08049003u);
}

TEST(PanelCode, FunctionStartFromItsName) {
  struct Case {
    const char* described;
    uint32_t address;
    std::optional<uint32_t> start;
  };
  // The start is the address less the offset in the name: 0804901C less 1Ch is 08049000, and a
  // name without an offset is at its start already. An offset greater than the address, 12345h
  // against 1000h, would wrap below zero, so it gives no start, like an offset that is no number.
  const Case cases[] = {
      {"main+0x1c", 0x0804901C, 0x08049000},
      {"main", 0x08049000, 0x08049000},
      {"", 0x08049000, std::nullopt},
      {"libc.so.6+0x12345", 0x1000, std::nullopt},  // past the address: no function start
      {"f+0xzz", 0x1000, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(function_start(c.described, c.address), c.start) << c.described;
}

// The lines: EIP's about a quarter down and marked, breakpoints starred,
// a source line before the first instruction of each line, targets named.
TEST(PanelCode, LinesMarkEipBreakpointsSourceAndTargets) {
  // Twelve instructions of one byte each from 1000h to 100Bh. The call is given length 1 as well,
  // so the addresses stay in a row and the expected lines are easy to count.
  std::vector<Instruction> insns;
  for (uint32_t i = 0; i < 12; ++i) insns.push_back({0x1000 + i, 1, "nop", std::nullopt});
  insns[5] = {0x1005, 1, "call 00002000", 0x2000};
  CodeNames names;
  names.describe = [](uint32_t a) { return a == 0x2000 ? std::string("compute") : std::string(); };
  names.source = [](uint32_t a) -> std::optional<SourcePlace> {
    if (a < 0x1004) return std::nullopt;
    return SourcePlace{"demo.c", "/src/demo.c", a < 0x1006 ? 12 : 13};
  };
  names.text = [](const SourcePlace& p) -> std::optional<std::string> {
    if (p.line == 12) return std::string("x = compute(3);");
    return std::nullopt;
  };
  // A quarter of eight rows is two, so the list starts two instructions before EIP, at 1003h. The
  // two source rows count against the eight, which leaves room for six instructions.
  const std::vector<HostLine> lines = code_lines(insns, 0x1005, 8, names, {0x1006});
  EXPECT_EQ(texts(lines), (std::vector<std::string>{
                              "    00001003  nop",
                              "   demo.c:12  x = compute(3);",
                              "    00001004  nop",
                              " => 00001005  call 00002000 <compute>",
                              "   demo.c:13",
                              "*   00001006  nop",
                              "    00001007  nop",
                              "    00001008  nop",
                          }));
  EXPECT_EQ(attr_of(lines[3], "call"), kHostMark);
  EXPECT_EQ(attr_of(lines[2], "nop"), kHostPlain);
  EXPECT_EQ(attr_of(lines[1], "demo.c"), kHostDim);
  // The limit holds for rows of both sorts, source and code, down to a panel with no room for code
  // at all.
  EXPECT_EQ(code_lines(insns, 0x1005, 3, names, {}).size(), 3u);
  EXPECT_TRUE(code_lines(insns, 0x1005, 0, names, {}).empty());
}

// ---------------------------------------------------------------------------
// Registers.

TEST(PanelRegisters, EflagsNamesEveryFlag) {
  struct Case {
    uint32_t eflags;
    const char* text;
  };
  // Capitals mean set, small letters clear. 246h is 200h (IF), 40h (ZF), 4 (PF) and 2, a bit that
  // is set in every case of a real processor and has no name here. IOPL is the two bits 12 and 13:
  // 3000h gives 3, 1000h gives 1.
  const Case cases[] = {
      {0x00000002, "[ cf pf af zf sf tf if df of nt rf vm ac vif vip id ] IOPL=0"},
      {0x00000246, "[ cf PF af ZF sf tf IF df of nt rf vm ac vif vip id ] IOPL=0"},
      {0x00000001 | 0x10 | 0x80 | 0x100 | 0x400 | 0x800, "[ CF pf AF zf SF TF if DF OF nt rf vm ac vif vip id ] IOPL=0"},
      {0x00003000 | 0x4000 | 0x10000 | 0x20000, "[ cf pf af zf sf tf if df of NT RF VM ac vif vip id ] IOPL=3"},
      {0x00040000 | 0x80000 | 0x100000 | 0x200000 | 0x1000, "[ cf pf af zf sf tf if df of nt rf vm AC VIF VIP ID ] IOPL=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(eflags_text(c.eflags), c.text) << std::hex << c.eflags;
}

TEST(PanelRegisters, X87ValuesAndTags) {
  struct Case {
    std::vector<uint8_t> value;  // little-endian, 10 bytes
    const char* text;
  };
  // The last two bytes hold the sign and a 15-bit exponent with a bias of 3FFFh, the eight before
  // them the significand with its integer bit written out. For -2.5: C000h is a minus and 2 to the
  // power 1, A0h on top is 1.25. With exponent 7FFFh, 80h on top is infinity and C0h a nan.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}, "1"},    {{0, 0, 0, 0, 0, 0, 0, 0xA0, 0x00, 0xC0}, "-2.5"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "0"},             {{0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F}, "inf"},
      {{0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0xFF}, "-inf"}, {{0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x7F}, "nan"},
  };
  for (const Case& c : cases) EXPECT_EQ(x87_value(c.value), c.text) << c.text;
  // TOP = 6: st0 is physical register 6, st1 is 7, st2 is 0, st3 is 1.
  // Tags of the physical registers: 6 valid (00), 7 zero (01), 0 special
  // (10), the others empty (11).
  const uint16_t ftag = 0b01'00'11'11'11'11'11'10;
  // TOP sits in bits 11 to 13 of the status word, and the tag of physical register n in bits 2n
  // and 2n+1 of the tag word. The number of an st register is added to TOP modulo 8, so st2 wraps
  // round to register 0: without the wrap its tag would be looked for past the end of the word.
  const uint16_t fstat = 6 << 11;
  EXPECT_EQ(x87_tag(ftag, fstat, 0), "valid");
  EXPECT_EQ(x87_tag(ftag, fstat, 1), "zero");
  EXPECT_EQ(x87_tag(ftag, fstat, 2), "special");
  EXPECT_EQ(x87_tag(ftag, fstat, 3), "empty");
  // The bytes come lowest first and are written highest first.
  EXPECT_EQ(register_hex(std::vector<uint8_t>{0x34, 0x12}), "1234");
}

// The machine's registers a group a line, every value that changed since the
// last stop marked, and nothing marked at the first stop.
TEST(PanelRegisters, ChangedValuesAreMarked) {
  Registers r{};
  r.eax = 1;
  r.eip = 0x08049000;
  r.eflags = 0x246;
  // Values are raw bytes, lowest first, and their count sets the digits shown: two bytes of cs
  // make 0023, four of gs_base make F7D85000.
  const std::vector<MachineRegister> machine = {{"segment", "cs", {0x23, 0}},
                                                {"segment", "ds", {0x2B, 0}},
                                                {"base", "gs_base", {0, 0x50, 0xD8, 0xF7}},
                                                {"control", "cr0", {0x11, 0, 0, 0x80}}};
  const RegisterValues first = register_values(r, machine);
  // The empty map stands for a first stop: a register without an earlier value counts as
  // unchanged, or the whole panel would light up.
  for (const HostLine& l : register_lines(r, machine, {}, 40))
    for (const HostSpan& s : l) EXPECT_NE(s.attr, kHostMark) << line_text(l);

  Registers r2 = r;
  r2.eax = 2;
  std::vector<MachineRegister> machine2 = machine;
  // Bit 31 of cr0 goes, 80000011 to 00000011, and eax goes from 1 to 2; these two are the changes
  // that the marks below must show.
  machine2[3].value = {0x11, 0, 0, 0};  // cr0: paging off
  const std::vector<HostLine> lines = register_lines(r2, machine2, first, 40);
  // Three registers of twelve characters and the blanks between them take 38 of the 40 columns.
  // The flags' row is longer than 40 and comes back whole: cutting to the width is left to
  // fit_sections.
  EXPECT_EQ(texts(lines), (std::vector<std::string>{
                              "eax 00000002 ebx 00000000 ecx 00000000",
                              "edx 00000000 esi 00000000 edi 00000000",
                              "esp 00000000 ebp 00000000 eip 08049000",
                              "eflags 00000246 [ cf PF af ZF sf tf IF df of nt rf vm ac vif vip id ] IOPL=0",
                              "cs 0023 ds 002B",
                              "gs_base F7D85000",
                              "cr0 00000011",
                          }));
  EXPECT_EQ(attr_of(lines[0], "00000002"), kHostMark);
  // attr_of stops at the first match, which is ebx: the mark belongs to the value that changed and
  // does not spread over its row.
  EXPECT_EQ(attr_of(lines[0], "00000000"), kHostPlain);
  EXPECT_EQ(attr_of(lines[6], "00000011"), kHostMark);
  EXPECT_EQ(attr_of(lines[4], "0023"), kHostPlain);
}

TEST(PanelRegisters, X87AndSseLines) {
  const std::vector<MachineRegister> machine = {
      {"x87", "st0", {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}},
      {"x87", "fstat", {0, 0x38}},    // TOP = 7
      {"x87", "ftag", {0xFF, 0x3F}},  // physical 7 valid, the rest empty
      {"sse", "xmm0", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"sse", "mxcsr", {0x80, 0x1F, 0, 0}},
  };
  // st0 is physical register 7 here, whose tag is the top two bits of 3FFFh, 00 for valid. The
  // control words share one row at the end, although fstat and ftag stand before xmm0 in the
  // input.
  EXPECT_EQ(texts(vector_lines(machine, {}, 80)), (std::vector<std::string>{
                                                       "st0 3FFF8000000000000000 valid 1",
                                                       "xmm0 100F0E0D0C0B0A090807060504030201",
                                                       "fstat 3800 ftag 3FFF mxcsr 00001F80",
                                                   }));
}

// ---------------------------------------------------------------------------
// Stop, fitting, text.

TEST(PanelStop, WordsFromTheHostTheMachineOrTheReason) {
  struct Case {
    uint32_t result;
    const char *host, *machine, *ended, *words;
  };
  // The host's words come first, then the machine's, and the number is put into words only when
  // both are empty. Small numbers are processor exceptions, 256 and up are signals: 262 is signal
  // 6, SIGABRT. A number without a name, such as 40, is shown as it is.
  const Case cases[] = {
      {3, "breakpoint 2 at parse+0x1c", "SIGTRAP", "", "breakpoint 2 at parse+0x1c"},
      {14, "", "SIGSEGV at 00000000 (read)", "", "SIGSEGV at 00000000 (read)"},
      {3, "", "", "", "breakpoint trap"},
      {1, "", "", "", "debug trap"},
      {13, "", "", "", "general protection fault"},
      {0, "", "", "", "divide error"},
      {kStopOrdinary, "", "", "", "stopped where asked"},
      {kStopBreak, "", "", "", "break key"},
      {kStopEnded, "", "", "exited with status 3", "exited with status 3"},
      {kStopEnded, "", "", "", "the program ended"},
      {40, "", "", "", "exception 40"},
      {256 + 6, "", "", "", "SIGABRT"},
      {256 + 10, "", "", "", "SIGUSR1"},
  };
  for (const Case& c : cases) EXPECT_EQ(stop_words(c.result, c.host, c.machine, c.ended), c.words) << c.result;
}

TEST(PanelFit, SectionsThatDoNotFitAreLeftOutFromTheBottom) {
  const std::vector<Section> sections = {
      {"Stop", "", {{{"single step", kHostMark}}}},
      {"Empty", "", {}},
      {"Code", "main+0x10", {{{"a", kHostPlain}}, {{"b", kHostPlain}}}},
      {"Long", "", {{{"1", kHostPlain}}, {{"2", kHostPlain}}, {{"3", kHostPlain}}}},
      {"Short", "", {{{"x", kHostPlain}}}},
  };
  struct Case {
    Display::Size size;
    std::vector<std::string> lines;
  };
  // With its title Stop takes two rows, Code three, Long four and Short two; Empty has no lines
  // and gets no title. In eight rows Long would end at row nine, and Short stays out too although
  // three rows are free, so the order of the sections never has a gap. One row holds no title with
  // a line under it, so nothing is shown.
  const Case cases[] = {
      {{12, 20}, {" Stop       ", "single step", " Code  main+", "a", "b", " Long       ", "1", "2", "3", " Short      ", "x"}},
      {{12, 8}, {" Stop       ", "single step", " Code  main+", "a", "b"}},  // Long does not fit: it and all after are left out
      {{6, 2}, {" Stop ", "single"}},
      {{12, 1}, {}},
      {{0, 50}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts(fit_sections(sections, c.size)), c.lines) << c.size.columns << "x" << c.size.rows;
  EXPECT_EQ(fit_sections(sections, {12, 3})[0][0].attr, kHostTitle);
}

TEST(PanelText, WidthsCutsAndCaptures) {
  // Widths are counted in characters, not bytes: U+2588 takes three bytes in UTF-8 and one column.
  // Cutting by bytes would split it.
  EXPECT_EQ(text_width("a\u2588b"), 3u);
  EXPECT_EQ(cut("a\u2588bc", 2), "a\u2588");
  EXPECT_EQ(cut("abc", 5), "abc");
  EXPECT_EQ(code_points("a\u2588"), std::u32string(U"a\u2588"));
  // Each byte that starts no whole character becomes one U+FFFD, and reading goes on with the next
  // byte, so the z after a bad FFh survives.
  EXPECT_EQ(code_points("\xE2\x96"), std::u32string(U"\uFFFD\uFFFD"));  // cut off
  EXPECT_EQ(code_points("\xFFz"), std::u32string(U"\uFFFDz"));
  const HostLine l = {{"ab", kHostMark}, {"\u2588cd", kHostDim}};
  EXPECT_EQ(cut(l, 3), (HostLine{{"ab", kHostMark}, {"\u2588", kHostDim}}));
  // Trailing blanks go even where they lie in two spans, while an empty row stays as an empty
  // line, so that a capture keeps the rows of the panel.
  EXPECT_EQ(panel_text({{{"x  ", kHostPlain}, {"  ", kHostMark}}, {}, {{"y", kHostPlain}}}), "x\n\ny\n");
}

TEST(PanelText, LastLinesOfWhatATargetWrote) {
  struct Case {
    const char* text;
    size_t count;
    std::vector<std::string> want;
  };
  // A newline ends a line and does not begin another, so "b\nc\n" has no empty line after c; an
  // empty line in the middle counts. The carriage return is dropped, and ESC and FFh become dots,
  // which keeps a target's control sequences from acting on the terminal that shows the panel.
  const Case cases[] = {
      {"", 4, {}},
      {"\n", 4, {}},
      {"hello\n", 4, {"hello"}},
      {"a\nb\nc", 2, {"b", "c"}},
      {"a\nb\nc\n", 2, {"b", "c"}},
      {"a\nb\n", 5, {"a", "b"}},
      {"\nx", 5, {"", "x"}},
      {"a\n\nb", 2, {"", "b"}},
      {"ok\r\n\x1B[1m\xFF", 3, {"ok", ".[1m."}},
      {"a\nb", 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(last_lines(c.text, c.count), c.want) << c.text;
}

TEST(PanelBreakpoints, LinesWithHitCounts) {
  std::vector<commands::Breakpoint> bps(3);
  bps[0] = {1, commands::Breakpoint::Kind::Break, "compute", 0x08049176, 1, true, 2, 0, ""};
  bps[1] = {2, commands::Breakpoint::Kind::Watch, "counter", 0x0804C020, 4, true, 0, 0, "counter > 3"};
  bps[2] = {4, commands::Breakpoint::Kind::TBreak, "demo.c:12", 0x08049190, 1, false, 0, 1, ""};
  const std::vector<HostLine> lines = breakpoint_lines(bps);
  // The number is the breakpoint's own, not its place in the list: 3 is skipped. Hits, ignore
  // counts and conditions show up only when they are not zero or empty, and a disabled breakpoint
  // has an n and is dimmed as a whole.
  EXPECT_EQ(texts(lines), (std::vector<std::string>{
                              "1 break   y 08049176 compute  hits 2",
                              "2 watch   y 0804C020 counter  if counter > 3",
                              "4 tbreak  n 08049190 demo.c:12  ignore 1",
                          }));
  EXPECT_EQ(lines[2][0].attr, kHostDim);
}

// ---------------------------------------------------------------------------
// Source files.

TEST(PanelSource, FoundByPathThenBesideTheProgramAndKept) {
  vxltest::TempDir dir;
  std::filesystem::create_directories(dir / "src");
  std::filesystem::create_directories(dir / "bin");
  dir.write("src/demo.c", "int main(void)\n{\n\treturn f(3);\r\n}\n");
  dir.write("bin/beside.c", "one\ntwo\n");
  SourceFiles files;
  // Takes the path of the program, not of its directory; files are then looked for by their bare
  // name next to it.
  files.look_beside((dir / "bin/demo").string());
  const SourcePlace by_path{"demo.c", (dir / "src/demo.c").string(), 3};
  // The file has a tab in front and a carriage return at the end: the tab becomes eight blanks, as
  // a cell display has no tab stops, and the carriage return goes.
  EXPECT_EQ(files.line(by_path), "        return f(3);");
  EXPECT_EQ(files.line({"beside.c", "/nowhere/beside.c", 2}), "two");
  EXPECT_EQ(files.line({"missing.c", "/nowhere/missing.c", 1}), std::nullopt);
  EXPECT_EQ(files.line({"demo.c", (dir / "src/demo.c").string(), 9}), std::nullopt);
  // Read once: a change of the file afterwards is not seen.
  dir.write("src/demo.c", "changed\n");
  EXPECT_EQ(files.line(by_path), "        return f(3);");

  const std::vector<HostLine> around = files.around(by_path, 3);
  EXPECT_EQ(texts(around), (std::vector<std::string>{"      2  {", "=>    3          return f(3);", "      4  }"}));
  EXPECT_EQ(attr_of(around[1], "return"), kHostMark);
  // At the top of the file the lines start at its first.
  EXPECT_EQ(texts(files.around({"demo.c", (dir / "src/demo.c").string(), 1}, 3))[0], "=>    1  int main(void)");
  // No lines rather than a message, so that fit_sections leaves the whole section out.
  EXPECT_TRUE(files.around({"missing.c", "/nowhere/missing.c", 1}, 3).empty());
}

// ---------------------------------------------------------------------------
// The target's screen.

TEST(PanelScreen, PictureInBlocksOfTheNearestColour) {
  EXPECT_EQ(nearest_text_colour(0x000000), 0);
  EXPECT_EQ(nearest_text_colour(0xFFFFFF), 15);
  EXPECT_EQ(nearest_text_colour(0xAA0000), 4);
  EXPECT_EQ(nearest_text_colour(0xF05050), 12);
  EXPECT_EQ(nearest_text_colour(0x0000B0), 1);
  struct Shade {
    uint32_t rgb;
    char32_t block;
  };
  // The block gets denser with the brightness: dark blue and dark red share the lightest one,
  // U+2591, and white fills the cell. The colour itself is carried by the attribute.
  const Shade shades[] = {{0x000080, U'\u2591'}, {0xAA0000, U'\u2591'}, {0x555555, U'\u2592'}, {0xAAAAAA, U'\u2593'}, {0xFFFFFF, U'\u2588'}};
  for (const Shade& s : shades) EXPECT_EQ(shade(s.rgb), s.block) << std::hex << s.rgb;
  // 4 x 2 pixels in 2 x 1 cells: the left one a quarter dark red, nearest
  // to black; the right one three reds and a light red, a brighter red.
  Picture pic{4, 2, {0, 0, 0xAA0000, 0xAA0000, 0, 0xAA0000, 0xAA0000, 0xFF5555}};
  // Each cell covers 2 x 2 pixels. The left one has a mean of about 2A0000, nearest to black,
  // which is a blank. The right one has a mean of about BF1515, still nearest to colour 4, but
  // bright enough for U+2592 where AA0000 alone gives U+2591.
  const std::vector<HostLine> lines = picture_lines(pic, 2, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (HostLine{{" ", 0}, {"\u2592", 4}}));
  EXPECT_TRUE(picture_lines({}, 40, 12).empty());
}

TEST(PanelScreen, TerminalsLastLines) {
  MachineMemory m;
  m.video().rows = 25;
  for (unsigned y = 0; y < 25; ++y)
    for (unsigned x = 0; x < 80; ++x) m.set_text(x, y, ' ', 7);
  const char* rows[] = {"first", "second", "", "third \xDB"};
  for (unsigned y = 0; y < 4; ++y)
    for (unsigned x = 0; rows[y][x] != 0; ++x) m.set_text(x, y, static_cast<uint8_t>(rows[y][x]), 7);
  // The 21 blank rows at the bottom are skipped before the three are counted, while the blank row
  // between texts stays. Byte DBh is the full block of the PC's character set and comes out as
  // U+2588.
  EXPECT_EQ(texts(terminal_lines(m, 3, 40)), (std::vector<std::string>{"second", "", "third \u2588"}));
  EXPECT_EQ(texts(terminal_lines(m, 2, 3)), (std::vector<std::string>{"", "thi"}));
}

// ---------------------------------------------------------------------------
// The displays' room.

TEST(PanelRoom, TerminalHasRoomFrom120By50) {
  struct Case {
    int cols, lines;
    Display::Size size;
  };
  // The debugger keeps 80 columns, and the panel needs at least 40 beside them: 119 columns or 49
  // lines give none. The height stays at 50 in a terminal of 60 lines.
  const Case cases[] = {{80, 50, {}}, {119, 60, {}}, {120, 49, {}}, {120, 50, {40, 50}}, {200, 60, {120, 50}}};
  for (const Case& c : cases) EXPECT_EQ(terminal_panel_size(c.cols, c.lines), c.size) << c.cols << "x" << c.lines;
}

TEST(PanelRoom, HeadlessPanelWordAndRoom) {
  const std::deque<ScriptItem> items = parse_key_script("F7 panel:/tmp/p.txt dump:/tmp/d.txt");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].kind, ScriptItem::Kind::Panel);
  EXPECT_EQ(items[1].path, "/tmp/p.txt");
  // The headless display offers room only when the panel is on and the script captures it. With
  // either missing the size is zero, and there is no panel to build.
  EXPECT_EQ(make_headless_display("F7 panel:p.txt", true)->panel_size(), (Display::Size{80, 50}));
  EXPECT_EQ(make_headless_display("F7 panel:p.txt", false)->panel_size(), (Display::Size{}));
  EXPECT_EQ(make_headless_display("F7 dump:d.txt", true)->panel_size(), (Display::Size{}));
}

// ---------------------------------------------------------------------------
// The panel of a stop, from a backend that plays a small target.

class PlayedTarget : public Backend {
 public:
  Registers regs{};
  // Decides which view the panel asks show for: without video the terminal's text, in mode 13h the
  // picture.
  uint16_t mode = kTargetNoVideo;
  // Holds just the bytes a test sets; read_memory fills the others with 90h, so code around them
  // decodes as one-byte nops and the listing stays in step.
  std::map<uint32_t, uint8_t> memory;
  std::string facts;
  int shows = 0;

  Registers registers() override { return regs; }
  SystemInfo system() override {
    SystemInfo s;
    s.mode = mode;
    return s;
  }
  void read_memory(uint32_t address, std::span<uint8_t> out) override {
    for (size_t i = 0; i < out.size(); ++i) {
      const auto it = memory.find(address + static_cast<uint32_t>(i));
      out[i] = it == memory.end() ? 0x90 : it->second;
    }
  }
  // The target never really runs in these tests: they change regs between two builds to play a new
  // stop.
  uint32_t trace(RunControl&) override { return kStopOrdinary; }
  uint32_t run_to(uint32_t, RunControl&) override { return kStopOrdinary; }
  uint32_t run(RunControl&) override { return kStopOrdinary; }
  // View 0 a picture (a red pixel in mode 13h), view 1 a terminal line.
  void show(int view, MachineMemory& m) override {
    ++shows;
    if (view == 0) {
      std::fill(m.vram().begin(), m.vram().begin() + 320 * 200, uint8_t{0});
      // Row 0 here and rows 1 to 15 below make a block of 8 x 16 pixels in colour 4, as wide as
      // one of the 40 cells that 320 pixels are drawn in.
      std::fill(m.vram().begin(), m.vram().begin() + 8, uint8_t{4});
      for (unsigned y = 1; y < 16; ++y) std::fill_n(m.vram().begin() + y * 320, 8, uint8_t{4});
      // The DAC has six bits a colour: 2Ah of 3Fh is AAh of FFh, so the block is AA0000, exactly
      // text colour 4.
      m.video().dac[4][0] = 0x2A;
      m.video().dac[4][1] = 0;
      m.video().dac[4][2] = 0;
    } else {
      const char* text = "hello from the target";
      for (unsigned x = 0; text[x] != 0; ++x) m.set_text(x, 0, static_cast<uint8_t>(text[x]), 7);
    }
  }
  StopFacts stop_facts() override { return {std::nullopt, facts}; }
  std::string port;
  std::string debug_port_text() override { return port; }
  std::vector<MachineRegister> machine_registers() override { return {{"segment", "cs", {0x23, 0}}}; }
  std::string describe(uint32_t a) override {
    if (a >= 0x08049000 && a < 0x08049010) return a == 0x08049000 ? "main" : "main+0x" + hex(a - 0x08049000, 1);
    if (a == 0x08049100) return "compute";
    return {};
  }
  std::string source_path = "/nowhere/demo.c";
  std::optional<SourcePlace> source_place(uint32_t a) override {
    // The change of line falls on 08049005, the EIP of at_main, so a source row must stand right
    // above the marked instruction.
    if (a >= 0x08049000 && a < 0x08049010) return SourcePlace{"demo.c", source_path, a < 0x08049005 ? 3 : 4};
    return std::nullopt;
  }
  std::vector<CallFrame> backtrace(int max) override {
    std::vector<CallFrame> f = {{regs.eip, describe(regs.eip), source_place(regs.eip)}, {0xF7D00000, "__libc_start_main+0x8", {}}};
    // Only shortens or keeps the list: the smaller of the two sizes is taken, so no empty frames
    // are added when more are asked for.
    f.resize(std::min<size_t>(f.size(), static_cast<size_t>(max)));
    return f;
  }
};

// The titles of the panel's sections, in order.
std::vector<std::string> titles(const std::vector<HostLine>& lines) {
  std::vector<std::string> out;
  // Titles are told by their attribute, not their text, so a row of code or output that looks like
  // one is not counted. Their padding to the panel's width is trimmed for the comparison.
  for (const HostLine& l : lines)
    if (!l.empty() && l[0].attr == kHostTitle) {
      std::string t = line_text(l);
      while (!t.empty() && t.back() == ' ') t.pop_back();
      out.push_back(t);
    }
  return out;
}

bool has_line(const std::vector<HostLine>& lines, const std::string& text) {
  // Looks for a part of a row in any section, so a text expected to be absent must not occur
  // elsewhere in the panel either.
  for (const HostLine& l : lines)
    if (line_text(l).find(text) != std::string::npos) return true;
  return false;
}

PlayedTarget at_main() {
  PlayedTarget t;
  t.regs.eip = 0x08049005;
  t.regs.eflags = 0x246;
  // 08049000: push ebp; mov ebp, esp; movzx eax, byte [ebp+8]
  // 08049005: call compute (08049100); 0804900A: ret
  const uint8_t code[] = {0x55, 0x89, 0xE5, 0x90, 0x90, 0xE8, 0xF6, 0x00, 0x00, 0x00, 0xC3};
  // The call ends at 0804900A, and F6h more is 08049100, the address that describe names compute.
  // The two bytes 90h before it are nops.
  for (uint32_t i = 0; i < sizeof code; ++i) t.memory[0x08049000 + i] = code[i];
  return t;
}

TEST(PanelBuild, EverySectionOfAStop) {
  PlayedTarget t = at_main();
  t.facts = "SIGINT sent by process 1";
  vxltest::TempDir dir;
  // A real file in place of /nowhere/demo.c: without it the Source section would have no lines and
  // be left out.
  t.source_path = dir.write("demo.c", "int main(void)\n{\n  int x = 3;\n  return compute(x);\n}\n").string();
  Panel p;
  std::vector<commands::Breakpoint> bps(1);
  // Set on the mov at 08049001, away from EIP, so the star and the arrow are checked on different
  // rows.
  bps[0] = {1, commands::Breakpoint::Kind::Break, "main+1", 0x08049001, 1, true, 1, 0, ""};
  const std::vector<std::string> answers = {"old", "Breakpoint 1 at 0x8049000"};
  StopContext c;
  c.result = kStopBreak;
  c.breakpoints = bps;
  c.answers = answers;
  const std::vector<HostLine> lines = p.build(t, c, {80, 50});
  EXPECT_EQ(titles(lines), (std::vector<std::string>{" Stop", " Code  main+0x5", " Source  demo.c:4", " Backtrace", " Registers",
                                                     " Breakpoints", " Screen", " Answers"}));
  EXPECT_TRUE(has_line(lines, "SIGINT sent by process 1"));
  EXPECT_TRUE(has_line(lines, "*   08049001  mov ebp, esp"));
  EXPECT_TRUE(has_line(lines, " => 08049005  call 08049100 <compute>"));
  EXPECT_TRUE(has_line(lines, "   demo.c:4"));
  EXPECT_TRUE(has_line(lines, "#1 F7D00000 __libc_start_main+0x8"));
  EXPECT_TRUE(has_line(lines, "=>    4    return compute(x);"));
  EXPECT_TRUE(has_line(lines, "cs 0023"));
  EXPECT_TRUE(has_line(lines, "hello from the target"));
  EXPECT_TRUE(has_line(lines, "Breakpoint 1 at 0x8049000"));
  for (const HostLine& l : lines) EXPECT_LE(text_width(line_text(l)), 80u);

  // The host's words win over the machine's.
  c.words = "breakpoint 1 at main";
  EXPECT_TRUE(has_line(p.build(t, c, {80, 50}), "breakpoint 1 at main"));
}

// A kernel's debug port: its last lines right under the stop's words.
TEST(PanelBuild, DebugPortsLastLinesUnderTheStop) {
  PlayedTarget t = at_main();
  // Six lines, of which the last four are shown: boot and one fall off the top. The carriage
  // return goes, and 01h becomes a dot.
  t.port = "boot\none\ntwo\r\nthree\nfour\nfi\x01ve";
  Panel p;
  const std::vector<HostLine> lines = p.build(t, StopContext{}, {80, 50});
  const std::vector<std::string> got = titles(lines);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1], " Debug port  E9h");
  EXPECT_TRUE(has_line(lines, "two"));
  EXPECT_TRUE(has_line(lines, "fi.ve"));
  EXPECT_FALSE(has_line(lines, "one"));
}

TEST(PanelBuild, ChangesSinceTheLastStopAndSmallRoom) {
  PlayedTarget t = at_main();
  Panel p;
  // The result is not needed, but the panel keeps this stop's values: without the first build the
  // second would be a first stop and mark nothing. Both must go through the same Panel.
  p.build(t, {}, {80, 50});
  t.regs.eax = 0x1234;
  const std::vector<HostLine> lines = p.build(t, {}, {80, 50});
  bool marked = false;
  for (const HostLine& l : lines) marked = marked || attr_of(l, "00001234") == kHostMark;
  EXPECT_TRUE(marked);
  // 12 rows: four lines of code, and the registers no longer fit.
  EXPECT_EQ(titles(p.build(t, {}, {40, 12})), (std::vector<std::string>{" Stop", " Code  main+0x5", " Backtrace"}));
  // No room gives no rows, not a row of cut titles.
  EXPECT_TRUE(p.build(t, {}, {0, 0}).empty());
}

// A machine whose questions fail: the panel says so, and nothing leaves it.
TEST(PanelBuild, MachineThatFailsAQuestion) {
  struct Failing final : PlayedTarget {
    std::vector<CallFrame> backtrace(int) override { throw std::runtime_error("the stub hung up"); }
  };
  Failing t;
  t.regs = at_main().regs;
  Panel p;
  const std::vector<HostLine> lines = p.build(t, {}, {60, 50});
  // One title and one message: sections that could have been built are dropped along with the one
  // that failed, and the exception ends inside build.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(line_text(lines[1]), "cannot be built: the stub hung up");
  EXPECT_EQ(lines[1][0].attr, kHostError);
}

TEST(PanelBuild, PictureOfAGraphicsTarget) {
  PlayedTarget t = at_main();
  // The mode alone switches the Screen section from the terminal's text to the picture.
  t.mode = kTargetMode13h;
  Panel p;
  const std::vector<HostLine> lines = p.build(t, {}, {80, 50});
  ASSERT_TRUE(has_line(lines, "\u2591"));
  // The red block of the picture's top left corner, the rest black.
  for (const HostLine& l : lines)
    if (line_text(l).starts_with("\u2591")) {
      EXPECT_EQ(l[0], (HostSpan{"\u2591", 4}));
      // The black cells count as blanks, so the row is the full 40 wide though only its first cell
      // is visible.
      EXPECT_EQ(text_width(line_text(l)), 40u);
      break;
    }
}

}  // namespace
}  // namespace kmx::panel
