// --start, --break and view 2's head on real programs, built here with the
// compiler in the ways programs come (-O0 and -O2 with -g, static, dynamic
// and position-independent, stripped), run by the real host with
// native-driver in the debugger's place.
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using vxltest::symbol;

const std::string kKormalix = KORMALIX_PATH;
const std::string kDriver = DRIVER_PATH;

// Line numbers below are those of this text.
const char* const kChain = R"(#include <stdio.h>
#define KEEP __attribute__((noinline, noclone))
volatile int sink;
KEEP __attribute__((regparm(1))) int fact(int n) {
  if (n <= 1) return 1;
  int r = fact(n - 1);
  sink = r;
  return r * n;
}
KEEP int leaf(int x) {
  sink = x;
  return x * 3;
}
KEEP int middle(int x) {
  int r = leaf(x + 1);
  sink = r;
  return r + 1;
}
KEEP int top(int x) {
  int r = middle(x * 2);
  sink = r;
  return r + 2;
}
KEEP void never(void) { sink = 7; }
int main(int argc, char** argv) {
  int r = top(argc) + fact(4);
  puts("chain done");
  if (argc > 5) never();
  if (argc == 3) { extern int deep(int); return deep(0); }
  return r == 0;
}
KEEP int deep(int n) {
  volatile char frame[1024];
  frame[0] = (char)n;
  return deep(n + 1) + frame[0];
}
)";
constexpr int kLeafBodyLine = 11;
constexpr int kMiddleCallLine = 15;
constexpr int kTopCallLine = 20;
constexpr int kMainCallLine = 26;

// The name is the output file in the temporary directory and also the key the tests look it up by;
// the flags go at the end of the gcc command.
struct Build {
  std::string name;
  std::vector<std::string> flags;
};
// "nocfi" leaves out the unwind tables, so a backtrace there has only frame pointers to go by.
// "nog" keeps its symbols but has no line information. The builds with -no-pie and -static run at
// their link addresses.
const Build kBuilds[] = {
    {"o0", {"-O0", "-g", "-no-pie"}},
    {"o2", {"-O2", "-g", "-no-pie"}},
    {"static", {"-O0", "-g", "-static"}},
    {"pie", {"-O2", "-g", "-fPIE", "-pie"}},
    {"nocfi", {"-O0", "-g", "-no-pie", "-fno-asynchronous-unwind-tables", "-fno-unwind-tables"}},
    {"nog", {"-O0", "-no-pie"}},
};

// The programs, built once for all the tests.
class Programs {
 public:
  // A failed build throws, so no test goes on with a program that is missing.
  Programs() {
    const auto src = dir_.write("chain.c", kChain);
    for (const Build& b : kBuilds) {
      std::vector<std::string> argv = {"/usr/bin/gcc", "-m32", "-o", (dir_ / b.name).string(), src.string()};
      argv.insert(argv.end(), b.flags.begin(), b.flags.end());
      const vxltest::RunResult r = vxltest::run(argv);
      if (r.status != 0) throw std::runtime_error("gcc " + b.name + ": " + r.err);
    }
    // Stripping works on a copy, because the other tests still need the symbols in o0.
    std::filesystem::copy_file(dir_ / "o0", dir_ / "stripped");
    if (vxltest::run({"/usr/bin/strip", (dir_ / "stripped").string()}).status != 0) throw std::runtime_error("strip failed");
  }
  // The name is not checked: one that was never built gives a path to no file, and the run that
  // uses it fails.
  std::string operator[](const std::string& name) const { return (dir_ / name).string(); }

 private:
  vxltest::TempDir dir_;
};

// Built at the first call and not at program start, so gcc runs only when a test asks for a
// program, and an exception from it falls inside that test. A build that threw is tried again at
// the next call.
const Programs& programs() {
  static const std::unique_ptr<Programs> p = std::make_unique<Programs>();
  return *p;
}

