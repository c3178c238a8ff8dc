// The remote backend's pure rules as tables: stop replies and the code at
// EIP as stop reasons, the ways of planting a breakpoint, and what the
// stub tells of its process (the memory map, the entry point).
#include <signal.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kormalix/backends/common/stop_reason.h"
#include "kormalix/backends/remote/process_view.h"
#include "kormalix/backends/remote/remote_backend.h"
#include "kormalix/backends/remote/stop_translation.h"

namespace {

using kmx::common::kSignalStopBase;
using kmx::remote::Answer;
using kmx::remote::BreakpointWay;
using kmx::remote::ProtocolError;
using kmx::remote::StopKind;

TEST(RemoteStops, RepliesAndTheCodeAtEipBecomeTheStopReason) {
  constexpr uint32_t kEip = 0x8049010;
  // The code: at EIP, and the two bytes before it (the rest reads 90h).
  struct Code {
    std::vector<uint8_t> before, at;
  };
  // Serves the rows in which the code has no say and the signal alone decides, and those in which
  // a breakpoint's instruction must not be found.
  const Code nops{{0x90, 0x90}, {0x90}};
  const Code null_load{{0x90, 0x90}, {0x8B, 0x05, 0, 0, 0, 0}};
  const Code hlt{{0x90, 0x90}, {0xF4}};
  const Code rep_out{{0x90, 0x90}, {0xF3, 0x6E}};
  // INTO is reported with EIP already past it, so its byte CEh is looked for before EIP, unlike
  // HLT or BOUND, which are found at EIP itself.
  const Code after_into{{0x04, 0xCE}, {0x90}};
  const Code div{{0x90, 0x90}, {0xF7, 0xF1}};
  const Code fdivp{{0x90, 0x90}, {0xDE, 0xF9}};
  const Code fmul_cs{{0x90, 0x90}, {0x2E, 0xDC, 0x0D, 0, 0, 0, 0}};  // fmul qword cs:[0]: x87 behind a segment prefix
  const Code in_ax{{0x90, 0x90}, {0x66, 0xE5, 0x60}};                  // in ax, 60h: I/O behind an operand-size prefix
  const Code after_int3{{0x90, 0xCC}, {0x90}};
  const Code at_int3{{0x90, 0x90}, {0xCC, 0x90}};
  const Code bound{{0x90, 0x90}, {0x62, 0x05, 0, 0, 0, 0}};
  // Here the stub has moved EIP back by one byte, as suits the one-byte CCh, and it now points
  // into the middle of CD 03. Only the byte before EIP shows that this is an INT 3 and that EIP
  // belongs one byte further on.
  const Code into_int_3{{0x90, 0xCD}, {0x03, 0x90}};  // EIP backed up onto the 03h of an INT 3
  const Code after_int_3{{0xCD, 0x03}, {0x90}};
  // The code column is a reference, so the Code objects above must live as long as the table.
  const struct {
    const char* name;
    const char* reply;
    bool interrupted;
    const Code& code;
    StopKind kind;
    int sig;
    uint32_t eip;  // where the stop leaves EIP
    int si_code;
    // For a fault of the processor this is the x86 exception's number: 14 for a page fault, 13 for
    // general protection, 0 for a divide. One signal can stand for several of them, SIGSEGV here
    // for 4, 5, 13 and 14, and the code at EIP tells them apart. A signal that was sent has no
    // exception and gives kSignalStopBase plus the host's number.
    uint32_t reason;
  } cases[] = {
      {"a step", "T05thread:1;", false, nops, StopKind::Signal, SIGTRAP, kEip, TRAP_TRACE, 1},
      {"after the program's INT3", "S05", false, after_int3, StopKind::Signal, SIGTRAP, kEip, SI_KERNEL, 3},
      {"swbreak at the program's INT3: EIP goes after it", "T05swbreak:;", false, at_int3, StopKind::Signal, SIGTRAP, kEip + 1,
       SI_KERNEL, 3},
      {"hwbreak at an INT3 too", "T05hwbreak:;", false, at_int3, StopKind::Signal, SIGTRAP, kEip + 1, SI_KERNEL, 3},
      {"swbreak at our own breakpoint, already removed", "T05swbreak:;", false, nops, StopKind::Signal, SIGTRAP, kEip, TRAP_TRACE, 1},
      {"swbreak inside the program's INT 3: EIP goes after it", "T05swbreak:;", false, into_int_3, StopKind::Signal, SIGTRAP, kEip + 1,
       SI_KERNEL, 3},
      {"after the program's INT 3", "S05", false, after_int_3, StopKind::Signal, SIGTRAP, kEip, SI_KERNEL, 3},
      {"an INT3 at EIP without swbreak is not run yet", "T05", false, at_int3, StopKind::Signal, SIGTRAP, kEip, TRAP_TRACE, 1},
      {"a null pointer", "T0b", false, null_load, StopKind::Signal, SIGSEGV, kEip, SEGV_MAPERR, 14},
      {"HLT", "S0b", false, hlt, StopKind::Signal, SIGSEGV, kEip, SI_KERNEL, 13},
      {"a port write behind a prefix", "S0b", false, rep_out, StopKind::Signal, SIGSEGV, kEip, SI_KERNEL, 13},
      {"after INTO", "S0b", false, after_into, StopKind::Signal, SIGSEGV, kEip, SI_KERNEL, 4},
      {"BOUND", "S0b", false, bound, StopKind::Signal, SIGSEGV, kEip, SI_KERNEL, 5},
      {"an integer divide", "S08", false, div, StopKind::Signal, SIGFPE, kEip, FPE_INTDIV, 0},
      {"an x87 divide", "S08", false, fdivp, StopKind::Signal, SIGFPE, kEip, FPE_FLTINV, 16},
      {"an x87 multiply behind a segment prefix", "S08", false, fmul_cs, StopKind::Signal, SIGFPE, kEip, FPE_FLTINV, 16},
      {"a port read behind 66h", "S0b", false, in_ax, StopKind::Signal, SIGSEGV, kEip, SI_KERNEL, 13},
      {"an alignment check", "S0a", false, nops, StopKind::Signal, SIGBUS, kEip, BUS_ADRALN, 17},
      {"an invalid opcode", "S04", false, nops, StopKind::Signal, SIGILL, kEip, ILL_ILLOPN, 6},
      {"a signal sent (GDB's 30)", "S1e", false, nops, StopKind::Signal, SIGUSR1, kEip, SI_USER, kSignalStopBase + SIGUSR1},
      {"SIGINT not asked for", "S02", false, nops, StopKind::Signal, SIGINT, kEip, SI_USER, kSignalStopBase + SIGINT},
      {"our break", "T02thread:1;", true, nops, StopKind::Break, SIGINT, kEip, 0, 0},
      {"our break, stopped with no signal", "S00", true, nops, StopKind::Break, 0, kEip, 0, 0},
      {"exited", "W00", false, nops, StopKind::Exited, 0, kEip, 0, 0},
      {"exited with a status", "W2a;process:1", false, nops, StopKind::Exited, 42, kEip, 0, 0},
      {"killed", "X09", false, nops, StopKind::Killed, SIGKILL, kEip, 0, 0},
  };
  for (const auto& c : cases) {
    // The flag says whether the debugger asked for the stop. With it, T02 and even S00 are a
    // Break; without it, S02 is a SIGINT that the program received. An exit's status comes in sig
    // and is read as hex: W2a is 42.
    const kmx::remote::Stop s = kmx::remote::parse_stop(c.reply, c.interrupted);
    EXPECT_EQ(s.kind, c.kind) << c.name;
    EXPECT_EQ(s.sig, c.sig) << c.name;
    // Only a Signal stop is translated, so for the other kinds the columns eip, si_code and reason
    // are not looked at.
    if (s.kind != StopKind::Signal) continue;
    // Lays the two bytes before EIP at kEip - 2 and kEip - 1, and the instruction from kEip on.
    std::map<uint32_t, uint8_t> memory;
    for (size_t i = 0; i < 2; ++i) memory[kEip - 2 + i] = c.code.before[i];
    for (size_t i = 0; i < c.code.at.size(); ++i) memory[kEip + static_cast<uint32_t>(i)] = c.code.at[i];
    // Fills the whole span it is given, with 90h where the row has no byte, so the translation may
    // ask for more than the row spells out and gets harmless NOPs for the rest.
    const auto read = [&](uint32_t address, std::span<uint8_t> out) {
      for (size_t i = 0; i < out.size(); ++i) {
        const auto it = memory.find(address + static_cast<uint32_t>(i));
        out[i] = it == memory.end() ? 0x90 : it->second;
      }
    };
    const kmx::remote::SignalStop t = kmx::remote::translate_signal(s, kEip, read);
    // EIP moves only when the stub says swbreak or hwbreak and a breakpoint instruction is still
    // in the code there. In the row of our own breakpoint NOPs are found, so EIP stays.
    EXPECT_EQ(t.eip, c.eip) << c.name;
    EXPECT_EQ(t.code, c.si_code) << c.name;
    EXPECT_EQ(t.reason, c.reason) << c.name;
  }
  // Besides replies that are cut short or hold no hex, this has E01 and OK, which are valid
  // packets but tell of no stop. Both must throw, or they would pass for one.
  for (const char* bad : {"", "T", "Tzz", "Wx", "Q05", "E01", "OK"})
    EXPECT_THROW(kmx::remote::parse_stop(bad, false), ProtocolError) << bad;
}

TEST(RemoteBreakpoints, OnlyARequestTheStubDoesNotKnowGivesAWayUp) {
  // The ways are tried in the order Z0, Z1, WrittenInt3, and nullopt means there is none left. Z0
  // is given up after either answer, but Z1 only when it is unsupported: a stub that knows Z1 and
  // refuses one insert ends the search, and no INT3 is written in its place.
  const struct {
    BreakpointWay way;
    Answer answer;
    std::optional<BreakpointWay> next;
  } cases[] = {
      {BreakpointWay::Z0, Answer::Refused, BreakpointWay::Z1},
      {BreakpointWay::Z0, Answer::Unsupported, BreakpointWay::Z1},
      {BreakpointWay::Z1, Answer::Unsupported, BreakpointWay::WrittenInt3},
      {BreakpointWay::Z1, Answer::Refused, std::nullopt},
      {BreakpointWay::WrittenInt3, Answer::Refused, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kmx::remote::next_way(c.way, c.answer), c.next) << static_cast<int>(c.way) << " " << static_cast<int>(c.answer);
}

TEST(RemoteProcess, TheStubsMemoryMapBecomesRegions) {
  // Holds just the three fields that the test compares, with the equality that EXPECT_EQ needs for
  // the vectors.
  struct Region {
    // end is the first address after the region: 0x1000 with length 0x1000 ends at 0x2000. An end
    // of 4 GiB or more does not fit in 32 bits and becomes 0xFFFFFFFF, as with 0xfffc0000 +
    // 0x40000.
    uint32_t start, end;
    std::string access;
    bool operator==(const Region&) const = default;
  };
  // Numbers may be decimal or hex, so a start of 4096 is 0x1000. A start at or above 4 GiB drops
  // the region. A region that starts at 0xffffffff is kept although its start and end are then
  // equal, so a reader of the list must allow for a length of 0. Neither the memory-map tag nor
  // the property tag may count as a memory tag.
  const struct {
    const char* name;
    std::string xml;
    std::vector<Region> regions;
  } cases[] = {
      {"QEMU's PC",
       "<?xml version=\"1.0\"?><!DOCTYPE memory-map PUBLIC \"+//IDN gnu.org//DTD GDB Memory Map V1.0//EN\" "
       "\"http://sourceware.org/gdb/gdb-memory-map.dtd\"><memory-map><memory type=\"ram\" start=\"0x0\" length=\"0x4000000\"/>"
       "<memory type=\"rom\" start=\"0xfffc0000\" length=\"0x40000\"/></memory-map>",
       {{0, 0x4000000, "ram"}, {0xFFFC0000, 0xFFFFFFFF, "rom"}}},
      {"a flash block with its properties", "<memory type=\"flash\" start=\"4096\" length=\"0x1000\"><property name=\"blocksize\">0x400</property></memory>",
       {{0x1000, 0x2000, "flash"}}},
      {"beyond 4 GiB: left out", "<memory type=\"ram\" start=\"0x100000000\" length=\"0x1000\"/><memory type=\"ram\" start=\"0xffffffff\" length=\"0x1\"/>",
       {{0xFFFFFFFF, 0xFFFFFFFF, "ram"}}},
      {"past 4 GiB: ends at its top", "<memory type=\"ram\" start=\"0x80000000\" length=\"0x100000000\"/>", {{0x80000000, 0xFFFFFFFF, "ram"}}},
      {"a tag cut short", "<memory type=\"ram\" start=\"0x1000\" length=\"0x10", {{0x1000, 0x1010, "ram"}}},
      {"the document's own tag is no region", "<memory-map>\n<memory\ttype=\"ram\" start=\"0x0\" length=\"0x10\"/></memory-map>",
       {{0, 0x10, "ram"}}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<Region> got;
    for (const kmx::common::Region& r : kmx::remote::parse_memory_map(c.xml)) got.push_back({r.start, r.end, r.access});
    EXPECT_EQ(got, c.regions) << c.name;
  }
}

TEST(RemoteProcess, TheEntryPointIsTheAuxiliaryVectorsAtEntry) {
  // Each pair is eight bytes, a type and then its value, both copied in the host's byte order; on
  // x86 that is the order of an i386 target.
  const auto auxv = [](std::vector<std::pair<uint32_t, uint32_t>> pairs) {
    std::string s;
    for (const auto& [type, value] : pairs) {
      s.append(reinterpret_cast<const char*>(&type), 4);
      s.append(reinterpret_cast<const char*>(&value), 4);
    }
    return s;
  };
  // Type 9 is AT_ENTRY and type 0, AT_NULL, ends the vector, so whatever follows it is not read.
  // The cut to 12 bytes leaves the first pair and the type of the second, and a type without its
  // whole value gives no entry point.
  const struct {
    const char* name;
    std::string auxv;
    std::optional<uint32_t> entry;
  } cases[] = {
      {"among others", auxv({{6, 4096}, {9, 0x8049000}, {0, 0}}), 0x8049000},
      {"after AT_NULL: none", auxv({{6, 4096}, {0, 0}, {9, 0x8049000}}), std::nullopt},
      {"cut in its value", auxv({{6, 4096}, {9, 0x8049000}}).substr(0, 12), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kmx::remote::entry_from_auxv(c.auxv), c.entry) << c.name;
}

// View 2 of a stub that tells no memory map says what it holds, what it
// tells and what it cannot, in lines that fit the 80 columns; it never
// names a process that a machine's stub does not have.
TEST(RemoteProcess, AStubWithoutAMapIsToldInWords) {
  // The facts are, in order: whether the stub holds a process, the process's number, the entry
  // point, EIP and ESP. A number of 0 means it is not known, and the text then says "a process".
  // For a machine the number is left out even when it is given, which the last row checks with 1.
  const struct {
    kmx::remote::UnmappedFacts facts;
    std::vector<std::string> said;
    std::vector<std::string> not_said;
  } cases[] = {
      {{true, 4321, 0x8049000, 0x8049002, 0x408006E0},
       {" Memory map: the stub does not tell it", "holds process 4321 but reads none of its files", "qXfer:memory-map",
        "entry point: 08049000", "EIP 08049002  ESP 408006E0"},
       {"machine"}},
      {{true, 0, std::nullopt, 1, 2}, {" Memory map: the stub does not tell it", "holds a process but", "EIP 00000001  ESP 00000002"}, {"entry point", "process 0"}},
      {{false, 1, std::nullopt, 0xC0100000, 0x9FFFC},
       {" Memory map: the stub holds a machine, not a process", "RAM, ROM or a", "page tables", "EIP C0100000  ESP 0009FFFC"},
       {"process 1", "entry point"}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> lines = kmx::remote::unmapped_lines(c.facts);
    // The call to front() below needs at least one line, so an empty result has to end the test
    // here.
    ASSERT_FALSE(lines.empty());
    std::string all;
    // The lines are joined with a newline after each, so a phrase is found only if it stands whole
    // on one line; rewrapping the text can fail the test even when its words are the same.
    for (const std::string& l : lines) {
      EXPECT_LE(l.size(), 80u) << l;
      all += l + "\n";
    }
    // The first phrase of a row must be the entire first line; the others may be anywhere.
    EXPECT_EQ(lines.front(), c.said.front());
    for (const std::string& s : c.said) EXPECT_NE(all.find(s), std::string::npos) << s << " not in\n" << all;
    for (const std::string& s : c.not_said) EXPECT_EQ(all.find(s), std::string::npos) << s << " in\n" << all;
  }
}

// Which instruction a stop is after: the program's breakpoint instructions
// (INT3 and INT 3, which leave EIP past them), and the stop replies that
// come out of turn (another thread's, from a stub of several threads).
TEST(RemoteStops, BreakpointInstructionsAndRepliesOutOfTurn) {
  // The length is counted from the first byte of the code, and 0 means that no breakpoint
  // instruction starts there. CD needs its 03: CD 80 is another interrupt, and a lone CD at the
  // end of the bytes is not guessed at.
  const struct {
    std::vector<uint8_t> code;
    size_t length;
  } instructions[] = {
      {{0xCC}, 1}, {{0xCC, 0x90}, 1}, {{0xCD, 0x03}, 2}, {{0xCD, 0x80}, 0}, {{0xCD}, 0}, {{}, 0}, {{0x03, 0xCD}, 0},
  };
  for (const auto& c : instructions)
    EXPECT_EQ(kmx::remote::breakpoint_instruction_length(c.code), c.length) << (c.code.empty() ? -1 : c.code[0]);
  // A stop reply is out of turn when the request does not ask for one: T05 after g, but not after
  // "?". The letter alone does not decide, since "Sxx" has no signal number and is left as an
  // ordinary reply. If such a stop were taken as the answer to g or m, it would be read as
  // registers or memory.
  const struct {
    const char* request;
    const char* reply;
    bool out_of_turn;
  } replies[] = {
      {"g", "T05thread:p2a.2b;", true},
      {"m8049000,4", "S05", true},
      {"?", "T05thread:1;", false},       // asked for
      {"g", "00000000ffffffff", false},   // registers
      {"m8049000,4", "E01", false},
      {"qC", "QCp2a.2a", false},
      {"g", "Sxx", false},                // no stop reply without its signal
      {"vFile:pread:3,40,0", "F0;", false},
  };
  for (const auto& c : replies) EXPECT_EQ(kmx::remote::out_of_turn(c.request, c.reply), c.out_of_turn) << c.request << " / " << c.reply;
}

}  // namespace
