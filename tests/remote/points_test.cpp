// The pure rules of breakpoints, watchpoints and the target description:
// packets, refusals, the watch key of stop replies, which watchpoint a key
// names, the description's registers and where they are in a `g` reply.
#include <gtest/gtest.h>

#include "kormalix/backends/remote/points.h"
#include "kormalix/backends/remote/target_description.h"

namespace {

using kmx::Watchpoint;
using kmx::remote::Answer;
using kmx::remote::PointType;
using kmx::remote::WatchKey;

// A request is Z to insert or z to remove, chosen by the first argument, then the type's digit,
// the address in hex without leading zeros and the length. So (true, Write, 0x804c020, 4) gives
// "Z2,804c020,4".
TEST(RemotePoints, PacketsAndRefusals) {
  EXPECT_EQ(kmx::remote::point_request(true, PointType::Write, 0x804c020, 4), "Z2,804c020,4");
  EXPECT_EQ(kmx::remote::point_request(false, PointType::Software, 0x100000, 1), "z0,100000,1");
  EXPECT_EQ(kmx::remote::point_type(Watchpoint::Kind::Read), PointType::Read);
  EXPECT_EQ(kmx::remote::point_type(Watchpoint::Kind::Access), PointType::Access);
  // Unsupported speaks of the type as a whole, so its sentence is plural and the address and
  // length passed in leave no trace. Refused speaks of one place: it gives the address in eight
  // upper-case digits, and for a watchpoint also the length, with "byte" or "bytes" to suit. The
  // hardware breakpoint's length of 1 is left out.
  const struct {
    PointType type;
    Answer answer;
    uint32_t length;
    const char* words;
  } cases[] = {
      {PointType::Read, Answer::Unsupported, 4, "the stub refuses read watchpoints (Z3)"},
      {PointType::Software, Answer::Unsupported, 1, "the stub refuses software breakpoints (Z0)"},
      {PointType::Write, Answer::Refused, 3, "the stub refuses a write watchpoint of 3 bytes at 0804C020 (Z2)"},
      {PointType::Access, Answer::Refused, 1, "the stub refuses an access watchpoint of 1 byte at 0804C020 (Z4)"},
      {PointType::Hardware, Answer::Refused, 1, "the stub refuses a hardware breakpoint at 0804C020 (Z1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(kmx::remote::refusal_words(c.type, c.answer, 0x804c020, c.length), c.words);
}

TEST(RemotePoints, TheCapabilityOfEachTypeIsLearntFromItsInserts) {
  // Until some insert has been answered the state is Unknown, which is neither Yes nor No.
  kmx::remote::PointSupport s;
  EXPECT_EQ(s.of(PointType::Read), kmx::remote::Support::Unknown);
  const struct {
    const char* reply;
    Answer answer;
    kmx::remote::Support learnt;
  } cases[] = {
      {"OK", Answer::Ok, kmx::remote::Support::Yes},
      {"E01", Answer::Refused, kmx::remote::Support::Yes},  // offered, refused there
      {"", Answer::Unsupported, kmx::remote::Support::No},
  };
  // One object takes all three replies in turn, so the rows build on each other: the last shows
  // that an empty reply turns an earlier Yes into No.
  for (const auto& c : cases) {
    const Answer a = kmx::remote::point_answer(c.reply);
    EXPECT_EQ(a, c.answer) << c.reply;
    s.learn(PointType::Read, a);
    EXPECT_EQ(s.of(PointType::Read), c.learnt) << c.reply;
    EXPECT_EQ(s.of(PointType::Write), kmx::remote::Support::Unknown) << c.reply;  // each type its own
  }
}

TEST(RemotePoints, TheWatchKeyOfAStopReply) {
  // The key may stand anywhere in the list of pairs, and its name picks the type: watch is Write,
  // rwatch is Read, awatch is Access. An address of sixteen digits is accepted when its value fits
  // 32 bits. A value that is not hex gives no key at all, and does not throw.
  const struct {
    const char* reply;
    std::optional<WatchKey> key;
  } cases[] = {
      {"T05watch:0804c020;thread:p1.1;", WatchKey{PointType::Write, 0x804c020}},
      {"T05thread:1;rwatch:804c024;", WatchKey{PointType::Read, 0x804c024}},
      {"T05awatch:00000000804c028;04:00100000;", WatchKey{PointType::Access, 0x804c028}},
      {"T05swbreak:;thread:1;", std::nullopt},
      {"T05watch:zz;", std::nullopt},
      {"S05", std::nullopt},
      {"T0504:watch0000;", std::nullopt},  // a register's value, not the key
  };
  for (const auto& c : cases) EXPECT_EQ(kmx::remote::watch_key(c.reply), c.key) << c.reply;
}

TEST(RemotePoints, TheWatchpointThatAKeyNames) {
  // The two ranges are 0x1000 to 0x1003 and 0x2000 to 0x200f, both ends watched. Each key below is
  // a Write, yet 0x200f finds the Access watchpoint, so the kinds need not be equal. 0x1ffe lies
  // two bytes below the second range and still names it, while 0x1004, the first byte past a
  // range, names none.
  const std::vector<Watchpoint> set = {{Watchpoint::Kind::Write, 0x1000, 4}, {Watchpoint::Kind::Access, 0x2000, 16}};
  const struct {
    uint32_t address;
    std::optional<size_t> index;
  } cases[] = {
      {0x1000, 0}, {0x1003, 0}, {0x200f, 1},
      {0x1ffe, 1},  // an access that begins before the watched bytes
      {0x1004, std::nullopt}, {0x3000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kmx::remote::watch_index(set, {PointType::Write, c.address}), c.index) << std::hex << c.address;
  // With a single watchpoint that fits the key's type there is nothing to choose between, so index
  // 0 comes back even for an address far from it.
  EXPECT_EQ(kmx::remote::watch_index(std::vector<Watchpoint>{{Watchpoint::Kind::Write, 0x1000, 1}}, {PointType::Write, 0x5000}), 0u);
}

TEST(RemoteTargetDescription, RegistersInTheirOrderAcrossIncludes) {
  // The documents out of the numbers' order; a comment that holds a
  // register of its own, as QEMU's does.
  const std::string target =
      "<target><architecture>i386</architecture><xi:include href=\"sse.xml\"/>"
      "<!--reg name=\"cs_base\" bitsize=\"32\"/>\n<reg name=\"hidden\" bitsize=\"32\"/--><xi:include href=\"core.xml\"/></target>";
  // Hands out each included document by its href, and an empty text for a name it does not know.
  // The two documents also vary the syntax: single and double quotes, a tab after the tag's name,
  // an attribute that has no part in the result.
  const auto include = [](const std::string& doc) -> std::string {
    if (doc == "core.xml") return "<feature><reg name=\"eax\" bitsize=\"32\" regnum=\"0\"/><reg name=\"cs\" bitsize=\"32\"/><reg name=\"st0\" bitsize=\"80\"/></feature>";
    if (doc == "sse.xml") return "<feature><reg name='xmm0' bitsize='128' regnum='5'/>\n<reg\tname=\"mxcsr\" bitsize=\"32\" group=\"vector\"/></feature>";
    return {};
  };
  // A register without regnum takes the number after the one before it: eax is 0, so cs is 1 and
  // st0 is 2; xmm0 is 5, so mxcsr is 6. The result is sorted by number although sse.xml is
  // included first. The registers inside the comment must take no number, or those after them
  // would move.
  const std::vector<kmx::remote::RegisterDescription> d = kmx::remote::parse_target_description(target, include);
  const std::vector<kmx::remote::RegisterDescription> want = {
      {"eax", 32, 0}, {"cs", 32, 1}, {"st0", 80, 2}, {"xmm0", 128, 5}, {"mxcsr", 32, 6}};
  EXPECT_EQ(d, want);
  EXPECT_EQ(kmx::remote::register_number(d, "mxcsr"), 6u);
  EXPECT_EQ(kmx::remote::register_number(d, "eip"), std::nullopt);  // described without it
  EXPECT_EQ(kmx::remote::register_number({}, "eip"), 8u);         // no description: the i386 order
  EXPECT_EQ(kmx::remote::register_number({}, "ebx"), 3u);
  // An include that names itself stops at the depth limit.
  const auto loop = [](const std::string&) { return std::string("<reg name=\"cs\" bitsize=\"32\"/><xi:include href=\"x\"/>"); };
  // Each level adds one cs and then includes itself again. The outer text has no register of its
  // own, so a size of 4 means that four nested includes were expanded; it also shows that
  // registers of the same name are all kept.
  EXPECT_EQ(kmx::remote::parse_target_description("<xi:include href=\"x\"/>", loop).size(), 4u);
}

TEST(RemoteTargetDescription, ValuesFromTheGReply) {
  const std::vector<kmx::remote::RegisterDescription> d = {
      {"eax", 32, 0}, {"cs", 32, 1}, {"fs_base", 32, 2}, {"st0", 80, 3}, {"cr0", 32, 4}, {"xmm0", 128, 5}};
  // Each register takes bitsize / 4 digits, in the order of the numbers: eax digits 0 to 7, cs 8
  // to 15, fs_base 16 to 23, st0 24 to 43, cr0 44 to 51. A register that is not reported still
  // takes its digits, or all those after it would be read from the wrong place.
  const std::string g = std::string("11223344") + "73000000" + "xxxxxxxx" + "35c26821a2da0fc90040" + "11000080";  // xmm0 cut off
  const std::vector<kmx::MachineRegister> got = kmx::remote::registers_from_g(d, g);
  const std::vector<kmx::MachineRegister> want = {
      {"segment", "cs", {0x73, 0, 0, 0}},
      {"x87", "st0", {0x35, 0xc2, 0x68, 0x21, 0xa2, 0xda, 0x0f, 0xc9, 0x00, 0x40}},
      {"control", "cr0", {0x11, 0, 0, 0x80}},
  };
  EXPECT_EQ(got, want);  // eax is the debugger's, fs_base unavailable, xmm0 not in the reply
}

TEST(RemoteTargetDescription, ControlRegistersFromTheMonitor) {
  const std::string info =
      "EAX=2badb002 EBX=00009500\nGDT=     000cb000 00000027\nCR0=00000011 CR2=00000000 CR3=0010f000 CR4=00000000\nDR0=00000000";
  // The monitor prints each value as a number, while a MachineRegister holds bytes with the lowest
  // first: CR3=0010f000 becomes 00 f0 10 00. The general, GDT and DR0 entries in the same text are
  // passed over.
  const std::vector<kmx::MachineRegister> want = {
      {"control", "cr0", {0x11, 0, 0, 0}}, {"control", "cr2", {0, 0, 0, 0}}, {"control", "cr3", {0x00, 0xf0, 0x10, 0}}, {"control", "cr4", {0, 0, 0, 0}}};
  EXPECT_EQ(kmx::remote::control_registers_from_monitor(info), want);
  EXPECT_TRUE(kmx::remote::control_registers_from_monitor("no registers").empty());
}

TEST(RemoteTargetDescription, QemusX87OrderIsPutInTheStacksOrder) {
  std::vector<kmx::MachineRegister> regs;
  // Every byte of entry i is i, so that after the reordering a value tells which physical register
  // it came from.
  for (uint8_t i = 0; i < 8; ++i) regs.push_back({"x87", "st" + std::to_string(i), std::vector<uint8_t>(10, i)});
  regs.push_back({"x87", "fstat", {0x00, 0x30, 0, 0}});  // TOP = 6
  // TOP is bits 11 to 13 of fstat: the bytes 00 30 are 0x3000, and 0x3000 >> 11 is 6. So st0 gets
  // physical register 6, st1 gets 7, and st2 wraps round to 0. The fstat entry has to be in the
  // list, as TOP is passed in no other way.
  kmx::remote::x87_physical_to_stack(regs);
  for (uint8_t i = 0; i < 8; ++i) EXPECT_EQ(regs[i].value[0], (6 + i) % 8) << "st" << int(i);
}

}  // namespace
