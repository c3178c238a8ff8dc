// The native backend through the real host: kormalix runs the bundled
// programs with native-driver in the debugger's place, which sends the
// requests and writes the block back after each.
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using vxltest::gone;
using vxltest::hex;
using vxltest::symbol;

const std::string kKormalix = KORMALIX_PATH;
const std::string kDriver = DRIVER_PATH;
const std::string kRaw = std::string(EXAMPLES_DIR) + "/raw";
const std::string kDemo = std::string(EXAMPLES_DIR) + "/demo";

// One line of the driver's report: the request and its fields.
struct Reply {
  std::string request;
  std::map<std::string, std::string> f;
  std::vector<std::string> screen;  // after show:N
  uint32_t num(const std::string& k) const { return static_cast<uint32_t>(std::stoul(f.at(k), nullptr, 16)); }
  uint32_t result() const { return static_cast<uint32_t>(std::stoul(f.at("result"))); }
  std::string screen_text() const {
    std::string s;
    for (const auto& r : screen) s += r + "\n";
    return s;
  }
};

struct Session {
  vxltest::RunResult run;
  std::vector<Reply> replies;
  std::string log;
};

Session drive(const std::string& requests, const std::vector<std::string>& program, const std::string& keys = "") {
  vxltest::TempDir dir;
  const auto out = dir / "out.txt";
  const auto log = dir / "log.txt";
  std::vector<std::string> argv = {kKormalix, "--display=none", "--debugger=" + kDriver, "--request-log=" + log.string()};
  if (!keys.empty()) argv.push_back("--keys=" + keys);
  argv.insert(argv.end(), program.begin(), program.end());
  vxltest::RunOptions o;
  o.env = {{"NATIVE_DRIVER", requests}, {"NATIVE_DRIVER_OUT", out.string()}};
  Session s;
  s.run = vxltest::run(argv, o);
  std::istringstream in(std::filesystem::exists(out) ? vxltest::read_file(out) : "");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("| ") || line == "|") {
      if (!s.replies.empty()) s.replies.back().screen.push_back(line.size() > 2 ? line.substr(2) : "");
      continue;
    }
    Reply r;
    std::istringstream w(line);
    w >> r.request;
    std::string kv;
    while (w >> kv)
      if (const size_t eq = kv.find('='); eq != std::string::npos) r.f[kv.substr(0, eq)] = kv.substr(eq + 1);
    s.replies.push_back(std::move(r));
  }
  if (std::filesystem::exists(log)) s.log = vxltest::read_file(log);
  return s;
}

// The address of a symbol, and of the instructions of a function, from
// the program's own tables (objdump from binutils, beside the compiler).
std::string objdump(const std::string& path) {
  vxltest::RunResult r = vxltest::run({"/usr/bin/objdump", "-d", "--no-show-raw-insn", path});
  return r.out;
}

// The address of the first `call <callee>` inside function `in`.
uint32_t call_site(const std::string& path, const std::string& in, const std::string& callee) {
  std::istringstream d(objdump(path));
  std::string line;
  bool inside = false;
  while (std::getline(d, line)) {
    if (line.find("<" + in + ">:") != std::string::npos) inside = true;
    else if (line.empty()) inside = false;
    else if (inside && line.find("call") != std::string::npos && line.find("<" + callee + ">") != std::string::npos)
      return static_cast<uint32_t>(std::stoul(line, nullptr, 16));
  }
  throw std::runtime_error("no call to " + callee + " in " + in);
}

// The bytes of the program file at a virtual address.
std::string file_bytes_hex(const std::string& path, uint32_t vaddr, size_t n) {
  const std::string f = vxltest::read_file(path);
  Elf32_Ehdr eh;
  std::memcpy(&eh, f.data(), sizeof eh);
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf32_Phdr ph;
    std::memcpy(&ph, f.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_LOAD && vaddr >= ph.p_vaddr && vaddr + n <= ph.p_vaddr + ph.p_filesz) {
      std::string s;
      char b[4];
      for (size_t k = 0; k < n; ++k) {
        std::snprintf(b, sizeof b, "%02X", static_cast<uint8_t>(f[ph.p_offset + (vaddr - ph.p_vaddr) + k]));
        s += b;
      }
      return s;
    }
  }
  return {};
}