// One answer of the driver: its key=value fields, and the screen rows that came after it. A field
// that is absent makes the accessors throw through at(), which fails the test at that point.
struct Reply {
  std::map<std::string, std::string> f;
  std::vector<std::string> screen;
  uint32_t num(const std::string& k) const { return static_cast<uint32_t>(std::stoul(f.at(k), nullptr, 16)); }
  // Decimal, where num() reads hexadecimal: result=34 is 34 here, but num("result") would make it
  // 52.
  uint32_t result() const { return static_cast<uint32_t>(std::stoul(f.at("result"))); }
  // The word at ESP, from the stack window.
  uint32_t stack_top() const {
    // The window is hex digits in memory order, two to a byte, with the lowest address first.
    // Going from byte 3 down to byte 0 undoes the little-endian order: "78563412" gives
    // 0x12345678. At least eight digits must be there.
    const std::string& s = f.at("stack");
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint32_t>(std::stoul(s.substr(static_cast<size_t>(i) * 2, 2), nullptr, 16));
    return v;
  }
  std::string text() const {
    std::string t;
    for (const std::string& l : screen) t += l + "\n";
    return t;
  }
};

// The replies are in the order of the requests, so the tests pick them by index; they are empty
// when the driver wrote nothing.
struct Outcome {
  vxltest::RunResult run;
  std::vector<Reply> replies;
};

// Runs the host once. The requests, separated by spaces, reach the driver through the environment,
// and its answers come back through a file, apart from the host's own output. `args` holds the
// options for the host, then the program and its arguments.
Outcome drive(const std::string& requests, const std::vector<std::string>& args) {
  vxltest::TempDir dir;
  const auto out = dir / "out.txt";
  std::vector<std::string> argv = {kKormalix, "--display=none", "--debugger=" + kDriver};
  argv.insert(argv.end(), args.begin(), args.end());
  vxltest::RunOptions o;
  o.env = {{"NATIVE_DRIVER", requests}, {"NATIVE_DRIVER_OUT", out.string()}};
  Outcome r;
  r.run = vxltest::run(argv, o);
  // No output file means that the driver never ran; it is read as empty text, so the caller gets
  // no replies and can test for that.
  std::istringstream in(std::filesystem::exists(out) ? vxltest::read_file(out) : "");
  std::string line;
  while (std::getline(in, line)) {
    // A row of the screen belongs to the reply before it. The bar and the space after it are cut
    // off, and an empty row is kept as an empty string, so that indexes such as screen.at(1) still
    // count real rows.
    if (line.starts_with("|")) {
      if (!r.replies.empty()) r.replies.back().screen.push_back(line.size() > 2 ? line.substr(2) : "");
      continue;
    }
    Reply rp;
    std::istringstream w(line);
    std::string kv;
    // The first word of a reply is not a field, so it is read and dropped. The others are split at
    // their first equals sign; a value ends at the next space.
    w >> kv;
    while (w >> kv)
      if (const size_t eq = kv.find('='); eq != std::string::npos) rp.f[kv.substr(0, eq)] = kv.substr(eq + 1);
    r.replies.push_back(std::move(rp));
  }
  return r;
}

// Where the program's file is in memory: EIP at its entry less the entry's
// link address.
uint32_t load_bias(const std::string& path) {
  // A run without --start stops at the program's entry. The result is 0 for a program at its link
  // address. Callers add it to symbols seen in other runs, which holds only while a
  // position-independent program is loaded at the same place each time.
  const Outcome plain = drive("register", {path});
  return plain.replies.at(0).num("eip") - symbol(path, "_start");
}

// The backtrace lines (" #N ADDRESS NAME SOURCE") of view 2's head.
std::vector<std::string> frames(const Reply& r) {
  // The order of the screen is kept, so index 0 is the innermost frame and index 1 its caller.
  std::vector<std::string> out;
  for (const std::string& l : r.screen)
    if (l.starts_with("  #")) out.push_back(l);
  return out;
}

std::string line_of(int n) { return "chain.c:" + std::to_string(n); }

TEST(NativeSymbols, StartAtMainShowsItsFirstInstruction) {
  for (const char* b : {"o0", "o2", "static", "pie"}) {
    SCOPED_TRACE(b);
    const std::string p = programs()[b];
    const Outcome r = drive("register show:2", {"--start=main", p});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    ASSERT_EQ(r.replies.size(), 2u);
    // The symbol table gives link addresses; the bias turns them into addresses in memory, which
    // matters for "pie".
    EXPECT_EQ(r.replies[0].num("eip"), symbol(p, "main") + load_bias(p));
    EXPECT_NE(r.replies[1].text().find("  main  at chain.c:"), std::string::npos) << r.replies[1].text();
  }
}

