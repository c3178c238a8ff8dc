// --start and --break on the emulated PC: an ELF image built here with the
// bundled targets' start-up code, its places resolved from its own symbols
// and lines.
#include <gtest/gtest.h>

#include <sstream>

#include "machine/block.h"
#include "pc_fixture.h"

using namespace pctest;

namespace {

// Line numbers below are those of this text.
const char* const kProgram = R"(volatile int sink;
__attribute__((noinline, regparm(1))) int fact(int n) {
  if (n <= 1) return 1;
  int r = fact(n - 1);
  sink = r;
  return r * n;
}
int kmx_main(const unsigned char* data, unsigned size) {
  (void)data;
  (void)size;
  sink = 5;
  return fact(4) == 24 ? 0 : 1;
}
)";
constexpr int kSinkLine = 11;

class PcPlaces : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vxltest::TempDir;
    const auto src = dir_->write("fact.c", kProgram);
    elf_ = (*dir_ / "fact.elf").string();
    // The flags make a file that the loader accepts: 32-bit, static, not position independent, and
    // linked at 0x100000 instead of Linux's usual address. -g supplies the line table that
    // "fact.c:11" needs.
    const vxltest::RunResult r = vxltest::run({"/usr/bin/gcc", "-m32", "-march=i386", "-ffreestanding", "-nostdlib", "-static", "-fno-pic",
                                               "-no-pie", "-fno-stack-protector", "-O1", "-g", "-Wl,-Ttext-segment=0x100000",
                                               "-Wl,--build-id=none", "-o", elf_, PC_CRT0, src.string()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static uint32_t symbol(const std::string& name) { return vxltest::symbol(elf_, name); }

  // Sets the target in the caller's options, then builds the backend and moves it to the start
  // place. An error from either step reaches the caller.
  std::unique_ptr<kmx::PcBackend> load(kmx::BackendOptions& o) {
    o.target = elf_;
    auto b = std::make_unique<kmx::PcBackend>(o);
    kmx::go_to_start(*b, o);
    return b;
  }

  static vxltest::TempDir* dir_;
  static std::string elf_;
};

vxltest::TempDir* PcPlaces::dir_ = nullptr;
std::string PcPlaces::elf_;

TEST_F(PcPlaces, StartAtASymbolAndAtALine) {
  kmx::BackendOptions o;
  o.start = "kmx_main";
  EXPECT_EQ(load(o)->registers().eip, symbol("kmx_main"));

  kmx::BackendOptions l;
  l.start = "fact.c:" + std::to_string(kSinkLine);
  const uint32_t eip = load(l)->registers().eip;
  // The exact address depends on the compiler, so only a range is checked: after the function's
  // first instruction and within 0x40 bytes of it.
  EXPECT_GT(eip, symbol("kmx_main"));
  EXPECT_LT(eip, symbol("kmx_main") + 0x40);
}

TEST_F(PcPlaces, BreakpointStopsEachRecursiveCallAndTraceRunsTheRealInstruction) {
  kmx::BackendOptions o;
  o.breaks = {"fact"};
  auto b = load(o);
  const uint32_t fact = symbol("fact");
  uint32_t last_esp = 0;
  for (uint32_t n = 4; n >= 1; --n) {
    SCOPED_TRACE(n);
    // Its looks between time slices (more of them on a loaded machine)
    // take no act: only a tick would, and none comes this soon.
    Script rc;
    rc.by_ticks_of(*b);
    EXPECT_EQ(b->run(rc), 3u);  // as at an INT3
    const kmx::Registers r = b->registers();
    EXPECT_EQ(r.eip, fact);
    EXPECT_EQ(r.eax, n);
    if (last_esp != 0) {
      EXPECT_LT(r.esp, last_esp);
    }
    last_esp = r.esp;
    uint8_t code = 0;
    b->read_memory(r.eip, std::span(&code, 1));
    EXPECT_NE(code, 0xCC);
    if (n == 3) {
      // A trace from the breakpoint executes the instruction there.
      EXPECT_EQ(b->trace(rc), kmx::kStopOrdinary);
      EXPECT_NE(b->registers().eip, fact);
    }
  }
  Script rc;
  rc.by_ticks_of(*b);
  EXPECT_EQ(b->run(rc), kmx::kStopEnded);
}

TEST_F(PcPlaces, GoToStopsAtABreakpointOnTheWay) {
  kmx::BackendOptions o;
  o.start = "kmx_main";
  o.breaks = {"fact"};
  auto b = load(o);
  Script rc;
  // The goal is reached only once kmx_main returns, and fact is called before that, so the
  // breakpoint comes first.
  EXPECT_EQ(b->run_to(symbol("_start") + 8, rc), 3u);  // after the call of kmx_main
  EXPECT_EQ(b->registers().eip, symbol("fact"));
}

TEST_F(PcPlaces, NamesLinesAndFramesFromTheImage) {
  kmx::BackendOptions o;
  o.breaks = {"fact"};
  auto b = load(o);
  Script rc;
  for (int n = 4; n >= 1; --n) ASSERT_EQ(b->run(rc), 3u);  // the innermost call
  const std::vector<kmx::CallFrame> frames = b->backtrace(16);
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(frames[0].pc, symbol("fact"));
  EXPECT_EQ(frames[0].where, "fact");
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(frames[i].where.rfind("fact+", 0), 0u) << i << ": " << frames[i].where;
  EXPECT_EQ(frames[4].where.rfind("kmx_main+", 0), 0u) << frames[4].where;
  ASSERT_TRUE(frames[1].source.has_value());
  EXPECT_EQ(frames[1].source->file, "fact.c");
  EXPECT_EQ(frames[1].source->line, 4);  // the recursive call

  EXPECT_EQ(b->describe(symbol("kmx_main")), "kmx_main");
  kmx::BackendOptions l;
  l.start = "fact.c:" + std::to_string(kSinkLine);
  auto at_line = load(l);
  const std::optional<kmx::SourcePlace> place = at_line->source_place(at_line->registers().eip);
  ASSERT_TRUE(place.has_value());
  EXPECT_EQ(place->file, "fact.c");
  EXPECT_EQ(place->line, kSinkLine);
}

TEST_F(PcPlaces, PlacesThatMatchNothingAreLoadErrors) {
  // An unknown symbol, a line beyond the end of the source, and an address far outside the image.
  for (const std::string w : {"no_such", "fact.c:999", "0x50000000"}) {
    SCOPED_TRACE(w);
    kmx::BackendOptions o;
    o.start = w;
    EXPECT_THROW(load(o), kmx::LoadError);
  }
  // A flat image has no symbols, only addresses.
  Images images;
  kmx::BackendOptions flat;
  flat.target = images.write("t.bin", cat({mov_eax(1), kHang}));
  kmx::PcBackend b(flat);
  // 0x100005 is the jmp, after the five bytes of the mov at 0x100000.
  EXPECT_EQ(b.resolve("0x100005"), 0x100005u);
  EXPECT_THROW(b.resolve("main"), kmx::LoadError);
}

}  // namespace