TEST(NativeHost, StartsAtTheEntryPointOfStaticAndDynamicPrograms) {
  for (const std::string& prog : {kRaw, kDemo}) {
    const Session s = drive("register", {prog});
    ASSERT_EQ(s.replies.size(), 1u) << prog << s.run.err;
    const Reply& r = s.replies[0];
    EXPECT_EQ(r.result(), 32u);
    EXPECT_EQ(r.num("mode"), 2u);
    Elf32_Ehdr eh;
    std::memcpy(&eh, vxltest::read_file(prog).data(), sizeof eh);
    // A position-independent program is loaded at a page-aligned base.
    EXPECT_EQ(r.num("eip") & 0xFFF, eh.e_entry & 0xFFF) << prog;
    EXPECT_EQ(r.f.at("code"), file_bytes_hex(prog, eh.e_entry, 16)) << prog;
    EXPECT_EQ(r.f.at("data"), r.f.at("esp"));  // the data window starts at the arguments
    EXPECT_EQ(r.f.at("stack").substr(0, 8), "01000000");  // argc = 1
    EXPECT_EQ(s.run.status, 0) << s.run.err;
  }
}

TEST(NativeHost, TraceStepsOneInstruction) {
  const uint32_t start = symbol(kRaw, "_start");
  const Session s = drive("register trace trace", {kRaw});
  ASSERT_EQ(s.replies.size(), 3u) << s.run.err;
  EXPECT_EQ(s.replies[0].num("eip"), start);
  EXPECT_EQ(s.replies[1].num("eip"), start + 2);  // xor ebp, ebp
  EXPECT_EQ(s.replies[2].num("eip"), start + 5);  // mov eax, [esp]
  EXPECT_EQ(s.replies[2].num("eax"), 1u);          // argc
  EXPECT_EQ(s.replies[1].result(), 32u);
  EXPECT_EQ(s.log, "register\ntrace\ntrace\n");
}

TEST(NativeHost, StepOverCallsStopsInTheSameFrame) {
  const uint32_t outer = call_site(kRaw, "kmain", "fact");   // fact(5) from kmain
  const uint32_t inner = call_site(kRaw, "fact", "fact");    // fact(n-1) inside fact
  // Over the outer call; then to the recursive call in fact(5)'s frame and
  // over it: the deeper frames pass the same return address first.
  const Session s = drive("register goto:" + hex(outer) + " over", {kRaw});
  ASSERT_EQ(s.replies.size(), 3u) << s.run.err;
  EXPECT_EQ(s.replies[2].num("eip"), outer + 5);
  EXPECT_EQ(s.replies[2].num("eax"), 120u);
  EXPECT_EQ(s.replies[2].num("esp"), s.replies[1].num("esp"));

  const Session r = drive("register goto:" + hex(inner) + " over", {kRaw});
  ASSERT_EQ(r.replies.size(), 3u) << r.run.err;
  EXPECT_EQ(r.replies[1].num("eip"), inner);
  EXPECT_EQ(r.replies[2].result(), 32u);
  EXPECT_EQ(r.replies[2].num("eip"), inner + 5);
  EXPECT_EQ(r.replies[2].num("eax"), 24u);  // fact(4), not a deeper fact(1) or fact(2)
  EXPECT_EQ(r.replies[2].num("esp"), r.replies[1].num("esp"));
}

TEST(NativeHost, BreakpointBytesNeverShow) {
  const uint32_t fact = symbol(kRaw, "fact");
  const uint32_t inner = call_site(kRaw, "fact", "fact");
  // The code window at fact holds its first instruction (push ebx), not
  // INT3, both at the stop and after passing the address in deeper frames.
  const Session s = drive("register goto:" + hex(fact) + " refresh:" + hex(inner + 5) + " goto:" + hex(inner) + " over refresh:" +
                              hex(inner + 5),
                          {kRaw});
  ASSERT_EQ(s.replies.size(), 6u) << s.run.err;
  EXPECT_EQ(s.replies[1].f.at("code").substr(0, 2), "53");
  const std::string after_call = file_bytes_hex(kRaw, inner + 5, 16);
  EXPECT_EQ(s.replies[2].f.at("dbuf"), after_call);
  EXPECT_EQ(s.replies[4].f.at("code"), after_call);
  EXPECT_EQ(s.replies[5].f.at("dbuf"), after_call);
}