TEST(NativeSymbols, StartAtASourceLineAndAtSymbolPlusOffset) {
  for (const char* b : {"o0", "o2", "pie"}) {
    SCOPED_TRACE(b);
    const std::string p = programs()[b];
    const Outcome r = drive("register show:2", {"--start=chain.c:" + std::to_string(kLeafBodyLine), p});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    ASSERT_EQ(r.replies.size(), 2u);
    const std::string head = r.replies[1].screen.at(1);
    EXPECT_NE(head.find(" leaf"), std::string::npos) << head;
    EXPECT_NE(head.find("at " + line_of(kLeafBodyLine)), std::string::npos) << head;

    // The same instruction named from its symbol.
    const uint32_t off = r.replies[0].num("eip") - load_bias(p) - symbol(p, "leaf");
    char where[32];
    std::snprintf(where, sizeof where, "--start=leaf+0x%x", off);
    const Outcome s = drive("register", {where, p});
    ASSERT_EQ(s.replies.size(), 1u) << s.run.err;
    EXPECT_EQ(s.replies[0].num("eip"), r.replies[0].num("eip"));
  }
}

TEST(NativeSymbols, BreakOnARecursiveFunctionStopsAtEachCall) {
  for (const char* b : {"o0", "o2", "static", "pie"}) {
    SCOPED_TRACE(b);
    const std::string p = programs()[b];
    // fact(4) down to fact(1): n arrives in EAX (regparm), each call a frame deeper.
    const Outcome r = drive("register run run trace run run run", {"--break=fact", p});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    ASSERT_EQ(r.replies.size(), 7u);
    const uint32_t fact = symbol(p, "fact") + load_bias(p);
    // Reply 3 is the trace, so the four stops are replies 1, 2, 4 and 5, with n = 4, 3, 2 and 1.
    const Reply* calls[] = {&r.replies[1], &r.replies[2], &r.replies[4], &r.replies[5]};
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(calls[i]->result(), 3u);  // as at an INT3
      EXPECT_EQ(calls[i]->num("eip"), fact);
      EXPECT_EQ(calls[i]->num("eax"), static_cast<uint32_t>(4 - i));
      EXPECT_NE(calls[i]->f.at("code").substr(0, 2), "CC");  // the real instruction shows
      // The first stop was called from main, so its return address and the distance to the next
      // frame differ. Only from the third stop on are both the call and the one before it made by
      // fact itself.
      if (i >= 2) {
        EXPECT_EQ(calls[i]->num("esp"), calls[i - 1]->num("esp") - (calls[1]->num("esp") - calls[2]->num("esp")));
        EXPECT_EQ(calls[i]->stack_top(), calls[1]->stack_top());  // the same return address in fact
      }
      if (i >= 1) {
        EXPECT_LT(calls[i]->num("esp"), calls[i - 1]->num("esp"));
      }
    }
    // A trace from the breakpoint runs the real first instruction.
    EXPECT_EQ(r.replies[3].result(), 32u);
    EXPECT_NE(r.replies[3].num("eip"), fact);
    // No more calls: the program ends.
    EXPECT_EQ(r.replies[6].result(), 34u);
  }
}

TEST(NativeSymbols, GoToStopsAtABreakpointOnTheWay) {
  const std::string p = programs()["o0"];
  // `never` is a goal that this run cannot reach, since main calls it only when argc is above 5.
  // The stop must therefore come from the breakpoint in leaf.
  const uint32_t never = symbol(p, "never") + load_bias(p);
  char go[32];
  std::snprintf(go, sizeof go, "goto:%X", never);
  const Outcome r = drive(std::string("register ") + go, {"--start=main", "--break=leaf", p});
  ASSERT_EQ(r.replies.size(), 2u) << r.run.err;
  EXPECT_EQ(r.replies[1].result(), 3u);
  EXPECT_EQ(r.replies[1].num("eip"), symbol(p, "leaf"));
}

