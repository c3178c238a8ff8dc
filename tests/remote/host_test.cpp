// The remote backend through the real host: the real stubs (gdbserver and
// qemu-i386, started by the host) on the bundled programs under the real
// debugger, the same screens as the native backend where the state is the
// same, and a scripted fake stub for the faults.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

const std::string kKormalix = KORMALIX_PATH;
const std::string kDriver = DRIVER_PATH;
const std::string kFakeStub = FAKE_STUB_PATH;
const std::string kRaw = std::string(EXAMPLES_DIR) + "/raw";
const std::string kDemo = std::string(EXAMPLES_DIR) + "/demo";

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
  int naks() {
    if (!vxltest::reap(pid_, std::chrono::seconds(3))) return -1;
    pid_ = -1;
    return std::filesystem::exists(report_) ? std::stoi(vxltest::read_file(report_)) : -1;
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
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kKormalix, "--display=none"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const vxltest::RunResult r = vxltest::run(argv);
    EXPECT_EQ(r.status, 2) << c.message << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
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

TEST(RemoteFaults, ANonLoopbackAddressIsWarnedOf) {
  // A port that is not a number fails before anything is sent: no packet
  // leaves this machine.
  const vxltest::RunResult r = vxltest::run({kKormalix, "--display=none", "--machine=remote", "--connect=198.51.100.1:noport"});
  EXPECT_NE(r.err.find("no authentication"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cannot connect to 198.51.100.1:noport"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 2);
}

}  // namespace
