// The remote backend through the real host: the real stubs (gdbserver and
// qemu-i386, started by the host) on the bundled programs under the real
// debugger, the same screens as the native backend where the state is the
// same, and a scripted fake stub for the faults.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

const std::string kKormalix = KORMALIX_PATH;
const std::string kDriver = DRIVER_PATH;
const std::string kFakeStub = FAKE_STUB_PATH;
const std::string kRaw = std::string(EXAMPLES_DIR) + "/raw";
const std::string kDemo = std::string(EXAMPLES_DIR) + "/demo";
const std::string kTraps = TRAPS_PATH;

struct Outcome {
  vxltest::RunResult r;
  vxltest::Screen s;
};

Outcome debug(const std::vector<std::string>& machine, const std::vector<std::string>& program, const std::string& keys) {
  vxltest::TempDir dir;
  const auto dump = dir / "d.txt";
  std::vector<std::string> argv = {kKormalix, "--display=none", "--keys=" + keys + " dump:" + dump.string()};
  argv.insert(argv.end(), machine.begin(), machine.end());
  argv.insert(argv.end(), program.begin(), program.end());
  // A working folder that PWD names, so that the shell gdbserver starts the
  // program through keeps the environment as it is.
  vxltest::RunOptions o;
  o.cwd = dir.path();
  o.env = {{"PWD", dir.path().string()}};
  Outcome out;
  out.r = vxltest::run(argv, o);
  if (std::filesystem::exists(dump)) out.s = vxltest::load_dump(dump);
  return out;
}

std::vector<std::string> stub(const std::string& name) { return {"--machine=remote", "--stub=" + name}; }

struct Case {
  const char* name;
  std::vector<std::string> program;
  std::string keys;
  int row;
  std::string text;
  bool gdbserver_only = false;  // what only a process of this machine shows, or qemu-i386 does not emulate
};

TEST(RemoteDebugger, KeysMoveTheProgramOnEachStub) {
  const Case cases[] = {
      {"F7 twice", {kRaw}, "F7 F7", 1, "08049005:8D542404"},
      {"F7 twice: mov eax,[esp] loaded argc", {kRaw}, "F7 F7", 1, "eax 00000001"},
      {"F8 over the call of kmain", {kRaw}, "F7 F7 F7 F7 F7 F7 F7 F8", 1, "08049016:89C3"},
      {"F6 to the next instruction", {kRaw}, "F6", 1, "08049002:"},
      {"F9 to the end", {kRaw}, "F9", 49, ".KMX: program terminated normally"},
      {"F9 into a divide fault", {kRaw, "divide"}, "F9", 49, ".KMX: [00] divide fault"},
      {"F9 into INT3", {kRaw, "int3"}, "F9", 49, ".KMX: [03] breakpoint trap"},
      {"F9 into UD2", {kRaw, "ud2"}, "F9", 49, ".KMX: [06] invalid opcode fault"},
      {"F9 into HLT", {kRaw, "hlt"}, "F9", 49, ".KMX: [0D] general protection fault"},
      {"F9 into a null pointer", {kRaw, "null"}, "F9", 49, ".KMX: [0E] page fault"},
      {"F9 into INTO", {kRaw, "into"}, "F9", 49, ".KMX: [04] overflow trap", true},
      {"F9 into BOUND", {kRaw, "bound"}, "F9", 49, ".KMX: [05] array bound violation", true},
      {"F9 into an x87 fault", {kRaw, "fpu"}, "F9", 49, ".KMX: [10] coprocessor error fault", true},
      {"F9 into an alignment check", {kRaw, "align"}, "F9", 49, ".KMX: [11] alignment check fault", true},
      {"F9 into a signal sent", {kRaw, "usr1"}, "F9", 49, ".KMX: [??] quantum electron misconvergence fault"},
      {"F9 again after the fault: the signal ends it", {kRaw, "null"}, "F9 Enter F9", 49, ".KMX: [0E] page fault"},
      {"gcc -m32 program: F9 into its fault on key d", {kDemo}, "F9 >d", 49, ".KMX: [00] divide fault"},
      {"gcc -m32 program: Ctrl+C during a long run", {kDemo, "loop"}, "F9 >Ctrl+C", 49, ".KMX: [KB] keyboard break fault"},
      {"F4 moves the data pane", {kRaw}, "F4 0 8 0 4 9 0 0 0 Enter", 36, "08049000: 31 ED 8B 04 24"},
      {"unreadable memory shows FF", {kRaw}, "F4 0 Enter", 36, "00000000: FF FF FF FF"},
      {"view 0: the program's screen", {kRaw}, "F9 Enter 1", 0, "raw: hello from int 80h"},
      {"view 1: its last lines", {kRaw}, "F9 Enter 2", 2, "5! = 120"},
      {"view 2: its memory map", {kRaw}, "F7 3", 2, "EIP 08049000-08049FFF r-xp", true},
  };
  for (const std::string s : {"gdbserver", "qemu-user"}) {
    for (const Case& c : cases) {
      if (c.gdbserver_only && s != "gdbserver") continue;
      const Outcome r = debug(stub(s), c.program, c.keys);
      ASSERT_FALSE(r.r.timed_out) << s << ": " << c.name;
      ASSERT_GT(r.s.rows(), 49u) << s << ": " << c.name << r.r.err;
      EXPECT_NE(r.s.row(c.row).find(c.text), std::string::npos) << s << ": " << c.name << "\nrow " << c.row << ": " << r.s.row(c.row);
      EXPECT_EQ(r.r.status, 0) << s << ": " << c.name << r.r.err;
    }
  }
}