TEST(NativeSymbols, BreakOnALibraryFunctionStopsInsideLibc) {
  for (const char* b : {"o0", "pie"}) {
    SCOPED_TRACE(b);
    const Outcome r = drive("register run show:2 run", {"--break=puts", programs()[b]});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    ASSERT_EQ(r.replies.size(), 4u);
    EXPECT_EQ(r.replies[1].result(), 3u);
    const std::string view = r.replies[2].text();
    // The mapping that holds EIP is libc's.
    bool in_libc = false;
    // The row must hold an address range, seen by its dash, as well as the library's name; other
    // rows that start with EIP do not count.
    for (const std::string& l : r.replies[2].screen)
      if (l.starts_with(" EIP ") && l.find("-") != std::string::npos && l.find("libc.so") != std::string::npos) in_libc = true;
    EXPECT_TRUE(in_libc) << view;
    EXPECT_NE(r.replies[2].screen.at(1).find("puts"), std::string::npos) << view;
    // The caller is main.
    const std::vector<std::string> f = frames(r.replies[2]);
    ASSERT_GE(f.size(), 2u) << view;
    EXPECT_NE(f[1].find("main+"), std::string::npos) << view;
    // main calls puts once, so the second run meets no breakpoint and goes to the program's end.
    EXPECT_EQ(r.replies[3].result(), 34u);
  }
}

TEST(NativeSymbols, BacktraceNamesTheCallChainAndItsLines) {
  // Through the call frame information; and, in the build without it, up
  // the frame pointers (from a line inside leaf, past its prologue).
  const struct {
    const char* build;
    std::string start;
  } cases[] = {
      {"o0", "--start=leaf"},
      {"o2", "--start=leaf"},
      {"static", "--start=leaf"},
      {"pie", "--start=leaf"},
      {"nocfi", "--start=" + line_of(kLeafBodyLine)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    const Outcome r = drive("register show:2", {c.start, programs()[c.build]});
    ASSERT_EQ(r.run.status, 0) << r.run.err;
    ASSERT_EQ(r.replies.size(), 2u);
    const std::vector<std::string> f = frames(r.replies[1]);
    ASSERT_GE(f.size(), 4u) << r.replies[1].text();
    const std::pair<std::string, int> want[] = {
        {"leaf", 0}, {"middle+", kMiddleCallLine}, {"top+", kTopCallLine}, {"main+", kMainCallLine}};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_NE(f[i].find(" " + want[i].first), std::string::npos) << f[i];
      if (want[i].second != 0) {
        EXPECT_NE(f[i].find(line_of(want[i].second)), std::string::npos) << f[i];
      }
    }
  }
}