TEST(NativeHost, GoToTheCurrentAddressRunsUntilItComesBack) {
  const uint32_t loop_top = symbol(kRaw, "sum_to");
  const Session s = drive("register goto:" + hex(loop_top) + " goto:" + hex(loop_top), {kRaw});
  ASSERT_EQ(s.replies.size(), 3u) << s.run.err;
  EXPECT_EQ(s.replies[1].num("eip"), loop_top);
  // sum_to is called once: from its own first instruction the program runs to its end.
  EXPECT_EQ(s.replies[2].result(), 34u);
}

TEST(NativeHost, RunToTheEndAndEveryLaterRequest) {
  const Session s = drive("register run trace goto:08049000 run refresh:08049000", {kRaw});
  ASSERT_EQ(s.replies.size(), 6u) << s.run.err;
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(s.replies[i].result(), 34u) << i;
  // The registers keep their last values; the memory is gone.
  EXPECT_EQ(s.replies[4].f.at("eip"), s.replies[1].f.at("eip"));
  EXPECT_EQ(s.replies[5].f.at("dbuf"), std::string(32, 'F'));
  EXPECT_EQ(s.run.status, 0);
}

TEST(NativeHost, ExceptionsAreReportedAndTheSignalDeliveredNext) {
  struct Case {
    std::vector<std::string> program;
    std::string keys;
    uint32_t first;   // the stop at the fault
    uint32_t second;  // the next request delivers the signal, which ends it
  } cases[] = {
      {{kRaw, "divide"}, "", 0, 0},
      {{kRaw, "int3"}, "", 3, 3},
      {{kRaw, "into"}, "", 4, 4},
      {{kRaw, "bound"}, "", 5, 5},
      {{kRaw, "ud2"}, "", 6, 6},
      {{kRaw, "hlt"}, "", 13, 13},
      {{kRaw, "null"}, "", 14, 14},
      {{kRaw, "fpu"}, "", 16, 16},
      {{kRaw, "align"}, "", 17, 17},
      {{kRaw, "usr1"}, "", 256 + SIGUSR1, 256 + SIGUSR1},
      {{kRaw, "kill"}, "", 256 + SIGKILL, 256 + SIGKILL},
      {{kDemo}, ">d", 0, 0},
      {{kDemo}, ">p", 14, 14},
      {{kDemo}, ">i", 6, 6},
      {{kDemo}, ">a", 256 + SIGABRT, 256 + SIGABRT},
  };
  for (const Case& c : cases) {
    const Session s = drive("register run run trace", c.program, c.keys);
    const std::string name = c.program.back() + " " + c.keys;
    ASSERT_EQ(s.replies.size(), 4u) << name << s.run.err;
    EXPECT_EQ(s.replies[1].result(), c.first) << name;
    EXPECT_EQ(s.replies[2].result(), c.second) << name;
    EXPECT_EQ(s.replies[3].result(), c.second) << name;
    EXPECT_EQ(s.run.status, 0) << name;
  }
}

const std::string kTraps = TRAPS_PATH;

