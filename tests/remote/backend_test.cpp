// The remote machine's backend under the real stubs (gdbserver and
// qemu-i386, started by the backend), driven through its interface:
// watchpoints, edits of registers and memory, the registers beyond the
// debugger's eight, the words of a stop, symbols and restarts.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "break_after.h"
#include "support.h"

#include "kormalix/backend.h"
#include "kormalix/backwards.h"
#include "kormalix/backends/remote/remote_backend.h"
#include "machine/block.h"

namespace {

using kmx::Watchpoint;
using vxltest::BreakAfter;

const std::string kWrites = WRITES_PATH;
const std::string kRaw = std::string(EXAMPLES_DIR) + "/raw";
const std::string kDemo = std::string(EXAMPLES_DIR) + "/demo";
const char* const kStubs[] = {"gdbserver", "qemu-user"};

std::unique_ptr<kmx::Backend> start(const std::string& stub, const std::string& program, std::vector<std::string> args = {}) {
  kmx::BackendOptions o;
  o.stub = stub;
  o.target = program;
  o.args = std::move(args);
  return kmx::remote::make_remote_backend(o);
}

uint32_t read32(kmx::Backend& b, uint32_t address) {
  uint8_t bytes[4];
  b.read_memory(address, bytes);
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}

// A watchpoint stops right after the instruction that touched its bytes,
// with the debug trap's reason and the watchpoint's index; a read watch
// stops after a read-modify-write. The watchpoints before it in the set
// (never touched) do not get the stop. qemu-i386 has no watchpoints of
// its own: its write watchpoints are watched by stepping, of any length.
TEST(RemoteBackend, WatchpointsStopAfterTheAccess) {
  struct Case {
    const char* name;
    Watchpoint w;  // its address from `data`
    const char* after;  // the label after the accessing instruction
    uint32_t word;      // a word from `data`
    uint32_t value;     // what it holds then
    bool gdbserver_only;
  };
  const Case cases[] = {
      {"a write of the word", {Watchpoint::Kind::Write, 0, 4}, "after_store", 0, 0x33333333, false},
      {"a write of 3 bytes from its middle", {Watchpoint::Kind::Write, 1, 3}, "after_store", 0, 0x33333333, false},
      {"a write of 7 bytes that the store ends in", {Watchpoint::Kind::Write, 0xFFFFFFFDu, 7}, "after_store", 0, 0x33333333, false},
      {"a read of data+72", {Watchpoint::Kind::Read, 72, 4}, "after_increment", 72, 1, true},
  };
  for (const char* s : kStubs) {
    for (const Case& c : cases) {
      if (c.gdbserver_only && std::string(s) != "gdbserver") continue;
      SCOPED_TRACE(std::string(s) + ": " + c.name);
      const std::unique_ptr<kmx::Backend> b = start(s, kWrites);
      const uint32_t data = b->resolve("data");
      Watchpoint w = c.w;
      w.address += data;
      const Watchpoint untouched{Watchpoint::Kind::Write, data + 200, 4};
      ASSERT_EQ(b->set_watchpoints({untouched, w}), "");
      BreakAfter never(60'000);
      EXPECT_EQ(b->run(never), 1u);
      EXPECT_EQ(b->registers().eip, b->resolve(c.after));
      EXPECT_EQ(b->stop_facts().watch, std::optional<size_t>(1));
      EXPECT_EQ(read32(*b, data + c.word), c.value);
      ASSERT_EQ(b->set_watchpoints({}), "");
      EXPECT_EQ(b->run(never), kmx::kStopEnded);
      EXPECT_EQ(b->stop_facts().watch, std::nullopt);
    }
  }
}

// A stub that refuses a watchpoint says so, in words, and the earlier
// ones stay: gdbserver has the processor's four debug registers (a fifth
// byte is refused); qemu-i386 has no watchpoints, and reads cannot be
// watched by stepping.
TEST(RemoteBackend, AStubThatRefusesAWatchpointSaysSo) {
  const struct {
    const char* stub;
    int count;          // one-byte watchpoints, 4 bytes apart
    std::string words;  // %08X: the refused one's address
  } cases[] = {
      {"gdbserver", 5, "the stub refuses a write watchpoint of 1 byte at %08X (Z2)"},
      {"qemu-user", 1, "the stub refuses read watchpoints (Z3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stub);
    const std::unique_ptr<kmx::Backend> b = start(c.stub, kWrites);
    const uint32_t data = b->resolve("data");
    const bool kept = b->set_watchpoints({{Watchpoint::Kind::Write, data + 72, 4}}).empty();  // by stepping on qemu-i386
    std::vector<Watchpoint> many;
    const Watchpoint::Kind kind = std::string(c.stub) == "gdbserver" ? Watchpoint::Kind::Write : Watchpoint::Kind::Read;
    for (int i = 0; i < c.count; ++i) many.push_back({kind, data + 4 * static_cast<uint32_t>(i), 1});
    char words[128];
    std::snprintf(words, sizeof words, c.words.c_str(), many.back().address);
    EXPECT_EQ(b->set_watchpoints(many), words);
    BreakAfter never(60'000);
    ASSERT_TRUE(kept);
    EXPECT_EQ(b->run(never), 1u);  // at the kept one's incl, not at the first store
    EXPECT_EQ(b->registers().eip, b->resolve("after_increment"));
  }
}

// Edits reach the target itself: a register the program goes on with, a
// word that it then increments.
TEST(RemoteBackend, EditsOfRegistersAndMemoryReachTheProgram) {
  for (const char* s : kStubs) {
    SCOPED_TRACE(s);
    const std::unique_ptr<kmx::Backend> b = start(s, kWrites);
    const uint32_t data = b->resolve("data");
    const uint8_t word[] = {41, 0, 0, 0};
    EXPECT_EQ(b->write_memory(data + 72, word), "");
    EXPECT_EQ(read32(*b, data + 72), 41u);
    b->set_breakpoints({b->resolve("after_increment")});
    BreakAfter never(60'000);
    ASSERT_EQ(b->run(never), 3u);
    EXPECT_EQ(read32(*b, data + 72), 42u);  // the program's incl saw the 41
    // EAX is 1 (exit) next: with EIP put back on that instruction and EBX
    // set, the program exits with the status set here.
    // Next: movl $1, %eax; xorl %ebx, %ebx; int $0x80. EIP put back runs
    // the first again; EBX set after the second is the exit status.
    const uint32_t eip = b->registers().eip;
    EXPECT_EQ(b->trace(never), kmx::kStopOrdinary);
    EXPECT_EQ(b->registers().eip, eip + 5);
    EXPECT_EQ(b->set_register("eip", eip), "");
    EXPECT_EQ(b->registers().eip, eip);
    EXPECT_EQ(b->set_register("eax", 0), "");
    EXPECT_EQ(b->trace(never), kmx::kStopOrdinary);
    EXPECT_EQ(b->registers().eax, 1u);
    EXPECT_EQ(b->trace(never), kmx::kStopOrdinary);
    EXPECT_EQ(b->set_register("ebx", 9), "");
    EXPECT_EQ(b->registers().ebx, 9u);
    EXPECT_EQ(b->run(never), kmx::kStopEnded);
    EXPECT_EQ(b->end_description(), "exited with status 9");
    EXPECT_EQ(b->stop_facts().words, "exited with status 9");
    EXPECT_EQ(b->set_register("xyz", 1), "no register xyz");
  }
}

// The registers beyond the debugger's eight come from the target
// description: the segment registers, the x87 stack after fldpi, SSE.
TEST(RemoteBackend, MachineRegistersComeFromTheTargetDescription) {
  for (const char* s : kStubs) {
    SCOPED_TRACE(s);
    const std::unique_ptr<kmx::Backend> b = start(s, kWrites);
    b->set_breakpoints({b->resolve("after_fldpi")});
    BreakAfter never(60'000);
    ASSERT_EQ(b->run(never), 3u);
    std::map<std::string, kmx::MachineRegister> by_name;
    for (const kmx::MachineRegister& r : b->machine_registers()) by_name[r.name] = r;
    EXPECT_FALSE(by_name.contains("eax"));  // the debugger's own are not listed
    EXPECT_FALSE(by_name.contains("eip"));
    for (const char* n : {"cs", "ss", "ds", "es", "fs", "gs", "st0", "st7", "fctrl", "ftag", "xmm0", "xmm7", "mxcsr"})
      EXPECT_TRUE(by_name.contains(n)) << n;
    EXPECT_EQ(by_name["cs"].group, "segment");
    EXPECT_EQ(by_name["cs"].value.size(), 4u);
    EXPECT_EQ(by_name["cs"].value[0] & 3, 3);  // privilege 3
    EXPECT_EQ(by_name["st0"].group, "x87");
    EXPECT_EQ(by_name["xmm0"].value.size(), 16u);
    EXPECT_EQ(by_name["mxcsr"].group, "sse");
    EXPECT_EQ(by_name["mxcsr"].value, (std::vector<uint8_t>{0x80, 0x1F, 0, 0}));  // the default
    // pi on the top of the stack (QEMU's physical R7 under qemu-i386), as the x87 holds it: 4000 C90FDAA2 2168C235, little-endian.
    EXPECT_EQ(by_name["st0"].value, (std::vector<uint8_t>{0x35, 0xC2, 0x68, 0x21, 0xA2, 0xDA, 0x0F, 0xC9, 0x00, 0x40}));
  }
}

// The words of a stop: the signal of the stop reply, the end.
TEST(RemoteBackend, StopFactsNameTheSignal) {
  const struct {
    std::vector<std::string> args;
    std::string words;
  } cases[] = {
      {{"null"}, "SIGSEGV"},
      {{"divide"}, "SIGFPE"},
      {{"exit", "3"}, "exited with status 3"},
  };
  for (const char* s : kStubs)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(s) + " " + c.words);
      const std::unique_ptr<kmx::Backend> b = start(s, kRaw, c.args);
      BreakAfter never(60'000);
      b->run(never);
      EXPECT_EQ(b->stop_facts().words, c.words);
    }
}

// Symbols from the program's file on this machine: a PIE where it runs
// (gdbserver's process, qemu-i386's load address), its lines, and the
// frames of a recursion.
TEST(RemoteBackend, SymbolsComeFromTheProgramsFile) {
  for (const char* s : kStubs) {
    SCOPED_TRACE(s);
    {
      const std::unique_ptr<kmx::Backend> b = start(s, kDemo);
      const uint32_t main = b->resolve("main");
      BreakAfter never(60'000);
      ASSERT_EQ(b->run_to(main, never), kmx::kStopOrdinary);
      EXPECT_EQ(b->registers().eip, main);
      EXPECT_EQ(b->describe(main + 1), "main+0x1");
      const std::optional<kmx::SourcePlace> at = b->source_place(main);
      ASSERT_TRUE(at.has_value());
      EXPECT_EQ(at->file, "demo.c");
      EXPECT_EQ(at->line, 76);
    }
    const std::unique_ptr<kmx::Backend> b = start(s, kRaw);
    b->set_breakpoints({b->resolve("fact")});
    BreakAfter never(60'000);
    ASSERT_EQ(b->run(never), 3u);
    ASSERT_EQ(b->run(never), 3u);
    const std::vector<kmx::CallFrame> frames = b->backtrace(8);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[0].where, "fact");
    EXPECT_TRUE(frames[1].where.starts_with("fact+")) << frames[1].where;
    EXPECT_TRUE(frames[2].where.starts_with("kmain+")) << frames[2].where;
  }
}

// A breakpoint stops each run at its address, a run from it goes on to
// the next hit, and a go-to stops at one on its way.
TEST(RemoteBackend, BreakpointsStopRunsAndGoTos) {
  for (const char* s : kStubs) {
    SCOPED_TRACE(s);
    const std::unique_ptr<kmx::Backend> b = start(s, kRaw);
    const uint32_t fact = b->resolve("fact"), sum = b->resolve("sum_to");
    b->set_breakpoints({fact});
    BreakAfter never(60'000);
    ASSERT_EQ(b->run(never), 3u);
    EXPECT_EQ(b->registers().eip, fact);
    const uint32_t esp = b->registers().esp;
    ASSERT_EQ(b->run(never), 3u);  // the recursive call
    EXPECT_LT(b->registers().esp, esp);
    b->set_breakpoints({});
    EXPECT_EQ(b->run(never), kmx::kStopEnded);
    // A go-to past a breakpoint stops at the breakpoint.
    const std::unique_ptr<kmx::Backend> c = start(s, kRaw);
    c->set_breakpoints({sum});
    EXPECT_EQ(c->run_to(fact, never), 3u);
    EXPECT_EQ(c->registers().eip, sum);
  }
}

// A stub the backend started is started again: the same program, at its
// entry point, its arguments kept; the breakpoints are gone with it.
TEST(RemoteBackend, RestartStartsTheProgramAgain) {
  for (const char* s : kStubs) {
    SCOPED_TRACE(s);
    const std::unique_ptr<kmx::Backend> b = start(s, kRaw, {"exit", "5"});
    const uint32_t entry = b->registers().eip;
    b->set_breakpoints({b->resolve("same")});
    BreakAfter never(60'000);
    ASSERT_EQ(b->run(never), 3u);
    ASSERT_EQ(b->restart(), "");
    EXPECT_EQ(b->end_description(), "");
    EXPECT_EQ(b->registers().eip, entry);
    EXPECT_EQ(b->run(never), kmx::kStopEnded);
    EXPECT_EQ(b->end_description(), "exited with status 5");
  }
}

// A stub that someone else started (here a scripted one that knows no Z
// packet): a restart is refused in words and the session goes on; a
// breakpoint that no way plants is told with the stop's words.
TEST(RemoteBackend, AStubOfSomeoneElses) {
  vxltest::TempDir dir;
  const std::string sock = (dir / "stub.sock").string();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(FAKE_STUB_PATH, FAKE_STUB_PATH, sock.c_str(), "plain", static_cast<char*>(nullptr));
    _exit(127);
  }
  vxltest::wait_until([&] { return std::filesystem::exists(sock); }, std::chrono::seconds(5));
  {
    kmx::BackendOptions o;
    o.connect = sock;
    const std::unique_ptr<kmx::Backend> b = kmx::remote::make_remote_backend(o);
    EXPECT_EQ(b->restart(),
              "the target of a stub that someone else started (--connect) cannot be started again: start it there and connect again");
    EXPECT_EQ(b->registers().eip, 0x1000u);
    b->set_breakpoints({0x1004});
    BreakAfter never(60'000);
    EXPECT_EQ(b->run(never), kmx::kStopEnded);
    EXPECT_EQ(b->stop_facts().words, "exited with status 0; the stub refuses hardware breakpoints (Z1)");
  }
  // It ends once the connection closes; a stub that does not is ended here.
  const bool ended = vxltest::reap(pid, std::chrono::seconds(5)).has_value();
  EXPECT_TRUE(ended);
  if (!ended && pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

}  // namespace

namespace {

// A fake stub of the given mode on a Unix socket, connected to with
// --connect, and ended with the test.
class ConnectedFake {
 public:
  explicit ConnectedFake(const std::string& mode) : sock_((dir_ / "stub.sock").string()) {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork");
    if (pid_ == 0) {
      execl(FAKE_STUB_PATH, FAKE_STUB_PATH, sock_.c_str(), mode.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    vxltest::wait_until([&] { return std::filesystem::exists(sock_); }, std::chrono::seconds(5));
    kmx::BackendOptions o;
    o.connect = sock_;
    backend = kmx::remote::make_remote_backend(o);
  }
  ~ConnectedFake() {
    backend.reset();
    if (pid_ <= 0) return;  // never kill(-1)
    if (!vxltest::reap(pid_, std::chrono::seconds(5))) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ConnectedFake(const ConnectedFake&) = delete;
  ConnectedFake& operator=(const ConnectedFake&) = delete;
  std::unique_ptr<kmx::Backend> backend;

 private:
  vxltest::TempDir dir_;
  std::string sock_;
  pid_t pid_ = -1;
};

// Where the stub offers ReverseStep+ and ReverseContinue+, a step back is
// `bs` (EIP one NOP back), a run back is `bc` to the breakpoint below, and
// each stops at the recording's start with the words of it; a stub that
// offers neither refuses in words and does not move.
TEST(RemoteBackend, BackwardsThroughAStubThatRecords) {
  ConnectedFake rec("reverse");
  kmx::Backend& b = *rec.backend;
  BreakAfter never(60'000);
  EXPECT_EQ(b.reverse_refusal(), "");
  for (int i = 0; i < 4; ++i) ASSERT_EQ(b.trace(never), kmx::kStopOrdinary);
  ASSERT_EQ(b.registers().eip, 0x1004u);
  EXPECT_EQ(b.reverse_trace(never), kmx::kStopOrdinary);
  EXPECT_EQ(b.registers().eip, 0x1003u);
  EXPECT_EQ(b.stop_facts().words, "");
  b.set_breakpoints({0x1001});
  EXPECT_EQ(b.reverse_run(never), kmx::kVectorBreakpoint);
  EXPECT_EQ(b.registers().eip, 0x1001u);
  EXPECT_EQ(kmx::step_back_over(b, never).reason, kmx::kStopOrdinary);
  EXPECT_EQ(b.registers().eip, 0x1000u);
  EXPECT_EQ(b.stop_facts().words, "the start of the history");
  b.set_breakpoints({});
  for (int i = 0; i < 2; ++i) ASSERT_EQ(b.trace(never), kmx::kStopOrdinary);
  EXPECT_EQ(b.reverse_run(never), kmx::kStopOrdinary);
  EXPECT_EQ(b.registers().eip, 0x1000u);
  EXPECT_EQ(b.stop_facts().words, "the start of the history");

  ConnectedFake plain("good");
  kmx::Backend& p = *plain.backend;
  ASSERT_EQ(p.trace(never), kmx::kStopOrdinary);
  EXPECT_EQ(p.reverse_refusal(), "the stub cannot go backwards (its qSupported reply offers neither ReverseStep+ nor ReverseContinue+)");
  EXPECT_EQ(p.reverse_trace(never), kmx::kStopOrdinary);
  EXPECT_EQ(p.registers().eip, 0x1001u);
  EXPECT_EQ(p.stop_facts().words, "the stub cannot step backwards (no ReverseStep+ in its qSupported reply)");
  EXPECT_EQ(p.reverse_run(never), kmx::kStopOrdinary);
  EXPECT_EQ(p.registers().eip, 0x1001u);

  // Offered but refused where it cannot go: the words, and the target
  // where it was, still there for the next request.
  ConnectedFake no("reverse-refused");
  kmx::Backend& n = *no.backend;
  ASSERT_EQ(n.trace(never), kmx::kStopOrdinary);
  EXPECT_EQ(n.reverse_refusal(), "");
  EXPECT_EQ(n.reverse_trace(never), kmx::kStopOrdinary);
  EXPECT_NE(n.stop_facts().words.find("'bs' answered E14"), std::string::npos) << n.stop_facts().words;
  EXPECT_EQ(n.reverse_run(never), kmx::kStopOrdinary);
  EXPECT_NE(n.stop_facts().words.find("'bc' answered E14"), std::string::npos) << n.stop_facts().words;
  EXPECT_EQ(n.registers().eip, 0x1001u);
  ASSERT_EQ(n.trace(never), kmx::kStopOrdinary);
  EXPECT_EQ(n.registers().eip, 0x1002u);
}

}  // namespace