TEST(NativeSymbols, PlacesThatMatchNothingEndTheHostBeforeTheScreen) {
  const struct {
    const char* build;
    std::string option;
    // A piece of the error text, not all of it: paths in the temporary directory and addresses
    // that depend on the build are left out. A newline at the end of a piece also checks that the
    // message stops there.
    std::string message;
  } cases[] = {
      {"stripped", "--start=main", "no symbol main in " + programs()["stripped"] + " (stripped?)"},
      {"o0", "--start=no_such_function", "no symbol no_such_function in "},
      {"o0", "--break=no_such_function", "no symbol no_such_function in "},
      {"nog", "--start=chain.c:11", "has no line information"},
      {"o0", "--start=chain.c:9999", "no code for chain.c:9999"},
      {"o0", "--start=other.c:3", "no code for other.c:3"},
      {"o0", "--start=main+zz", "bad offset in main+zz"},
      {"o0", "--start=0x1000", "is not in the memory of"},
      // Memory that is not code: a run to it would never stop there.
      {"pie", "--start=0x56555000", "kormalix: 0x56555000 is not code: the segment is r--\n"},
      {"o0", "--start=0x08048000", "kormalix: 0x08048000 is not code: the segment is r--\n"},
      {"o0", "--start=sink", ") is not code: the segment is rw-\n"},
      {"o0", "--break=sink", ") is not code: the segment is rw-\n"},
      {"o0", "--start=", "option --start= needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    const Outcome r = drive("register", {c.option, programs()[c.build]});
    EXPECT_EQ(r.run.status, 2);
    EXPECT_NE(r.run.err.find(c.message), std::string::npos) << r.run.err;
    EXPECT_TRUE(r.replies.empty());  // the debugger never started
  }
}

TEST(NativeSymbols, StartNeverReachedShowsWhereTheProgramEnded) {
  // With no arguments argc is 1, so main passes over the call of `never` and returns normally. The
  // program has thus ended before the driver's first request, and the trace can only report that
  // end.
  const Outcome r = drive("register trace", {"--start=never", programs()["o0"]});
  EXPECT_EQ(r.run.status, 0);
  ASSERT_EQ(r.replies.size(), 2u);
  EXPECT_EQ(r.replies[1].result(), 34u);  // program terminated normally
  EXPECT_NE(r.run.err.find("the program ended before it reached never"), std::string::npos) << r.run.err;
}

TEST(NativeSymbols, StackOverflowIsAFaultInTheStackGuardPage) {
  // Two arguments make argc 3, which sends main into deep(0). Each call keeps a volatile buffer of
  // 1024 bytes and never returns, so the stack runs out. One argument more or less would let the
  // program end normally.
  const Outcome r = drive("register run show:2", {programs()["o0"], "overflow", "now"});
  ASSERT_EQ(r.replies.size(), 3u) << r.run.err;
  EXPECT_EQ(r.replies[1].result(), 14u);
  const std::string view = r.replies[2].text();
  EXPECT_NE(view.find("Page fault at "), std::string::npos) << view;
  EXPECT_NE(view.find("stack guard page"), std::string::npos) << view;
  EXPECT_NE(view.find("  deep"), std::string::npos) << view;
  // A fault elsewhere names no guard page.
  const std::string p = programs()["o0"];
  char at[32];
  // The bare symbol address serves as the place because o0 is linked with -no-pie and needs no
  // bias.
  std::snprintf(at, sizeof at, "--start=0x%x", symbol(p, "main"));
  const Outcome plain = drive("register show:2", {at, p});
  ASSERT_EQ(plain.replies.size(), 2u) << plain.run.err;
  // This run is only stopped at main and has had no fault, so the view must not speak of one.
  EXPECT_EQ(plain.replies[1].text().find("Page fault"), std::string::npos);
}

// Debian's own build of busybox for i386: stripped, static.
TEST(NativeSymbols, BusyboxFromDebianStartsAtItsEntry) {
  const std::string bb = "/bin/busybox";
  const vxltest::RunResult file = vxltest::run({"/usr/bin/readelf", "-h", bb});
  // The test needs a 32-bit busybox on the machine; without one it is skipped and does not fail.
  if (file.status != 0 || file.out.find("Intel 80386") == std::string::npos) GTEST_SKIP() << "no busybox-static:i386 here";
  const size_t at = file.out.find("Entry point address:");
  ASSERT_NE(at, std::string::npos);
  // The search for 0x starts at the label, so hex numbers earlier in the header are passed over.
  // Reading one word then keeps the prefix, and the text can go to --start= unchanged.
  std::istringstream w(file.out.substr(file.out.find("0x", at)));
  std::string entry;
  w >> entry;

  const Outcome plain = drive("register", {bb, "true"});
  const Outcome r = drive("register show:2", {"--start=" + entry, bb, "true"});
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  ASSERT_EQ(r.replies.size(), 2u);
  EXPECT_EQ(r.replies[0].num("eip"), static_cast<uint32_t>(std::stoul(entry, nullptr, 16)));
  // A start named by the entry address must stop where a run without --start does.
  EXPECT_EQ(r.replies[0].num("eip"), plain.replies.at(0).num("eip"));
  EXPECT_NE(r.replies[1].text().find("Where the program is"), std::string::npos);

  const Outcome m = drive("register", {"--start=main", bb, "true"});
  EXPECT_EQ(m.run.status, 2);
  EXPECT_NE(m.run.err.find("no symbol main in /bin/busybox (stripped?)"), std::string::npos) << m.run.err;
}

}  // namespace