// Signals that the program handles, and its own traps: each stop as the
// kernel reports it, each signal delivered once, a trace into a handler
// stopping at the handler's first instruction without a message. Traced
// through its own SIGTRAP handler (which runs with SIGTRAP blocked), the
// program keeps the handler for its next trap.
TEST(NativeHost, SignalsAndTrapsOfTheProgramAreReportedAndDelivered) {
  const uint32_t handler = symbol(kTraps, "on_signal");
  const uint32_t icebp = symbol(kTraps, "icebp_at");
  const uint32_t again = symbol(kTraps, "icebp_again");
  struct Case {
    const char* name;
    std::vector<std::string> program;
    std::string requests;
    std::vector<uint32_t> results;   // of the requests after register
    std::vector<uint32_t> eips;      // 0: not looked at
    int handled = 1;                 // the handler ran so often, once for each signal, and the program ended with 5
  } cases[] = {
      {"SIGUSR1 sent, traced into its handler", {kTraps, "handler", "10"}, "run trace run show:1", {256 + 10, 32, 34}, {0, handler, 0}},
      {"SIGUSR2 sent, traced into its handler", {kTraps, "handler", "12"}, "run trace run show:1", {256 + 12, 32, 34}, {0, handler, 0}},
      {"SIGSEGV sent, traced into its handler", {kTraps, "handler", "11"}, "run trace run show:1", {256 + 11, 32, 34}, {0, handler, 0}},
      {"SIGFPE sent, traced into its handler", {kTraps, "handler", "8"}, "run trace run show:1", {256 + 8, 32, 34}, {0, handler, 0}},
      {"SIGTRAP sent, delivered by a run", {kTraps, "sigtrap"}, "run run show:1", {256 + 5, 34}, {0, 0}},
      {"SIGTRAP sent, traced into its handler", {kTraps, "sigtrap"}, "run trace run show:1", {256 + 5, 32, 34}, {0, handler, 0}},
      {"ICEBP under a run", {kTraps, "icebp"}, "run run show:1", {1, 34}, {icebp + 1, 0}},
      {"ICEBP traced", {kTraps, "icebp"}, "goto:" + hex(icebp) + " trace trace run show:1", {32, 1, 32, 34}, {icebp, icebp + 1, handler, 0}},
      {"its SIGTRAP handler traced through, then the next ICEBP run into", {kTraps, "icebp-twice"},
       "goto:" + hex(icebp) + " trace trace trace*40 run run show:1", {32, 1, 32, 32, 1, 34}, {icebp, icebp + 1, handler, 0, again + 1, 0}, 2},
      {"the program traced to its end through both traps", {kTraps, "icebp-twice"}, "goto:" + hex(icebp) + " trace*20000 show:1",
       {32, 34}, {icebp, 0}, 2},
  };
  for (const Case& c : cases) {
    const Session s = drive("register " + c.requests, c.program);
    ASSERT_EQ(s.replies.size(), c.results.size() + 2) << c.name << s.run.err;
    for (size_t i = 0; i < c.results.size(); ++i) {
      EXPECT_EQ(s.replies[i + 1].result(), c.results[i]) << c.name << ", request " << i + 1;
      if (c.eips[i] != 0) {
        EXPECT_EQ(s.replies[i + 1].num("eip"), c.eips[i]) << c.name << ", request " << i + 1;
      }
    }
    const std::string out = s.replies.back().screen_text();
    const std::string sig = c.program[1] == "handler" ? c.program[2] : "5";
    int ran = 0;
    for (size_t at = out.find("handler " + sig); at != std::string::npos; at = out.find("handler", at + 1)) ++ran;
    EXPECT_EQ(ran, c.handled) << c.name << "\n" << out;
    EXPECT_NE(out.find("exit 5"), std::string::npos) << c.name << "\n" << out;
  }
}

TEST(NativeHost, TimerSignalsDuringTracesNeverStop) {
  // SIGALRM every millisecond while the program loops on PUSHF/POPF: each
  // trace that a tick meets goes into the handler, with no stop reason but
  // 32, and the ticks are marked on interrupt line 0.
  const Session s = drive("register run trace*3000 run show:1", {kTraps, "timer"});
  ASSERT_EQ(s.replies.size(), 5u) << s.run.err;
  EXPECT_EQ(s.replies[1].result(), 256u + SIGUSR2);
  EXPECT_EQ(s.replies[2].request, "trace*3000");
  EXPECT_EQ(s.replies[2].f.at("others"), "0");
  EXPECT_EQ(s.replies[2].num("irqs") & 1, 1u);
  EXPECT_EQ(s.replies[3].result(), 34u);
  EXPECT_NE(s.replies[4].screen_text().find("ticks "), std::string::npos) << s.replies[4].screen_text();
}

TEST(NativeHost, TracedProgramSeesItsOwnProcessors) {
  // Traced through its system call, the program still finds the set it
  // was started with.
  const std::string alone = vxltest::run({kRaw, "cpus"}).out;
  ASSERT_TRUE(alone.starts_with("cpus ")) << alone;
  const Session s = drive("register trace*3000 show:1", {kRaw, "cpus"});
  ASSERT_EQ(s.replies.size(), 3u) << s.run.err;
  EXPECT_EQ(s.replies[1].result(), 34u);
  EXPECT_NE(s.replies[2].screen_text().find(alone), std::string::npos) << s.replies[2].screen_text() << alone;

  // A program that moves itself to another processor than the host's runs
  // there also while it is traced: sched_getcpu() (the kernel's rseq area)
  // never names the host's processor.
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  if (cpus.size() < 2) GTEST_SKIP() << "one processor: nowhere else to go";
  const std::string want = std::to_string(cpus.back());
  vxltest::TempDir dir;
  const auto out = dir / "out.txt";
  vxltest::RunOptions o;
  o.env = {{"NATIVE_DRIVER", "register run trace*400 run show:1"}, {"NATIVE_DRIVER_OUT", out.string()}};
  const vxltest::RunResult r = vxltest::run({"/usr/bin/taskset", "-c", std::to_string(cpus.front()), kKormalix, "--display=none",
                                             "--debugger=" + kDriver, kTraps, "cpus", want},
                                            o);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string text = vxltest::read_file(out);
  EXPECT_NE(text.find("cpu " + want + ": 0 times elsewhere, mask kept"), std::string::npos) << text;
}