// gdbserver runs the program as a process of this machine, as the native
// backend does: the registers, the code, the system pane and the data pane
// are the same for the same keys (the stack holds the environment's
// addresses, which differ with the stub's own environment).
TEST(RemoteDebugger, GdbserverShowsWhatTheNativeBackendShows) {
  const struct {
    std::vector<std::string> program;
    std::string keys;
  } cases[] = {
      {{kRaw}, "F7 F7 F7"},
      {{kRaw}, "F7 F7 F7 F7 F7 F7 F7 F8"},
      {{kRaw}, "F4 0 8 0 4 9 0 0 0 Enter F7 F7"},
      {{kDemo}, "F7 F7 F7 F7"},
  };
  for (const auto& c : cases) {
    const Outcome native = debug({"--machine=native"}, c.program, c.keys);
    const Outcome remote = debug(stub("gdbserver"), c.program, c.keys);
    ASSERT_GT(native.s.rows(), 36u) << native.r.err;
    ASSERT_GT(remote.s.rows(), 36u) << remote.r.err;
    for (int y = 0; y < 36; ++y) EXPECT_EQ(remote.s.row(y), native.s.row(y)) << c.keys << " row " << y;
    EXPECT_EQ(remote.s.text(0, 36, 20), native.s.text(0, 36, 20)) << c.keys;  // the stack's first words: argc, argv[0]
  }
}

