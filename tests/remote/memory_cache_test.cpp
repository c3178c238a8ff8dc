// The remote backend's memory cache against a fake stub's memory: the
// plan of requests, the gaps a window leaves, what a step's writes drop,
// and unreadable bytes.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kormalix/backends/remote/memory_cache.h"
#include "kormalix/backends/remote/packet.h"

namespace {

using kmx::MemoryWrites;
using kmx::remote::MemoryCache;
using kmx::remote::Range;

// Memory whose byte at A is A's low byte, but for one unreadable page at
// 3000h; every request is written down.
struct FakeStub {
  std::vector<std::string> asked;
  static constexpr uint32_t kHole = 0x3000;

  std::vector<std::string> answer(const std::vector<std::string>& requests) {
    std::vector<std::string> replies;
    for (const std::string& r : requests) {
      asked.push_back(r);
      unsigned a = 0, n = 0;
      EXPECT_EQ(std::sscanf(r.c_str(), "m%x,%x", &a, &n), 2) << r;
      std::vector<uint8_t> bytes;
      bool readable = true;
      for (uint64_t i = a; i < uint64_t{a} + n; ++i) {
        readable = readable && (i < kHole || i >= kHole + 0x1000);
        bytes.push_back(static_cast<uint8_t>(i));
      }
      replies.push_back(readable ? kmx::remote::to_hex(bytes) : "E14");
    }
    return replies;
  }
};

struct Fixture {
  FakeStub stub;
  MemoryCache cache{[this](const std::vector<std::string>& r) { return stub.answer(r); }};
  Fixture() { cache.set_piece_bytes(0x400); }
  // The kept bytes of a range, or nullopt where any is not kept.
  std::optional<std::vector<uint8_t>> kept(uint32_t address, uint32_t size) const {
    std::vector<uint8_t> out(size);
    if (!cache.cached(address, out)) return std::nullopt;
    return out;
  }
};

std::vector<uint8_t> counting(uint32_t address, uint32_t size) {
  std::vector<uint8_t> v;
  for (uint32_t i = 0; i < size; ++i) v.push_back(static_cast<uint8_t>(address + i));
  return v;
}

TEST(RemoteMemoryCache, GapsAreWhatTheWindowLacksLengthenedIntoWhatFollows) {
  // Kept: [1000h, 1100h) and [1200h, 1300h).
  const struct {
    const char* name;
    uint32_t address, size, ahead;
    std::vector<Range> gaps;
  } cases[] = {
      {"all kept: what follows is not asked for alone", 0x1000, 0x100, 0x50, {}},
      {"the hole between two kept ranges", 0x10F0, 0x120, 0x20, {{0x1100, 0x100}}},
      {"ahead stops at the next kept byte", 0x1080, 0x100, 0x200, {{0x1100, 0x100}}},
      {"a gap past the window is not asked for", 0x1180, 0x40, 0x200, {{0x1180, 0x80}}},
      {"before the first kept range", 0x0F00, 0x80, 0x100, {{0x0F00, 0x100}}},
      {"ahead lengthens a gap that ends the window", 0x1100, 0x80, 0x40, {{0x1100, 0xC0}}},
      {"two gaps", 0x0F80, 0x300, 0, {{0x0F80, 0x80}, {0x1100, 0x100}}},
      {"at the top of the address space", 0xFFFFFF00, 0x200, 0x100, {{0xFFFFFF00, 0x100}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.cache.fetch({{0x1000, 0x100}, {0x1200, 0x100}});
    std::vector<Range> out;
    f.cache.gaps(c.address, c.size, c.ahead, out);
    EXPECT_EQ(out, c.gaps) << c.name;
  }
}

TEST(RemoteMemoryCache, AStepsWritesDropOnlyTheBytesTheyName) {
  // Kept: [1000h, 1100h) and [1100h, 1200h) as two ranges, and the stack
  // page [2000h, 2100h).
  struct Probe {
    uint32_t address, size;
    bool kept;
  };
  const auto write = [](std::vector<MemoryWrites::Range> ranges, bool stack = false) {
    MemoryWrites w;
    w.known = true;
    w.ranges = std::move(ranges);
    w.stack = stack;
    return w;
  };
  const struct {
    const char* name;
    MemoryWrites writes;
    uint32_t old_esp;
    std::vector<Probe> probes;
  } cases[] = {
      {"a dword inside a range", write({{0x1010, 4}}), 0,
       {{0x1000, 0x10, true}, {0x1010, 1, false}, {0x1013, 1, false}, {0x1014, 0xEC, true}}},
      {"a write across two kept ranges", write({{0x10FE, 4}}), 0,
       {{0x1000, 0xFE, true}, {0x10FE, 1, false}, {0x1100, 1, false}, {0x1101, 1, false}, {0x1102, 0xFE, true}}},
      {"the last byte of a range", write({{0x11FF, 1}}), 0, {{0x1100, 0xFF, true}, {0x11FF, 1, false}}},
      {"a write beside the kept bytes", write({{0x0FF0, 0x10}}), 0, {{0x1000, 0x200, true}}},
      {"a push: 256 bytes below the old ESP", write({}, true), 0x2100,
       {{0x2000, 1, false}, {0x20FF, 1, false}, {0x1000, 0x200, true}}},
      {"no push: the stack stays", write({}), 0x2100, {{0x2000, 0x100, true}}},
      {"a write that wraps round the top", write({{0xFFFFFFFE, 0x1004}}), 0, {{0x1000, 2, false}, {0x1002, 0x1FE, true}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.cache.fetch({{0x1000, 0x100}});
    f.cache.fetch({{0x1100, 0x100}});
    f.cache.fetch({{0x2000, 0x100}});
    f.cache.forget(c.writes, c.old_esp);
    for (const Probe& p : c.probes) {
      const auto got = f.kept(p.address, p.size);
      EXPECT_EQ(got.has_value(), p.kept) << c.name << " at " << std::hex << p.address;
      if (got) {
        EXPECT_EQ(*got, counting(p.address, p.size)) << c.name << " at " << std::hex << p.address;
      }
    }
  }
}

TEST(RemoteMemoryCache, ReadsArePiecesAndARefusedReadIsAskedAgainByPage) {
  Fixture f;
  f.cache.set_piece_bytes(0x80);
  f.cache.fetch({{0x1000, 0x100}});
  EXPECT_EQ(f.stub.asked, (std::vector<std::string>{"m1000,80", "m1080,80"}));
  // A read that spans kept pieces is whole.
  EXPECT_EQ(f.kept(0x1040, 0x80), counting(0x1040, 0x80));

  // Across the unreadable page: refused whole, then page by page; its
  // bytes are FFh, the readable page's are kept.
  Fixture g;
  g.cache.fetch({{0x2F00, 0x200}});
  EXPECT_EQ(g.stub.asked, (std::vector<std::string>{"m2f00,200", "m2f00,100", "m3000,100"}));
  EXPECT_EQ(g.kept(0x2F00, 0x100), counting(0x2F00, 0x100));
  EXPECT_EQ(g.kept(0x3000, 0x100), std::vector<uint8_t>(0x100, 0xFF));
  // Two bytes across the page's end: each page on its own.
  Fixture e;
  e.cache.fetch({{0x3FFF, 2}});
  EXPECT_EQ(e.stub.asked, (std::vector<std::string>{"m3fff,2", "m3fff,1", "m4000,1"}));
  EXPECT_EQ(e.kept(0x3FFF, 2), (std::vector<uint8_t>{0xFF, 0x00}));
  // A refused read within one page is not asked again.
  Fixture h;
  h.cache.fetch({{0x3010, 0x10}});
  EXPECT_EQ(h.stub.asked, (std::vector<std::string>{"m3010,10"}));
  EXPECT_EQ(h.kept(0x3010, 0x10), std::vector<uint8_t>(0x10, 0xFF));
  EXPECT_FALSE(h.kept(0x3000, 0x20));
}

TEST(RemoteMemoryCache, ALongTraceStartsAfresh) {
  Fixture f;
  for (uint32_t i = 0; i <= kmx::remote::kKeptRangesMost; ++i) f.cache.fetch({{0x10000 + i * 0x100, 0x10}});
  EXPECT_TRUE(f.kept(0x10000, 0x10));
  f.cache.fetch({{0x90000, 0x10}});  // one more than it keeps: the rest goes
  EXPECT_FALSE(f.kept(0x10000, 0x10));
  EXPECT_TRUE(f.kept(0x90000, 0x10));
}

}  // namespace