TEST(NativeHost, ExecByAnotherThreadStopsAtTheNewProgram) {
  // A second thread executes the program again ("spin", which never ends):
  // the run stops at the new program's first instruction (the dynamic
  // loader's), as for an exec by the first thread, and the session ends
  // with nothing left running.
  vxltest::TempDir dir;
  const auto out = dir / "out.txt";
  vxltest::RunOptions o;
  o.env = {{"NATIVE_DRIVER", "register run trace"}, {"NATIVE_DRIVER_OUT", out.string()}};
  o.timeout = std::chrono::milliseconds(10000);
  const vxltest::RunResult r =
      vxltest::run({kKormalix, "--display=none", "--debugger=" + kDriver, kTraps, "thread-exec"}, o);
  ASSERT_FALSE(r.timed_out) << "a wait blocked";
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream in(vxltest::read_file(out));
  std::string reg, run, trace;
  std::getline(in, reg);
  std::getline(in, run);
  std::getline(in, trace);
  EXPECT_TRUE(run.starts_with("run result=32 ")) << run;
  EXPECT_TRUE(trace.starts_with("trace result=32 ")) << trace;
  const std::string eip = run.substr(run.find("eip=") + 4, 8);
  EXPECT_EQ(eip.substr(0, 2), "F7") << "not in the dynamic loader: " << run;
}

TEST(NativeHost, BreakKeyStopsALongRun) {
  const Session s = drive("register run trace", {kDemo, "loop"}, ">Ctrl+C");
  ASSERT_EQ(s.replies.size(), 3u) << s.run.err;
  EXPECT_EQ(s.replies[1].result(), 33u);
  EXPECT_EQ(s.replies[2].result(), 32u);  // the program goes on afterwards
}

TEST(NativeHost, KeysReachTheProgramAndTimersAreMarked) {
  const Session s = drive("register run text50 show:0 show:1", {kDemo}, ">t >q");
  ASSERT_EQ(s.replies.size(), 4u) << s.run.err;
  EXPECT_EQ(s.replies[1].result(), 34u);
  EXPECT_EQ(s.replies[1].num("irqs"), 3u);  // a timer signal and keys
  EXPECT_EQ(s.replies[2].num("irqs"), 0u);
  const std::string screen = s.replies[2].screen_text();
  EXPECT_NE(screen.find("demo: hello from gcc -m32"), std::string::npos) << screen;
  EXPECT_NE(screen.find("timer ticks: 1"), std::string::npos) << screen;
  EXPECT_NE(screen.find("demo: bye"), std::string::npos) << screen;
  EXPECT_NE(s.replies[3].screen_text().find("fib(10) = 55"), std::string::npos);
}

// The interrupt lines of a stop are the ones that came during its request:
// a program with no timer, traced and run without a key, marks none.
TEST(NativeHost, RequestsOfAProgramWithNoTimerMarkNoLine) {
  const Session s = drive("register trace trace*50 run", {kRaw});
  ASSERT_EQ(s.replies.size(), 4u) << s.run.err;
  for (const Reply& r : s.replies) EXPECT_EQ(r.num("irqs"), 0u) << r.request;
  EXPECT_EQ(s.replies.back().result(), 34u);
}