// The go-to rule through the driver: over a call, and over a recursive call
// whose deeper frames pass the same return address first.
TEST(RemoteDebugger, StepOverCallsStopsInTheSameFrame) {
  const auto addr = [](const std::string& in, const std::string& callee) {
    std::istringstream d(vxltest::run({"/usr/bin/objdump", "-d", "--no-show-raw-insn", kRaw}).out);
    std::string line;
    bool inside = false;
    while (std::getline(d, line)) {
      if (line.find("<" + in + ">:") != std::string::npos) {
        inside = true;
      } else if (line.empty()) {
        inside = false;
      } else if (inside && line.find("call") != std::string::npos && line.find("<" + callee + ">") != std::string::npos) {
        return line.substr(line.find_first_not_of(' '), line.find(':') - line.find_first_not_of(' '));
      }
    }
    return std::string();
  };
  const std::string inner = addr("fact", "fact");
  ASSERT_FALSE(inner.empty());
  for (const std::string s : {"gdbserver", "qemu-user"}) {
    vxltest::TempDir dir;
    const auto out = dir / "out.txt";
    vxltest::RunOptions o;
    o.env = {{"NATIVE_DRIVER", "register goto:" + inner + " over"}, {"NATIVE_DRIVER_OUT", out.string()}};
    const vxltest::RunResult r =
        vxltest::run({kKormalix, "--display=none", "--debugger=" + kDriver, "--machine=remote", "--stub=" + s, kRaw}, o);
    ASSERT_EQ(r.status, 0) << s << r.err;
    std::istringstream in(vxltest::read_file(out));
    std::vector<std::map<std::string, std::string>> replies;
    std::string line;
    while (std::getline(in, line)) {
      std::map<std::string, std::string> f;
      std::istringstream w(line);
      std::string kv;
      while (w >> kv)
        if (const size_t eq = kv.find('='); eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
      replies.push_back(f);
    }
    ASSERT_EQ(replies.size(), 3u) << s;
    EXPECT_EQ(replies[2]["result"], "32") << s;
    EXPECT_EQ(std::stoul(replies[2]["eax"], nullptr, 16), 24u) << s;  // fact(4), not a deeper fact(1) or fact(2)
    EXPECT_EQ(replies[2]["esp"], replies[1]["esp"]) << s;
  }
}

// A scripted stub on a Unix socket, for the table of bad answers.
class FakeStub {
 public:
  FakeStub(const vxltest::TempDir& dir, const std::string& mode) : sock_(dir / "stub.sock"), report_(dir / "naks.txt") {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork");
    if (pid_ == 0) {
      execl(kFakeStub.c_str(), kFakeStub.c_str(), sock_.c_str(), mode.c_str(), report_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    vxltest::wait_until([&] { return std::filesystem::exists(sock_); }, std::chrono::seconds(5));
  }
  ~FakeStub() {
    if (pid_ <= 0) return;  // never kill(-1): that would be every process of the user
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Waits for it to end by itself (the client hung up); -1 when it did not.
  int naks() { return counts()[0]; }
  // The '-' it received, the packets after the target's end, the detaches.
  std::vector<int> counts() {
    if (pid_ > 0 && !vxltest::reap(pid_, std::chrono::seconds(3))) return {-1, -1, -1};
    pid_ = -1;
    std::istringstream in(std::filesystem::exists(report_) ? vxltest::read_file(report_) : "");
    std::vector<int> c(3, -1);
    for (int& n : c) in >> n;
    return c;
  }
  std::string address() const { return sock_.string(); }

 private:
  std::filesystem::path sock_, report_;
  pid_t pid_ = -1;
};

TEST(RemoteFaults, BadAnswersEndTheSessionWithAClearMessage) {
  const struct {
    const char* mode;
    std::string keys;
    int status;
    std::string message;  // on standard error
    int naks;             // '-' the stub received (-1: not looked at)
    std::string code = "00001001:90";  // the code window's first row after the keys, when the session stays
  } cases[] = {
      {"good", "F7", 0, "", 0},
      {"badsum-once", "F7", 0, "", 1},
      {"badsum-always", "F7", 1, "failed their checksum 4 times in a row", 3},
      {"huge", "F7", 1, "longer than 65536 bytes: refused", -1},
      {"malformed", "F7", 1, "malformed packet", -1},
      {"unknown-stop", "F7", 1, "unknown stop reply 'Q1234'", -1},
      {"silent", "F7", 1, "did not answer 'm", -1},
      // The stub going away is the target's end: the session stays.
      {"hangup-mid", "F7 Enter F7", 0, "the stub hung up in the middle of a reply", -1},
      {"hangup-run", "F9 Enter F7", 0, "the stub closed the connection", -1},
      // A stop for a step that ran nothing is asked again; a target that
      // never moves (a jump to itself) is asked a few times, not for ever.
      {"idle-step", "F7", 0, "", 0},
      {"idle-steps", "F7", 0, "", 0, "00001000:90"},
  };
  for (const auto& c : cases) {
    vxltest::TempDir dir;
    FakeStub stub(dir, c.mode);
    const Outcome r = debug({"--machine=remote", "--connect=" + stub.address()}, {}, c.keys);
    ASSERT_FALSE(r.r.timed_out) << c.mode;
    EXPECT_EQ(r.r.status, c.status) << c.mode << r.r.err;
    if (!c.message.empty()) {
      EXPECT_NE(r.r.err.find(c.message), std::string::npos) << c.mode << ": " << r.r.err;
    }
    if (c.status == 0) {
      ASSERT_GT(r.s.rows(), 49u) << c.mode;
      const bool ended = std::string(c.mode).starts_with("hangup");
      EXPECT_EQ(r.s.row(49).find("program terminated normally") != std::string::npos, ended) << c.mode << r.s.row(49);
      if (!ended) {
        EXPECT_NE(r.s.row(1).find(c.code), std::string::npos) << c.mode << r.s.row(1);
      }
    }
    if (c.naks >= 0) {
      EXPECT_EQ(stub.naks(), c.naks) << c.mode;
    }
  }
}

// A go-to during which the target ends: after the stub's W or X nothing
// is sent (gdbserver 13 dies of a z0 then, qemu-i386 hangs up); the
// session goes on, the output view ends with how it ended and standard
// error says it, as on the native machine. A session of --connect that
// ends with the target alive lets it go (D) rather than leave it stopped.
TEST(RemoteEnds, TheEndIsToldAndNothingIsSentAfterIt) {
  const struct {
    const char* mode;
    std::string keys;
    int row;
    std::string text;     // on that row
    std::string told;     // on standard error
    int detaches;
  } cases[] = {
      {"exits7", "F6", 49, ".KMX: program terminated normally", "kormalix: target exited with status 7\n", 0},
      {"exits7", "F6 Enter F7 Enter 2", 0, "[target exited with status 7]", "kormalix: target exited with status 7\n", 0},
      {"killed15", "F6", 49, ".KMX: [??]", "kormalix: target killed by SIGTERM\n", 0},
      {"killed15", "F6 Enter 2", 0, "[target killed by SIGTERM]", "kormalix: target killed by SIGTERM\n", 0},
      {"good", "F7", 1, "00001001:90", "", 1},
  };
  for (const auto& c : cases) {
    vxltest::TempDir dir;
    FakeStub stub(dir, c.mode);
    const Outcome r = debug({"--machine=remote", "--connect=" + stub.address()}, {}, c.keys);
    ASSERT_FALSE(r.r.timed_out) << c.mode;
    EXPECT_EQ(r.r.status, 0) << c.mode << " " << c.keys << r.r.err;
    ASSERT_GT(r.s.rows(), 49u) << c.mode << r.r.err;
    EXPECT_NE(r.s.row(c.row).find(c.text), std::string::npos) << c.mode << " " << c.keys << ": " << r.s.row(c.row);
    if (!c.told.empty()) {
      EXPECT_NE(r.r.err.find(c.told), std::string::npos) << c.mode << ": " << r.r.err;
    }
    const std::vector<int> counts = stub.counts();
    EXPECT_EQ(counts[1], 0) << c.mode << " " << c.keys << ": packets after the end";
    EXPECT_EQ(counts[2], c.detaches) << c.mode << " " << c.keys;
  }
}

// The same on the real stubs, and a stub of ours that ends with the
// program (qemu-i386 runs it in its own process, so `raw kill` kills
// qemu-i386): one message, from the exit status the host reaps.
TEST(RemoteEnds, TheRealStubsEndAsTheNativeMachine) {
  const std::string to_exit = "F7 F7 F7 F7 F7 F7 F7 F8 F7 F7";  // at the exit's INT 80h
  const struct {
    std::vector<std::string> program;
    std::string keys;
    int status;
    int row;
    std::string text;
    std::string told;
  } cases[] = {
      {{kRaw, "exit", "7"}, to_exit + " F6", 0, 49, ".KMX: program terminated normally", "kormalix: target exited with status 7\n"},
      {{kRaw, "exit", "7"}, to_exit + " F6 Enter 2", 0, 0, "[target exited with status 7]", "kormalix: target exited with status 7\n"},
      {{kRaw, "kill"}, "F9", 0, 49, ".KMX: [??]", "kormalix: target killed by SIGKILL\n"},
      // A program that reads its terminal, and no key left for it.
      {{kDemo}, "F9", 1, -1, "", "kormalix: the target waits for input: a read of its terminal, fd 0"},
  };
  for (const std::string s : {"gdbserver", "qemu-user"}) {
    for (const auto& c : cases) {
      const Outcome r = debug(stub(s), c.program, c.keys);
      ASSERT_FALSE(r.r.timed_out) << s << " " << c.keys;
      EXPECT_EQ(r.r.status, c.status) << s << " " << c.keys << r.r.err;
      EXPECT_NE(r.r.err.find(c.told), std::string::npos) << s << " " << c.keys << ": " << r.r.err;
      // One message: no second one about the connection or the stub.
      EXPECT_EQ(r.r.err.find("the stub"), std::string::npos) << s << " " << c.keys << ": " << r.r.err;
      if (c.row < 0) continue;
      ASSERT_GT(r.s.rows(), 49u) << s << r.r.err;
      EXPECT_NE(r.s.row(c.row).find(c.text), std::string::npos) << s << " " << c.keys << ": " << r.s.row(c.row);
    }
  }
}

// The program's own INT3 and INT 3 are its traps: a step over one stops
// after it with [03], and its SIGTRAP is delivered with the next request,
// so that its handler runs; the screens are the native machine's step by
// step (qemu-i386 steps one instruction further at a system call: its
// screens after the first one are the native's one step on).
TEST(RemoteTraps, TheProgramsOwnBreakpointInstructionsAreItsTraps) {
  constexpr int kSteps = 13;
  const auto steps = [&](const std::vector<std::string>& machine, const std::vector<std::string>& program) {
    vxltest::TempDir dir;
    std::string k;
    for (int i = 1; i <= kSteps; ++i) k += " F7 dump:" + (dir / std::to_string(i)).string();
    const Outcome o = debug(machine, program, k.substr(1));
    EXPECT_EQ(o.r.status, 0) << o.r.err;
    std::vector<vxltest::Screen> screens;
    for (int i = 1; i <= kSteps; ++i)
      screens.push_back(std::filesystem::exists(dir / std::to_string(i)) ? vxltest::load_dump(dir / std::to_string(i)) : vxltest::Screen{});
    return screens;
  };
  for (const std::vector<std::string>& program : {std::vector<std::string>{kTraps}, std::vector<std::string>{kTraps, "int-3-only"}}) {
    const std::vector<vxltest::Screen> native = steps({"--machine=native"}, program);
    for (const std::string s : {"gdbserver", "qemu-user"}) {
      const std::vector<vxltest::Screen> remote = steps(stub(s), program);
      const int ahead = s == "qemu-user" ? 1 : 0;
      for (int i = 8; i + ahead < kSteps; ++i) {
        const vxltest::Screen& n = native[i + ahead];
        ASSERT_GT(n.rows(), 49u) << "step " << i + 1;
        ASSERT_GT(remote[i].rows(), 49u) << s << " step " << i + 1;
        for (const int y : {1, 2, 49}) {
          EXPECT_EQ(remote[i].text(0, y, 66), n.text(0, y, 66)) << s << " " << program.size() << " step " << i + 1 << " row " << y;
        }
      }
    }
  }
  // Runs: each trap stops the run with [03] after it, and the handler runs for both.
  for (const std::string s : {"gdbserver", "qemu-user"}) {
    const Outcome native = debug({"--machine=native"}, {kTraps}, "F9 Enter F9");
    const Outcome second = debug(stub(s), {kTraps}, "F9 Enter F9");
    ASSERT_GT(second.s.rows(), 49u) << s << second.r.err;
    EXPECT_EQ(second.s.text(0, 1, 66), native.s.text(0, 1, 66)) << s;
    EXPECT_NE(second.s.row(49).find(".KMX: [03] breakpoint trap"), std::string::npos) << s << second.s.row(49);
    const Outcome all = debug(stub(s), {kTraps}, "F9 Enter F9 Enter F9 Enter 2");
    ASSERT_GT(all.s.rows(), 49u) << s << all.r.err;
    EXPECT_NE(all.s.row(0).find("traps 2"), std::string::npos) << s << ": " << all.s.row(0);
  }
}

// qemu-i386 with two threads: a step steps the stopped thread alone, and
// a stop reply of the other's that comes out of turn does not end the
// session (the program's second thread counts without end).
TEST(RemoteThreads, AProgramOfTwoThreadsIsSteppedUnderEachStub) {
  std::string keys;
  for (int i = 0; i < 30; ++i) keys += " F7";
  for (const std::string s : {"gdbserver", "qemu-user"}) {
    const Outcome r = debug(stub(s), {WRITES_PATH, "counting"}, keys.substr(1));
    ASSERT_FALSE(r.r.timed_out) << s;
    EXPECT_EQ(r.r.status, 0) << s << r.r.err;
    ASSERT_GT(r.s.rows(), 49u) << s << r.r.err;
    EXPECT_EQ(r.s.row(49).find(".KMX:"), std::string::npos) << s << r.s.row(49);
  }
}

// gdbserver on a loopback port of its choosing, for --connect.
class GdbserverOnAPort {
 public:
  GdbserverOnAPort(const vxltest::TempDir& dir, const std::string& program) : log_(dir / "gdbserver.log") {
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork");
    if (pid_ == 0) {
      if (freopen(log_.c_str(), "w", stderr) == nullptr || dup2(fileno(stderr), 1) < 0) _exit(126);
      execlp("gdbserver", "gdbserver", "--once", "127.0.0.1:0", program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    vxltest::wait_until(
        [&] {
          const std::string said = vxltest::read_or_empty(log_);
          const size_t at = said.find("Listening on port ");
          if (at != std::string::npos && said.find('\n', at) != std::string::npos) port_ = std::to_string(std::atoi(said.c_str() + at + 18));
          return !port_.empty();
        },
        std::chrono::seconds(5));
  }
  ~GdbserverOnAPort() {
    if (pid_ <= 0) return;  // never kill(-1): that would be every process of the user
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::string address() const { return "127.0.0.1:" + port_; }
  bool listening() const { return !port_.empty(); }

 private:
  std::filesystem::path log_;
  std::string port_;
  pid_t pid_ = -1;
};

// A stub that someone else started tells the heap and the map through its
// own file access (vFile, /proc of the stub's machine): the system pane is
// the native backend's, and view 2 shows the process's map.
TEST(RemoteDebugger, AStubReachedByItsAddressTellsTheHeapThroughItsFiles) {
  const Outcome native = debug({"--machine=native"}, {kRaw}, "F7");
  ASSERT_GT(native.s.rows(), 21u) << native.r.err;
  const struct {
    std::string keys;
    int row;
  } cases[] = {{"F7", 0}, {"F7 3", 2}};
  for (const auto& c : cases) {
    vxltest::TempDir dir;
    GdbserverOnAPort stub(dir, kRaw);
    ASSERT_TRUE(stub.listening());
    const Outcome r = debug({"--machine=remote", "--connect=" + stub.address()}, {}, c.keys);
    ASSERT_GT(r.s.rows(), 21u) << c.keys << r.r.err;
    if (c.row == 0) {
      for (int y = 15; y <= 20; ++y) EXPECT_EQ(r.s.text(66, y, 14), native.s.text(66, y, 14)) << "row " << y;
    } else {
      EXPECT_NE(r.s.row(c.row).find("EIP 08049000-08049FFF r-xp"), std::string::npos) << r.s.row(c.row);
    }
  }
}

// View 2 where the stub tells no map: qemu-i386 holds a process whose map
// it does not tell; a machine's stub (the fake stub's machine1, as QEMU's
// PC) has no process at all. Neither is "Memory map of process N" over
// an empty list.
TEST(RemoteDebugger, AMapThatTheStubDoesNotTellIsSaidInWords) {
  const auto words = [](const Outcome& o) {
    std::string all;
    for (size_t y = 0; y < o.s.rows(); ++y) all += o.s.row(static_cast<int>(y)) + "\n";
    return all;
  };
  const Outcome user = debug(stub("qemu-user"), {kRaw}, "F7 3");
  ASSERT_GT(user.s.rows(), 10u) << user.r.err;
  EXPECT_NE(user.s.row(0).find("Memory map: the stub does not tell it"), std::string::npos) << words(user);
  EXPECT_NE(words(user).find("entry point: 08049000"), std::string::npos) << words(user);
  EXPECT_EQ(words(user).find("Memory map of process"), std::string::npos) << words(user);
  vxltest::TempDir dir;
  FakeStub machine(dir, "machine1");
  const Outcome pc = debug({"--machine=remote", "--connect=" + machine.address()}, {}, "F7 3");
  ASSERT_GT(pc.s.rows(), 10u) << pc.r.err;
  EXPECT_NE(pc.s.row(0).find("Memory map: the stub holds a machine, not a process"), std::string::npos) << words(pc);
  EXPECT_NE(words(pc).find("EIP 00001001  ESP 00002000"), std::string::npos) << words(pc);
  EXPECT_EQ(words(pc).find("process 1"), std::string::npos) << words(pc);
}

// Memory read at a stop is kept across a step of an instruction that writes
// none of it only while the target is a process with one thread: the fake
// stub's top of the stack changes at every step, as another thread or a
// device would change it.
TEST(RemoteDebugger, MemoryIsKeptAcrossStepsOnlyWithOneThread) {
  const struct {
    const char* mode;
    const char* top;  // the stack pane's first doubleword after two steps of NOPs
  } cases[] = {
      {"threads1", "--> 11110000"},  // one thread: a NOP cannot have changed it, and it is not read again
      {"threads2", "--> 11110002"},  // two: read again at every stop
      {"machine1", "--> 11110002"},  // a machine's processor: devices write memory, read again
  };
  for (const auto& c : cases) {
    vxltest::TempDir dir;
    FakeStub stub(dir, c.mode);
    const Outcome r = debug({"--machine=remote", "--connect=" + stub.address()}, {}, "F7 F7");
    ASSERT_GT(r.s.rows(), 49u) << c.mode << r.r.err;
    EXPECT_NE(r.s.row(1).find("00001002:90"), std::string::npos) << c.mode << r.s.row(1);
    EXPECT_NE(r.s.row(36).find(c.top), std::string::npos) << c.mode << ": " << r.s.row(36);
  }
}

// A trace shows every byte that the traced instruction wrote (pushes, calls,
// stores by every addressing form, string stores, the kernel's writes in a
// system call): the screens under gdbserver and qemu-i386 are the native
// backend's, step by step, on a program with its own stack and data pane.
TEST(RemoteDebugger, TracedWritesShowAsUnderTheNativeBackend) {
  const std::string program = WRITES_PATH;
  std::istringstream nm(vxltest::run({"/usr/bin/nm", program}).out);
  std::string address, kind, name, data;
  while (nm >> address >> kind >> name)
    if (name == "data") data = address;
  ASSERT_EQ(data.size(), 8u);
  std::string keys = "F4";
  for (const char ch : data) keys += std::string(" ") + ch;
  keys += " Enter";
  constexpr int kSteps = 40;  // the whole program, to its exit
  const auto session = [&](const std::vector<std::string>& machine, const std::string& tag) {
    vxltest::TempDir dir;
    std::string k = keys;
    for (int i = 1; i <= kSteps; ++i) k += " F7 dump:" + (dir / (tag + std::to_string(i))).string();
    const Outcome o = debug(machine, {program}, k);
    std::vector<vxltest::Screen> screens;
    for (int i = 1; i <= kSteps; ++i) {
      const auto f = dir / (tag + std::to_string(i));
      screens.push_back(std::filesystem::exists(f) ? vxltest::load_dump(f) : vxltest::Screen{});
    }
    EXPECT_EQ(o.r.status, 0) << tag << o.r.err;
    return screens;
  };
  const std::vector<vxltest::Screen> native = session({"--machine=native"}, "n");
  // qemu-i386 steps one instruction further at a system call: it is
  // compared up to the system call of step 25. The first step is still on
  // the stack the program was given, which differs.
  for (const auto& [s, last] : {std::pair<std::string, int>{"gdbserver", kSteps}, {"qemu-user", 25}}) {
    const std::vector<vxltest::Screen> remote = session(stub(s), s);
    for (int i = 1; i < last; ++i) {
      ASSERT_GT(native[i].rows(), 47u) << "step " << i + 1;
      ASSERT_GT(remote[i].rows(), 47u) << s << " step " << i + 1;
      // The code and data panes, the registers and flags, the stack, and
      // for gdbserver the system pane with the heap that the program grows
      // (qemu-i386 tells no heap).
      for (int y = 1; y < 48; ++y) {
        EXPECT_EQ(remote[i].text(0, y, 66), native[i].text(0, y, 66)) << s << " step " << i + 1 << " row " << y;
        if (y < 15 || y >= 36 || (s == "gdbserver" && y <= 20)) {
          EXPECT_EQ(remote[i].text(66, y, 14), native[i].text(66, y, 14)) << s << " step " << i + 1 << " row " << y;
        }
      }
    }
  }
}

// KORMALIX_RSP_LOG: the conversation as it went, in order, acknowledgements
// included; a log that cannot be opened is told before the screen.
TEST(RemoteFaults, TheProtocolLogHoldsTheConversation) {
  vxltest::TempDir dir;
  FakeStub stub(dir, "good");
  vxltest::RunOptions o;
  o.env = {{"KORMALIX_RSP_LOG", (dir / "rsp.log").string()}};
  const vxltest::RunResult r = vxltest::run({kKormalix, "--display=none", "--keys=F7", "--machine=remote", "--connect=" + stub.address()}, o);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string log = vxltest::read_file(dir / "rsp.log");
  const size_t step = log.find(" > $s#73\n");
  ASSERT_NE(step, std::string::npos) << log;
  // The stop comes after the step, in a read of its own or with the ack.
  const size_t stop = log.find("$T05#b9\n", step);
  ASSERT_NE(stop, std::string::npos) << log;
  EXPECT_NE(log.substr(log.rfind('\n', stop) + 1, 14).find(" < "), std::string::npos) << log;

  vxltest::TempDir other_dir;
  FakeStub other(other_dir, "good");
  o.env = {{"KORMALIX_RSP_LOG", (dir / "no-such-folder" / "rsp.log").string()}};
  const vxltest::RunResult bad = vxltest::run({kKormalix, "--display=none", "--keys=F7", "--machine=remote", "--connect=" + other.address()}, o);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("cannot open the protocol log"), std::string::npos) << bad.err;
}

TEST(RemoteFaults, WhatCannotStartIsToldBeforeTheScreen) {
  vxltest::TempDir dir;
  const auto file = dir.write("text", "not a program\n");
  const auto input = dir.write("in.txt", "q");
  const struct {
    std::vector<std::string> argv;
    std::string message;
  } cases[] = {
      {{"--machine=remote", "--connect=" + (dir / "nothing.sock").string()}, "cannot connect to"},
      {{"--machine=remote", "--connect=127.0.0.1:1"}, "cannot connect to 127.0.0.1:1"},
      {{"--machine=remote", "--stub=gdbserver", file.string()}, "text"},
      {{"--machine=remote", "--stub=qemu-user", (dir / "missing").string()}, "missing"},
      {{"--machine=remote", "--stub=lldb", kRaw}, "unknown stub 'lldb'"},
      {{"--machine=remote", kRaw}, "needs --connect=ADDRESS or --stub"},
      // An address is read whole before anything is connected to (or
      // warned of): getaddrinfo would take port 99999 as 34463.
      {{"--machine=remote", "--connect=127.0.0.1:99999"}, "--connect=127.0.0.1:99999: the port must be a number from 1 to 65535"},
      {{"--machine=remote", "--connect=127.0.0.1:0"}, "the port must be a number from 1 to 65535, not '0'"},
      {{"--machine=remote", "--connect=127.0.0.1:"}, "the port must be a number from 1 to 65535, not ''"},
      {{"--machine=remote", "--connect=[::1:5"}, "an IPv6 address goes in brackets"},
      // Options that the machine does not take, or that exclude each other.
      {{"--machine=remote", "--connect=127.0.0.1:1", kRaw}, "--connect takes no target: the stub holds the program"},
      {{"--machine=native", "--connect=127.0.0.1:1"}, "--connect is for --machine=remote, not the native machine"},
      {{"--machine=qemu", "--stub=gdbserver", kRaw}, "--stub is for --machine=remote, not the qemu machine"},
      {{"--machine=remote", "--connect=127.0.0.1:1", "--stub=gdbserver"}, "--connect and --stub: give one of them"},
      {{"--machine=remote", "--stdin=" + input.string(), "--connect=127.0.0.1:1"}, "--stdin: a stub reached with --connect"},
      {{"--machine=remote", "--stdin=" + (dir / "none").string(), "--stub=gdbserver", kRaw}, "cannot open the standard input file"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kKormalix, "--display=none"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const vxltest::RunResult r = vxltest::run(argv);
    EXPECT_EQ(r.status, 2) << c.message << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;  // loopback and sockets only
  }
}

// A listener on a loopback port that plays another protocol's server, or
// none: it sends `greeting` once connected, `answer` once it has read a
// request, and keeps the connection open until the test ends.
class OtherServer {
 public:
  OtherServer(std::string greeting, std::string answer) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::runtime_error("cannot listen on the loopback address");
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, greeting = std::move(greeting), answer = std::move(answer)] {
      conn_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn_ < 0) return;
      if (!greeting.empty() && write(conn_, greeting.data(), greeting.size()) < 0) return;
      char buf[256];
      if (read(conn_, buf, sizeof buf) <= 0) return;
      asked_ = true;
      if (!answer.empty() && write(conn_, answer.data(), answer.size()) < 0) return;
    });
  }
  ~OtherServer() {
    shutdown(listener_, SHUT_RDWR);  // ends an accept that nothing came to
    thread_.join();
    if (conn_ >= 0) close(conn_);
    close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  bool asked() const { return asked_; }  // it read the client's first request

 private:
  int listener_ = -1;
  std::atomic<int> conn_{-1};
  std::atomic<bool> asked_{false};
  int port_ = 0;
  std::thread thread_;
};

// A peer that speaks another protocol is named with what it said (the
// first line, printable characters only), at once: not the end of a wait
// for an answer that cannot come.
TEST(RemoteFaults, APeerOfAnotherProtocolIsNamedWithWhatItSent) {
  const struct {
    const char* name;
    std::string greeting, answer;
    std::string said;
  } cases[] = {
      {"ssh", "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", "", "it sent 'SSH-2.0-OpenSSH_9.2p1 Debian-2'"},
      {"http", "", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", "it sent 'HTTP/1.1 400 Bad Request'"},
      {"terminal escapes", "\x1b]0;owned\x07\x1b[2Jhi\n", "", "it sent '.]0;owned..[2Jhi'"},
  };
  for (const auto& c : cases) {
    OtherServer peer(c.greeting, c.answer);
    const vxltest::RunResult r = vxltest::run({kKormalix, "--display=none", "--machine=remote", "--connect=" + peer.address()});
    ASSERT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.status, 2) << c.name << r.err;
    EXPECT_NE(r.err.find("the peer at " + peer.address() + " does not speak the GDB remote protocol: " + c.said), std::string::npos)
        << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find("did not answer"), std::string::npos) << c.name << ": " << r.err;
  }
}

// SIGTERM or SIGINT while the host waits for a silent peer's first answer
// ends it at once with 128 + the signal, as a signal during the session does.
TEST(RemoteFaults, ASignalDuringTheHandshakeEndsTheHost) {
  for (const int sig : {SIGTERM, SIGINT}) {
    vxltest::TempDir dir;
    OtherServer peer("", "");
    const auto err = dir / "err.txt";
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
      if (freopen(err.c_str(), "w", stderr) == nullptr) _exit(126);
      const std::string connect = "--connect=" + peer.address();
      execl(kKormalix.c_str(), kKormalix.c_str(), "--display=none", "--machine=remote", connect.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_TRUE(vxltest::wait_until([&] { return peer.asked(); })) << "the host sent nothing";
    kill(host, sig);
    const std::optional<int> ws = vxltest::reap(host, std::chrono::seconds(20));
    ASSERT_TRUE(ws.has_value());
    EXPECT_EQ(vxltest::exit_code(*ws), 128 + sig) << vxltest::read_file(err);
    EXPECT_NE(vxltest::read_file(err).find("interrupted by signal " + std::to_string(sig) + " while waiting for the peer at"),
              std::string::npos)
        << vxltest::read_file(err);
  }
}

// --stdin with a stub that the host starts: the program reads the file
// (here the demo's quit key) and writes to the host's terminal as ever.
TEST(RemoteDebugger, StandardInputFromAFileUnderEachStub) {
  vxltest::TempDir dir;
  const auto input = dir.write("in.txt", "q");
  for (const std::string s : {"gdbserver", "qemu-user"}) {
    std::vector<std::string> machine = stub(s);
    machine.push_back("--stdin=" + input.string());
    const Outcome ended = debug(machine, {kDemo}, "F9");
    ASSERT_FALSE(ended.r.timed_out) << s;
    ASSERT_GT(ended.s.rows(), 49u) << s << ended.r.err;
    EXPECT_NE(ended.s.row(49).find("program terminated normally"), std::string::npos) << s << ": " << ended.s.row(49);
    const Outcome view = debug(machine, {kDemo}, "F9 Enter 1");
    ASSERT_GT(view.s.rows(), 2u) << s << view.r.err;
    std::string screen;
    for (size_t y = 0; y < view.s.rows(); ++y) screen += view.s.row(static_cast<int>(y)) + "\n";
    EXPECT_NE(screen.find("demo: bye"), std::string::npos) << s << ":\n" << screen;
  }
}

// The host's own gdbserver speaks the protocol on a socket of the host's
// (its standard input and output), while the program keeps a terminal of
// its own for all three of its standard descriptors and is given nothing
// else; busybox reads both sides from /proc (the program's parent is
// gdbserver).
TEST(RemoteDebugger, TheHostsGdbserverSpeaksOnASocketAndTheProgramKeepsItsTerminal) {
  const std::string bb = "/bin/busybox";
  const vxltest::RunResult file = vxltest::run({"/usr/bin/readelf", "-h", bb});
  if (file.status != 0 || file.out.find("Intel 80386") == std::string::npos) GTEST_SKIP() << "no busybox-static:i386 here";
  const std::string show = "for f in self/fd/0 self/fd/1 self/fd/2 $PPID/fd/0 $PPID/fd/1; do readlink /proc/$f; done";
  const struct {
    std::vector<std::string> program;
    std::vector<std::string> rows;  // the first rows of the program's screen, each as it starts
  } cases[] = {
      {{bb, "sh", "-c", show}, {"/dev/pts/", "/dev/pts/", "/dev/pts/", "socket:[", "socket:["}},
      {{bb, "ls", "-1", "/proc/self/fd"}, {"0 ", "1 ", "2 ", "3 ", "  "}},  // 3: the folder ls reads
  };
  for (const auto& c : cases) {
    const Outcome o = debug(stub("gdbserver"), c.program, "F9 Enter 1");
    ASSERT_GT(o.s.rows(), c.rows.size()) << o.r.err;
    for (size_t y = 0; y < c.rows.size(); ++y)
      EXPECT_TRUE(o.s.row(static_cast<int>(y)).starts_with(c.rows[y])) << c.program[1] << " row " << y << ": " << o.s.row(static_cast<int>(y));
    // Both of gdbserver's descriptors are the one socket.
    if (c.rows[3] == "socket:[") {
      EXPECT_EQ(o.s.row(3), o.s.row(4));
    }
    EXPECT_EQ(o.r.status, 0) << o.r.err;
  }
}

}  // namespace

namespace {

// --break on the remote machine under the real debugger: F9 stops at the
// breakpoint as at an INT3 there, and again at the recursive call; the
// symbols are the program's own.
TEST(RemoteDebugger, BreakStopsARunOnEachStub) {
  for (const std::string s : {"gdbserver", "qemu-user"}) {
    const Outcome once = debug(stub(s), {"--break=fact", kRaw}, "F9");
    ASSERT_GT(once.s.rows(), 49u) << s << once.r.err;
    EXPECT_NE(once.s.row(49).find(".KMX: [03] breakpoint trap"), std::string::npos) << s << once.s.row(49);
    EXPECT_EQ(once.r.status, 0) << s << once.r.err;
    const Outcome at = debug(stub(s), {"--break=fact", kRaw}, "F9 Enter");
    EXPECT_NE(at.s.row(1).find("0804916B:"), std::string::npos) << s << at.s.row(1);
    const Outcome twice = debug(stub(s), {"--break=0x0804916b", kRaw}, "F9 Enter F9 Enter F9");
    EXPECT_NE(twice.s.row(49).find(".KMX: [03] breakpoint trap"), std::string::npos) << s << twice.s.row(49);
  }
}

}  // namespace
