// Kernel debugging on the emulated PC: the test kernels (Multiboot ELF
// files linked at 1 MiB, which the machine loads as any ELF image) and
// hand-assembled images, driven through the backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kormalix/backends/pc/kernel.h"
#include "kormalix/machine_memory.h"
#include "machine/block.h"
#include "pc_fixture.h"

namespace {

using namespace pctest;
using kmx::kStopBreak;
using kmx::kVectorBreakpoint;

const std::string kKernels = PC_KERNELS;

std::unique_ptr<kmx::PcBackend> boot(const std::string& kernel, bool magic_break = true) {
  kmx::BackendOptions o;
  o.target = kKernels + "/" + kernel + ".elf";
  o.magic_break = magic_break;
  return std::make_unique<kmx::PcBackend>(o);
}

bool has_line(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// ---------------------------------------------------------------------------
// The rules

TEST(PcKernelRules, MagicBreaksAreFoundOnlyAtInstructionBoundaries) {
  struct Case {
    const char* name;
    Bytes code;
    std::vector<uint32_t> at;  // offsets
  } const cases[] = {
      {"alone", {0x87, 0xDB}, {0}},
      {"operand_size", {0x66, 0x87, 0xDB}, {0}},
      {"after_others", {0x90, 0x31, 0xC0, 0x66, 0x87, 0xDB, 0x87, 0xDB}, {3, 6}},
      {"inside_an_immediate", {0xB8, 0x87, 0xDB, 0x87, 0xDB, 0x90}, {}},           // mov eax,0DB87DB87h; nop
      {"inside_a_displacement", {0x8B, 0x80, 0x66, 0x87, 0xDB, 0x00}, {}},         // mov eax,[eax+0DB8766h]
      {"other_register", {0x87, 0xD9, 0x86, 0xDB}, {}},                            // xchg ebx,ecx; xchg bl,bl
      {"another_prefix", {0xF0, 0x87, 0xDB, 0x66, 0x66, 0x87, 0xDB}, {}},          // lock; two 66h
      {"cut_off", {0x90, 0x87}, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> want;
    for (const uint32_t a : c.at) want.push_back(0x1000 + a);
    EXPECT_EQ(kmx::pc::magic_breaks_in(c.code, 0x1000), want) << c.name;
  }
}

TEST(PcKernelRules, PageFaultErrorCodes) {
  struct Case {
    bool present, write, user, fetch;
    uint32_t code;
  } const cases[] = {
      {false, false, false, false, 0x00}, {false, true, false, false, 0x02}, {true, true, false, false, 0x03},
      {false, false, true, false, 0x04},  {true, true, true, false, 0x07},   {false, false, false, true, 0x10},
      {true, true, false, true, 0x11},  // a fetch is no write
  };
  for (const Case& c : cases)
    EXPECT_EQ(kmx::pc::page_fault_error(c.present, c.write, c.user, c.fetch), c.code) << c.present << c.write << c.user << c.fetch;
}

uint64_t gate(uint16_t selector, uint32_t offset, uint16_t type_bits) {
  return uint64_t{offset & 0xFFFF} | uint64_t{selector} << 16 | uint64_t{type_bits} << 32 | uint64_t{offset >> 16} << 48;
}

TEST(PcKernelRules, DeliveryThroughTheGuestsGate) {
  kmx::kernel::SystemTables t;
  for (const uint64_t d : {uint64_t{0}, uint64_t{0x00CF9A000000FFFF}, uint64_t{0x00CF92000000FFFF}, uint64_t{0x00CF1A000000FFFF},
                           uint64_t{0x00CFFA000000FFFF}})
    t.gdt.push_back(kmx::kernel::decode_descriptor(d));
  // Vector: the gate's bits (type and P in bits 8-15 of the upper half).
  const std::vector<uint64_t> idt = {
      gate(0x08, 0x00101234, 0x8E00),  // 0: interrupt gate 32 to 0008
      gate(0x08, 0x00105678, 0x8F00),  // 1: trap gate 32
      gate(0x08, 0x00101234, 0x0E00),  // 2: not present
      0x00CF92000000FFFF,              // 3: a data segment, no gate
      gate(0x18, 0, 0x8500),           // 4: task gate
      gate(0x00, 0x00101234, 0x8E00),  // 5: null selector
      gate(0x10, 0x00101234, 0x8E00),  // 6: a data segment's selector
      gate(0x18, 0x00101234, 0x8E00),  // 7: code not present
      gate(0x20, 0x00101234, 0x8E00),  // 8: code of ring 3
      gate(0x08, 0x00101234, 0x8600),  // 9: interrupt gate 16
      gate(0x08, 0x00101234, 0xEF00),  // 10: trap gate 32 of DPL 3 (for INT n from ring 3)
  };
  for (size_t v = 0; v < idt.size(); ++v) t.idt.push_back(kmx::kernel::decode_descriptor(idt[v], static_cast<uint16_t>(v * 8)));
  t.regs.idt_limit = static_cast<uint16_t>(idt.size() * 8 - 1);
  struct Case {
    uint8_t vector, cpl;
    bool software;
    bool ok;
    uint32_t eip;
    bool interrupt_gate;
    uint8_t fault;
    uint32_t error;
    const char* refused;
  } const cases[] = {
      {0, 0, false, true, 0x00101234, true, 0, 0, ""},
      {1, 0, false, true, 0x00105678, false, 0, 0, ""},
      {2, 0, false, false, 0, false, 0x0B, 2 * 8 + 3, ""},
      {2, 0, true, false, 0, false, 0x0B, 2 * 8 + 2, ""},  // INT n: no EXT
      {3, 0, false, false, 0, false, 0x0D, 3 * 8 + 3, ""},
      {4, 0, false, false, 0, false, 0, 0, "a task gate"},
      {5, 0, false, false, 0, false, 0x0D, 1, ""},
      {6, 0, false, false, 0, false, 0x0D, 0x11, ""},
      {7, 0, false, false, 0, false, 0x0B, 0x19, ""},
      {8, 0, false, false, 0, false, 0x0D, 0x21, ""},
      {0, 3, false, false, 0, false, 0, 0, "a handler in ring 0 for ring 3"},
      {0, 3, true, false, 0, false, 0x0D, 0 * 8 + 2, ""},  // INT 0 from ring 3: the gate's DPL 0 keeps it out
      {10, 3, true, false, 0, false, 0, 0, "a handler in ring 0 for ring 3"},  // let in, then a ring change
      {9, 0, false, false, 0, false, 0, 0, "a 16-bit gate"},
      {11, 0, false, false, 0, false, 0x0D, 11 * 8 + 3, ""},  // beyond the limit
  };
  for (const Case& c : cases) {
    const kmx::pc::Delivery d = kmx::pc::gate_for(t, c.vector, c.cpl, c.software);
    SCOPED_TRACE(std::to_string(c.vector) + " from ring " + std::to_string(c.cpl) + (c.software ? " by INT n" : ""));
    EXPECT_EQ(d.ok, c.ok);
    EXPECT_EQ(d.refused, c.refused);
    if (c.ok) {
      EXPECT_EQ(d.cs, 0x08);
      EXPECT_EQ(d.eip, c.eip);
      EXPECT_EQ(d.interrupt_gate, c.interrupt_gate);
    } else if (d.refused.empty()) {
      EXPECT_EQ(d.fault, c.fault);
      EXPECT_EQ(d.error, c.error);
    }
  }
}

TEST(PcKernelRules, WhatADeliveryThatFaultsRaises) {
  struct Case {
    uint8_t first, second;
    std::optional<uint8_t> next;
  } const cases[] = {
      {3, 13, 13},  {13, 13, 8}, {13, 11, 8}, {0, 10, 8},  {14, 14, 8},  {14, 13, 8},
      {13, 14, 14},  // a contributory fault, then a page fault: the page fault in turn
      {6, 14, 14},  {1, 13, 13},  {8, 13, std::nullopt}, {8, 14, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(kmx::pc::raised_next(c.first, c.second), c.next) << int{c.first} << " " << int{c.second};
}

TEST(PcKernelRules, LastLinesOfTheDebugPort) {
  struct Case {
    std::string text;
    size_t n, width;
    std::vector<std::string> lines;
  } const cases[] = {
      {"", 3, 80, {}},
      {"hello\n", 3, 80, {"hello"}},
      {"a\nb\nc\nd", 3, 80, {"b", "c", "d"}},
      {"a\n\nb\n", 5, 80, {"a", "", "b"}},
      {"long line\x01\tx\n", 3, 12, {"long line..x"}},
      {"abcdef\n", 1, 3, {"abc"}},
  };
  for (const Case& c : cases) EXPECT_EQ(kmx::pc::last_lines(c.text, c.n, c.width), c.lines) << c.text;
}

TEST(PcKernelRules, TheDebugPortKeepsItsLastBytes) {
  kmx::pc::DebugPort port;
  const size_t total = 3 * kmx::pc::DebugPort::kKept + 17;
  for (size_t i = 0; i < total; ++i) port.put(static_cast<uint8_t>('a' + i % 26));
  const std::string t = port.text();
  ASSERT_EQ(t.size(), kmx::pc::DebugPort::kKept);
  for (size_t i = 0; i < t.size(); i += 997) EXPECT_EQ(t[i], static_cast<char>('a' + (total - t.size() + i) % 26)) << i;
}

// ---------------------------------------------------------------------------
// The kernels

// A kernel with an IDT of its own gets the exceptions it does not catch
// in its handlers; the caught ones stop at the faulting instruction.
TEST(PcKernel, APageFaultGoesToTheKernelsHandlerUnlessCaught) {
  enum class Catch { None, Option, Vector, All, Other };
  for (const Catch c : {Catch::None, Catch::Option, Catch::Vector, Catch::All, Catch::Other}) {
    SCOPED_TRACE(static_cast<int>(c));
    kmx::BackendOptions o;
    o.target = kKernels + "/page_fault.elf";
    o.catch_exceptions = c == Catch::Option;
    auto b = std::make_unique<kmx::PcBackend>(o);
    const std::vector<int> vectors = c == Catch::Vector ? std::vector<int>{14} : c == Catch::Other ? std::vector<int>{13, 6} : std::vector<int>{};
    if (c == Catch::Vector || c == Catch::All || c == Catch::Other) {
      EXPECT_EQ(b->catch_exceptions(vectors), "");
    }
    const uint32_t touch = b->resolve("touch");
    char said[120];
    Script rc;
    if (c == Catch::None || c == Catch::Other) {
      // The handler tells CR2, the error code and EIP as the processor gave them.
      EXPECT_EQ(b->run(rc), kStopBreak);
      std::snprintf(said, sizeof said, "page fault CR2 00000000 error 00000002 EIP %08X\n", touch);
      EXPECT_EQ(b->debug_port_text(), said);
      continue;
    }
    ASSERT_EQ(b->run(rc), 14u);
    EXPECT_EQ(b->registers().eip, touch);
    std::snprintf(said, sizeof said, "#PF at 0008:%08X referencing 00000000, error 0002h (not present, write, supervisor)", touch);
    EXPECT_EQ(b->stop_facts().words, said);
    EXPECT_EQ(b->debug_port_text(), "");
    // The kernel page explains it with the kernel's own gate.
    const std::vector<std::string> t = b->system_tables();
    EXPECT_TRUE(has_line(t, "0E #PF  0008:")) << joined(t);
    EXPECT_TRUE(has_line(b->page_walk(0), "stopped: PTE not present")) << joined(b->page_walk(0));
    // A step delivers nothing either: the fault again.
    EXPECT_EQ(b->trace(rc), 14u);
  }
}

// A handler stopped on its way to its MOV from CR2 (at a breakpoint, by
// steps, as at the end of a time slice) still reads the fault's address.
TEST(PcKernel, AHandlerStoppedBeforeItReadsCr2ReadsTheFaultsAddress) {
  for (const int steps : {0, 1, 30}) {
    SCOPED_TRACE(steps);
    auto b = boot("page_fault");
    Script rc;
    const uint32_t handler = b->resolve("page_fault");
    ASSERT_NE(handler, 0u);
    b->set_breakpoints({handler});
    ASSERT_EQ(b->run(rc), kVectorBreakpoint);
    b->set_breakpoints({});
    for (int i = 0; i < steps; ++i) ASSERT_EQ(b->trace(rc), kmx::kStopOrdinary);
    EXPECT_EQ(b->run(rc), kStopBreak);
    char said[120];
    std::snprintf(said, sizeof said, "page fault CR2 00000000 error 00000002 EIP %08X\n", b->resolve("touch"));
    EXPECT_EQ(b->debug_port_text(), said);
  }
}

TEST(PcKernel, CatchingRefusesWhatIsNoProcessorException) {
  auto b = boot("page_fault");
  EXPECT_EQ(b->catch_exceptions({32}), "no processor exception 32: exceptions are vectors 0 to 31");
  EXPECT_NE(b->catch_exceptions({-1}), "");
}

TEST(PcKernel, ATripleFaultIsToldAsItsChainAndKeepsTheMachine) {
  auto b = boot("triple_fault");
  Script rc;
  ASSERT_EQ(b->run(rc), 8u);
  const uint32_t after_int3 = b->resolve("breakpoint") + 1;
  EXPECT_EQ(b->registers().eip, after_int3);
  // #BP's gate lies beyond the limit: #GP, whose gate does too: #DF, and
  // so does its gate.
  char chain[120];
  std::snprintf(chain, sizeof chain, "#BP at %08Xh -> #GP, error 001Bh (IDT vector 03h, external) -> #DF -> triple fault", after_int3);
  EXPECT_EQ(b->stop_facts().words, chain);
  const std::vector<std::string> t = b->system_tables();
  EXPECT_TRUE(has_line(t, "beyond")) << joined(t);
}

// With the host's own IDT (a program of the machine's services) every
// exception stops, as it always did.
TEST(PcKernel, TheHostsIdtStillStopsAtEveryException) {
  Images images;
  kmx::BackendOptions o;
  o.target = images.write("t.bin", {0x0F, 0x0B});  // ud2
  auto b = std::make_unique<kmx::PcBackend>(o);
  Script rc;
  EXPECT_EQ(b->run(rc), 6u);
  EXPECT_EQ(b->registers().eip, kBase);
}

TEST(PcKernel, TablesWithAShortTssAreShownAndFlagged) {
  auto b = boot("tables");
  Script rc;
  EXPECT_EQ(b->run_to(b->resolve("ready"), rc), kmx::kStopOrdinary);
  EXPECT_EQ(b->debug_port_text(), "ready\n");
  const std::vector<std::string> t = b->system_tables();
  const std::string all = joined(t);
  EXPECT_TRUE(has_line(t, "TSS 0018h: limit 0040h is under 67h")) << all;
  EXPECT_TRUE(has_line(t, "TSS32 busy")) << all;
  EXPECT_TRUE(has_line(t, "code 32")) << all;
  EXPECT_TRUE(has_line(t, "interrupt gate 32")) << all;
  // A step and another run keep the task register the kernel loaded.
  EXPECT_EQ(b->trace(rc), kmx::kStopOrdinary);
  EXPECT_TRUE(has_line(b->system_tables(), "TSS 0018h: limit 0040h")) << joined(b->system_tables());
}

TEST(PcKernel, TheMagicBreakpointStopsAndCanBeSwitchedOff) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    auto b = boot("magic_break", on);
    Script rc;
    if (on) {
      ASSERT_EQ(b->run(rc), kVectorBreakpoint);
      EXPECT_EQ(b->registers().eip, b->resolve("magic"));
      EXPECT_EQ(b->stop_facts().words, "magic breakpoint (xchg bx,bx) at " + [&] {
        char h[12];
        std::snprintf(h, sizeof h, "%08X", b->resolve("magic"));
        return std::string(h);
      }());
      EXPECT_EQ(b->debug_port_text(), "");
    }
    // Going on runs it and halts with interrupts off.
    EXPECT_EQ(b->run(rc), kStopBreak);
    EXPECT_EQ(b->debug_port_text(), "hello\n");
  }
}

TEST(PcKernel, TheMagicBreakpointStopsEachTimeAndNowhereElse) {
  Images images;
  // mov eax,0DB87DB87h (its immediate holds 87 DB twice); mov ecx,3;
  // loop: inc edx; xchg bx,bx; dec ecx; jnz loop; then 66 87 DB; jmp $
  const Bytes loop = {0x42, 0x87, 0xDB, 0x49, 0x75, 0xFA};
  const Bytes code = cat({mov_eax(0xDB87DB87), mov_ecx(3), loop, {0x66, 0x87, 0xDB}, kHang});
  kmx::BackendOptions o;
  o.target = images.write("t.bin", code);
  auto b = std::make_unique<kmx::PcBackend>(o);
  Script rc;
  for (uint32_t round = 1; round <= 3; ++round) {
    ASSERT_EQ(b->run(rc), kVectorBreakpoint) << round;
    EXPECT_EQ(b->registers().eip, kBase + 11) << round;
    EXPECT_EQ(b->registers().edx, round);
  }
  ASSERT_EQ(b->run(rc), kVectorBreakpoint);
  EXPECT_EQ(b->registers().eip, kBase + 16);
  EXPECT_EQ(b->registers().ecx, 0u);
  // A go-to past it stops at the go-to's address.
  EXPECT_EQ(b->run_to(kBase + 19, rc), kmx::kStopOrdinary);
}

TEST(PcKernel, AMagicBreakpointWrittenOverStopsNoMore) {
  Images images;
  // mov ecx,3; loop: inc edx; xchg bx,bx; dec ecx; jnz loop; jmp $
  kmx::BackendOptions o;
  o.target = images.write("t.bin", cat({mov_ecx(3), {0x42, 0x87, 0xDB, 0x49, 0x75, 0xFA}, kHang}));
  auto b = std::make_unique<kmx::PcBackend>(o);
  Script rc;
  ASSERT_EQ(b->run(rc), kVectorBreakpoint);
  EXPECT_EQ(b->registers().eip, kBase + 6);
  ASSERT_EQ(b->write_memory(kBase + 6, Bytes{0x90, 0x90}), "");
  // The loop goes round twice more through the nops to its end.
  EXPECT_EQ(b->run_to(kBase + 11, rc), kmx::kStopOrdinary);
  EXPECT_EQ(b->registers().edx, 3u);
}

// A flat image of a small kernel: LIDT of its own IDT (gates up to
// `vector`), then `code` from kBase + 7; the handler of `vector` (an
// interrupt gate 32 to the host's code selector) at kBase + 20h.
std::unique_ptr<kmx::PcBackend> with_own_idt(const Images& images, const Bytes& code, uint8_t vector, const Bytes& handler) {
  Bytes image = {0x0F, 0x01, 0x1D};  // lidt [kBase + 100h]
  put32(image, kBase + 0x100);
  image = pad(cat({image, code}), 0x20);
  image = pad(cat({image, handler}), 0x100);
  const uint16_t limit = static_cast<uint16_t>((vector + 1) * 8 - 1);
  image.insert(image.end(), {static_cast<uint8_t>(limit), static_cast<uint8_t>(limit >> 8)});
  put32(image, kBase + 0x200);
  image = pad(image, 0x200 + vector * 8u);
  const uint64_t g = gate(0x08, kBase + 0x20, 0x8E00);
  for (int i = 0; i < 8; ++i) image.push_back(static_cast<uint8_t>(g >> (8 * i)));
  kmx::BackendOptions o;
  o.target = images.write("t.bin", image);
  return std::make_unique<kmx::PcBackend>(o);
}

// A handler that returns to the instruction that faults: the run delivers
// again and again, and still hears the user.
TEST(PcKernel, AFaultStormStillTakesTheBreakKey) {
  Images images;
  auto b = with_own_idt(images, cat({{0x0F, 0x0B}, kHang}), 6, {0xCF});  // ud2 at kBase + 7; the handler: iret
  Script rc;
  EXPECT_EQ(b->run(rc), kStopBreak);
  const uint32_t eip = b->registers().eip;
  EXPECT_TRUE(eip == kBase + 7 || eip == kBase + 0x20) << std::hex << eip;
  // Caught, it stops at the ud2.
  ASSERT_EQ(b->catch_exceptions({6}), "");
  if (eip != kBase + 7) {
    EXPECT_EQ(b->trace(rc), kmx::kStopOrdinary);  // the iret
  }
  EXPECT_EQ(b->run(rc), 6u);
  EXPECT_EQ(b->registers().eip, kBase + 7);
}

// INT 80h of a kernel goes through its own gate 80h and returns after the INT.
TEST(PcKernel, AnIntNGoesThroughTheKernelsGate) {
  Images images;
  // mov edx,0; int 80h; inc edx at kBase + 0Eh; the handler: mov eax,80h; iret
  auto b = with_own_idt(images, cat({mov_edx(0), int_(0x80), {0x42}, kHang}), 0x80, {0xB8, 0x80, 0, 0, 0, 0xCF});
  Script rc;
  EXPECT_EQ(b->run_to(kBase + 0x0F, rc), kmx::kStopOrdinary);
  EXPECT_EQ(b->registers().eax, 0x80u);
  EXPECT_EQ(b->registers().edx, 1u);
}

TEST(PcKernel, DebugPortTextIsShownInTheTextViews) {
  auto b = boot("magic_break", false);
  Script rc;
  EXPECT_EQ(b->run(rc), kStopBreak);
  kmx::MachineMemory m;
  const auto row = [&](unsigned y) {
    std::string s;
    for (unsigned x = 0; x < kmx::kTextCols; ++x) s += static_cast<char>(m.text_char(x, y));
    return s.substr(0, s.find_last_not_of(' ') + 1);
  };
  b->show(2, m);
  EXPECT_EQ(row(0), "hello");
  b->show(1, m);
  std::string page;
  for (unsigned y = 0; y < 25; ++y) page += row(y) + "\n";
  EXPECT_NE(page.find("Debug port (E9h):\n  hello\n"), std::string::npos) << page;
  EXPECT_NE(page.find("GDTR"), std::string::npos) << page;
}

TEST(PcKernel, PhysicalMemoryUnderPaging) {
  auto b = boot("high_screen");
  Script rc;
  EXPECT_EQ(b->run(rc), kStopBreak);
  EXPECT_EQ(b->debug_port_text(), "done\n");
  const Bytes want = {'P', 0x1F, 'A', 0x1F, 'G', 0x1F, 'E', 0x1F, 'D', 0x1F};
  // Linear C00B8000h through the kernel's own tables.
  Bytes linear(want.size());
  b->read_memory(0xC00B8000, linear);
  EXPECT_EQ(linear, want);
  // The data window on physical memory: B8000h itself, and nothing at C00B8000h.
  Bytes data(want.size()), code(want.size());
  ASSERT_EQ(b->set_physical_memory(true), "");
  const kmx::Backend::MemoryWindow on[] = {{kmx::Backend::MemoryWindow::Which::Data, 0xB8000, data},
                                           {kmx::Backend::MemoryWindow::Which::Code, 0xC00B8000, code}};
  b->read_windows(on);
  EXPECT_EQ(data, want);
  EXPECT_EQ(code, want);  // the code window stays linear
  const kmx::Backend::MemoryWindow high[] = {{kmx::Backend::MemoryWindow::Which::Data, 0xC00B8000, data}};
  b->read_windows(high);
  EXPECT_EQ(data, Bytes(want.size(), 0xFF));
  ASSERT_EQ(b->set_physical_memory(false), "");
  b->read_windows(high);
  EXPECT_EQ(data, want);
  // Watchpoints work through the machine's own page tables, not the kernel's.
  EXPECT_NE(b->set_watchpoints({kmx::Watchpoint{kmx::Watchpoint::Kind::Write, 0xB8000, 2}}), "");
  EXPECT_EQ(b->set_watchpoints({}), "");
  const std::vector<std::string> walk = b->page_walk(0xC00B8000);
  EXPECT_TRUE(has_line(walk, "000B8000")) << joined(walk);
  // The text view shows the kernel's screen.
  kmx::MachineMemory m;
  b->show(0, m);
  std::string row;
  for (unsigned x = 0; x < 5; ++x) row += static_cast<char>(m.text_char(x, 0));
  EXPECT_EQ(row, "PAGED");
  EXPECT_EQ(m.text_attr(0, 0), 0x1F);
}

// Through the host and the module: the stop at the magic breakpoint, then
// the debug port's view (key 3) and the machine's page (key 2).
TEST(PcKernel, TheHostShowsTheMagicStopAndTheDebugPort) {
  vxltest::TempDir dir;
  vxltest::RunOptions ro;
  ro.cwd = dir.path();
  const std::string keys = "F9 dump:stop.txt Enter F9 >Ctrl+C Enter 3 dump:port.txt Esc 2 dump:page.txt Esc q";
  const auto r = vxltest::run({KORMALIX_PATH, "--machine=pc", "--display=none", "--keys=" + keys, kKernels + "/magic_break.elf"}, ro);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vxltest::load_dump(dir / "stop.txt").text(1, 49, 26), ".KMX: [03] breakpoint trap");
  EXPECT_EQ(vxltest::load_dump(dir / "port.txt").text(0, 0, 6), "hello ");
  const auto page = vxltest::load_dump(dir / "page.txt");
  EXPECT_EQ(page.text(0, 0, 17), "Debug port (E9h):");
  EXPECT_EQ(page.text(0, 1, 7), "  hello");
}

}  // namespace