// A program whose first thread goes on after it started another runs to
// its end: each stop of the other thread (its start, a signal of its own,
// which it handles, its end) is resumed by the wait of the run.
TEST(NativeHost, AProgramWhoseMainThreadGoesOnRunsToItsEnd) {
  const Session s = drive("register run show:1", {kTraps, "thread-on"});
  ASSERT_FALSE(s.run.timed_out) << "a stop of the other thread was left pending";
  ASSERT_EQ(s.replies.size(), 3u) << s.run.err;
  EXPECT_EQ(s.replies[1].result(), 34u);
  const std::string out = s.replies[2].screen_text();
  for (const char* line : {"handler 10", "thread", "main done", "[target exited with status 0]"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST(NativeHost, ViewsShowTheScreenTheOutputAndTheMemoryMap) {
  const uint32_t site = call_site(kRaw, "kmain", "fact");
  const Session s = drive("register text50 goto:" + hex(site) + " show:0 show:1 show:2", {kRaw});
  ASSERT_EQ(s.replies.size(), 5u) << s.run.err;
  EXPECT_EQ(s.replies[2].screen[0], "raw: hello from int 80h");
  EXPECT_EQ(s.replies[2].screen[1], "sum 1..10 = 55");
  EXPECT_EQ(s.replies[2].screen[2], "5! =");
  EXPECT_EQ(s.replies[2].screen[3], "");
  EXPECT_EQ(s.replies[3].screen[1], "sum 1..10 = 55");
  const std::string map = s.replies[4].screen_text();
  EXPECT_NE(map.find("Memory map of process"), std::string::npos) << map;
  EXPECT_NE(map.find("EIP 08049000-08049FFF r-xp"), std::string::npos) << map;
  EXPECT_NE(map.find("[stack]"), std::string::npos) << map;
  EXPECT_NE(s.log.find("goto " + hex(site) + "\nshow 0\nshow 1\nshow 2\n"), std::string::npos) << s.log;
}

TEST(NativeHost, UnreadableMemoryShowsFFPageByPage) {
  // The last 8 bytes of the stack mapping, then the page above it.
  const Session s = drive("register refresh:00000000 refresh:FFFFDFF8", {kRaw});
  ASSERT_EQ(s.replies.size(), 3u) << s.run.err;
  EXPECT_EQ(s.replies[1].f.at("dbuf"), std::string(32, 'F'));
  const std::string d = s.replies[2].f.at("dbuf");
  EXPECT_EQ(d.substr(16), std::string(16, 'F'));
  EXPECT_NE(d.substr(0, 16), std::string(16, 'F'));
}

TEST(NativeHost, MemoryWithoutReadAccessShowsFF) {
  // A page of 5Ah bytes at 30000000h that the program made PROT_NONE, the
  // page below it unmapped.
  const Session s = drive("register run refresh:30000000 refresh:2FFFFFF8 refresh:30000FF8", {kTraps, "protnone"});
  ASSERT_EQ(s.replies.size(), 5u) << s.run.err;
  EXPECT_EQ(s.replies[1].result(), 256u + SIGUSR2);
  for (size_t i = 2; i < 5; ++i) EXPECT_EQ(s.replies[i].f.at("dbuf"), std::string(32, 'F')) << s.replies[i].request;
}

TEST(NativeHost, HeapIsTheProgramBreak) {
  // demo's first printf allocates its buffer on the heap; it is looked at
  // when the program stops at the fault of key p.
  const Session s = drive("register run", {kDemo}, ">p");
  ASSERT_EQ(s.replies.size(), 2u) << s.run.err;
  const Reply& before = s.replies[0];
  EXPECT_EQ(before.f.at("heap").substr(0, 8), before.f.at("heap").substr(9, 8));  // nothing allocated yet
  const std::string h = s.replies[1].f.at("heap");
  const uint32_t base = static_cast<uint32_t>(std::stoul(h.substr(0, 8), nullptr, 16));
  const uint32_t cur = static_cast<uint32_t>(std::stoul(h.substr(9, 8), nullptr, 16));
  const uint32_t top = static_cast<uint32_t>(std::stoul(h.substr(18, 8), nullptr, 16));
  EXPECT_GT(cur, base);
  EXPECT_GT(top, cur);
}

// --stdin: the program reads the file (here its quit key) and writes to its
// terminal as ever; a file that cannot be read ends the host before the
// debugger starts.
TEST(NativeHost, StandardInputFromAFile) {
  vxltest::TempDir dir;
  const auto input = dir.write("in.txt", "q");
  const Session s = drive("register run text50 show:0", {"--stdin=" + input.string(), kDemo});
  ASSERT_EQ(s.replies.size(), 3u) << s.run.err;
  EXPECT_EQ(s.replies[1].result(), 34u);  // the program ended
  const std::string screen = s.replies[2].screen_text();
  EXPECT_NE(screen.find("key? [d]ivide"), std::string::npos) << screen;
  EXPECT_NE(screen.find("demo: bye"), std::string::npos) << screen;
  for (const std::string& bad : {std::string("/nonexistent/in"), dir.path().string()}) {
    const Session b = drive("register", {"--stdin=" + bad, kDemo});
    EXPECT_EQ(b.run.status, 2) << b.run.err;
    EXPECT_NE(b.run.err.find("kormalix: " + bad + ": cannot open the standard input file: "), std::string::npos) << b.run.err;
    EXPECT_TRUE(b.replies.empty());
  }
}

// --data is the emulated PC's: a Linux program opens its own files, and the
// option is refused rather than ignored.
TEST(NativeHost, DataFileIsRefused) {
  const Session s = drive("register", {"--data=" + kRaw, kRaw});
  EXPECT_EQ(s.run.status, 2) << s.run.err;
  EXPECT_NE(s.run.err.find("kormalix: --data: the native machine gives its targets no data file"), std::string::npos) << s.run.err;
  EXPECT_TRUE(s.replies.empty());
}

TEST(NativeHost, LoadErrorsEndTheHostBeforeTheScreen) {
  vxltest::TempDir dir;
  const auto text = dir.write("notes.txt", "hello\n");
  const auto cut = dir.write("cut", vxltest::read_file(kRaw).substr(0, 40));
  chmod(text.c_str(), 0755);
  chmod(cut.c_str(), 0755);
  struct Case {
    std::string path;
    const char* reason;
  } cases[] = {
      {(dir / "missing").string(), "No such file or directory"},
      {text.string(), "not an ELF executable"},
      {"/bin/true", "a 64-bit ELF file"},
      {cut.string(), "truncated ELF header"},
      {EXAMPLES_DIR "/../pc/demo13h.elf",
       "built for the emulated PC (it calls the PC's BIOS and DOS services, never Linux); run it with --machine=pc"},
  };
  for (const Case& c : cases) {
    const Session s = drive("register", {c.path});
    EXPECT_EQ(s.run.status, 2) << c.path;
    EXPECT_NE(s.run.err.find("kormalix: " + c.path + ": "), std::string::npos) << s.run.err;
    EXPECT_NE(s.run.err.find(c.reason), std::string::npos) << s.run.err;
    EXPECT_TRUE(s.replies.empty()) << c.path;  // the debugger never started
  }
}

// Programs that the kernel takes and then fails to set up (a LOAD segment
// asks for more memory than a 32-bit process has): the kernel kills them
// during execve. The host says so and ends with status 2 before the
// screen, never waits for a first instruction that does not come.
TEST(NativeHost, ProgramsRejectedLateInExecveEndTheHost) {
  const std::string image = vxltest::read_file(kDemo);
  Elf32_Ehdr eh;
  std::memcpy(&eh, image.data(), sizeof eh);
  ASSERT_EQ(eh.e_type, ET_DYN);
  std::vector<size_t> memsz_at;  // where each LOAD segment's p_memsz lies in the file
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf32_Phdr ph;
    const size_t at = eh.e_phoff + i * sizeof ph;
    std::memcpy(&ph, image.data() + at, sizeof ph);
    if (ph.p_type == PT_LOAD) memsz_at.push_back(at + offsetof(Elf32_Phdr, p_memsz));
  }
  ASSERT_FALSE(memsz_at.empty());
  std::vector<std::pair<size_t, uint32_t>> mutants;
  for (const size_t at : memsz_at) mutants.emplace_back(at, 0xB4000560u);
  std::mt19937 rng(1522);
  for (int i = 0; i < 6; ++i)
    mutants.emplace_back(memsz_at[rng() % memsz_at.size()], 0xB0000000u + static_cast<uint32_t>(rng() % 0x4F000000u));
  vxltest::TempDir dir;
  for (const auto& [at, memsz] : mutants) {
    std::string m = image;
    std::memcpy(m.data() + at, &memsz, sizeof memsz);
    const auto path = dir.write("mutant", m);
    chmod(path.c_str(), 0755);
    ASSERT_EQ(vxltest::run({path.string()}).status, 128 + SIGSEGV) << "not a late rejection: " << hex(memsz);
    const Session s = drive("register", {path.string()});
    const std::string name = "p_memsz " + hex(memsz) + " at " + std::to_string(at);
    EXPECT_FALSE(s.run.timed_out) << name;
    EXPECT_EQ(s.run.status, 2) << name << s.run.err;
    EXPECT_NE(s.run.err.find(path.string() + ": could not start: killed by SIGSEGV during execve"), std::string::npos) << s.run.err;
    EXPECT_TRUE(s.replies.empty()) << name;
  }
}

// Starts the host on `demo loop` with the driver in a run, and returns the
// host's pid with the target's and the driver's.
struct Running {
  pid_t host = -1, target = -1, driver = -1;
};

Running start_running(const vxltest::TempDir& dir) {
  Running r;
  r.host = fork();
  if (r.host == 0) {
    setenv("NATIVE_DRIVER", "register run", 1);
    setenv("NATIVE_DRIVER_OUT", (dir / "out.txt").c_str(), 1);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(kKormalix.c_str(), kKormalix.c_str(), "--display=none", ("--debugger=" + kDriver).c_str(), kDemo.c_str(), "loop",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  vxltest::wait_until(
      [&] {
        for (pid_t c : vxltest::children_of(r.host)) {
          const std::string exe = vxltest::exe_name(c);
          if (exe == "demo") {
            r.target = c;
          } else if (exe == "native-driver") {
            r.driver = c;
          }
        }
        return r.target > 0 && r.driver > 0;
      },
      std::chrono::seconds(5));
  // In the run: the driver has reported its first request and sent the
  // run, and the program is no longer stopped by the tracer.
  vxltest::wait_until([&] {
    return vxltest::read_or_empty(dir / "out.txt").find("register ") != std::string::npos && r.target > 0 &&
           vxltest::state_of(r.target) != 't';
  });
  return r;
}

TEST(NativeHost, NoProgramOutlivesTheHostOrTheDebugger) {
  struct Case {
    const char* name;
    int sig;
    bool kill_driver;
  } cases[] = {
      {"host killed", SIGKILL, false},
      {"host terminated", SIGTERM, false},
      {"debugger killed", SIGKILL, true},
  };
  for (const Case& c : cases) {
    vxltest::TempDir dir;
    const Running r = start_running(dir);
    ASSERT_GT(r.target, 0) << c.name;
    ASSERT_GT(r.driver, 0) << c.name;
    kill(c.kill_driver ? r.driver : r.host, c.sig);
    int status = 0;
    waitpid(r.host, &status, 0);
    EXPECT_TRUE(gone(r.target)) << c.name << ": the program is still there";
    if (c.kill_driver) {
      EXPECT_TRUE(WIFEXITED(status)) << c.name;
    }
  }
}

TEST(NativeHost, ProgramExecutedByAThreadDiesWithTheHost) {
  // The new program of a second thread's exec runs on (the driver's second
  // run); SIGKILL to the host leaves nothing of it.
  vxltest::TempDir dir;
  const pid_t host = fork();
  if (host == 0) {
    setenv("NATIVE_DRIVER", "register run run", 1);
    setenv("NATIVE_DRIVER_OUT", (dir / "out.txt").c_str(), 1);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl(kKormalix.c_str(), kKormalix.c_str(), "--display=none", ("--debugger=" + kDriver).c_str(), kTraps.c_str(), "thread-exec",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_t target = -1;
  vxltest::wait_until(
      [&] {
        for (const pid_t c : vxltest::children_of(host)) {
          std::ifstream cmd("/proc/" + std::to_string(c) + "/cmdline");
          std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
          if (args.find(std::string("spin") + '\0') != std::string::npos) target = c;
        }
        return target > 0;
      },
      std::chrono::seconds(5));
  ASSERT_GT(target, 0) << "the new program did not start";
  ASSERT_TRUE(vxltest::wait_until([&] { return vxltest::state_of(target) == 'R'; })) << "the new program does not run";
  kill(host, SIGKILL);
  int status = 0;
  waitpid(host, &status, 0);
  EXPECT_TRUE(gone(target)) << "the new program is still there";
  if (!gone(target)) kill(target, SIGKILL);
}

TEST(NativeHost, ProgramKilledFromOutsideIsNotANormalEnd) {
  vxltest::TempDir dir;
  const Running r = start_running(dir);
  ASSERT_GT(r.target, 0);
  kill(r.target, SIGKILL);
  // The driver's script ends after the run: the host then closes.
  int status = 0;
  waitpid(r.host, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string out = vxltest::read_file(dir / "out.txt");
  EXPECT_NE(out.find("run result=" + std::to_string(256 + SIGKILL)), std::string::npos) << out;
}

}  // namespace
