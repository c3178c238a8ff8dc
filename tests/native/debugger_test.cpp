// The bundled programs under the real debugger: keys in, text dumps out.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

const std::string kKormalix = KORMALIX_PATH;
const std::string kRaw = std::string(EXAMPLES_DIR) + "/raw";
const std::string kDemo = std::string(EXAMPLES_DIR) + "/demo";
const std::string kWaits = std::string(PROGRAMS_DIR) + "/waits";

const std::string kTraps = TRAPS_PATH;

// A session of the host with the real debugger: the keys, then a dump of
// the screen.
struct Dumped {
  vxltest::RunResult r;
  vxltest::Screen screen;
};
Dumped keys_then_dump(const std::string& keys, const std::vector<std::string>& program) {
  vxltest::TempDir dir;
  const auto dump = dir / "d.txt";
  std::vector<std::string> argv = {kKormalix, "--display=none", "--keys=" + keys + " dump:" + dump.string()};
  argv.insert(argv.end(), program.begin(), program.end());
  Dumped out{vxltest::run(argv), {}};
  if (!out.r.timed_out) out.screen = vxltest::load_dump(dump);
  return out;
}

struct Case {
  const char* name;
  // The first element is the program's path, the rest are its own arguments: {kRaw, "divide"} runs
  // raw with the argument divide.
  std::vector<std::string> program;
  std::string keys;  // ends with the dump
  // Rows count from 0, so 49 is the bottom line of a 50-row screen.
  int row;           // the row that must show `text`
  std::string text;
};

TEST(NativeDebugger, KeysMoveTheProgramAndTheScreenShowsIt) {
  const Case cases[] = {
      {"F7 twice: the code pane starts at the third instruction", {kRaw}, "F7 F7", 1, "08049005:8D542404"},
      {"F7 twice: mov eax,[esp] loaded argc", {kRaw}, "F7 F7", 1, "eax 00000001"},
      {"F8 over the call of kmain", {kRaw}, "F7 F7 F7 F7 F7 F7 F7 F8", 1, "08049016:89C3"},
      {"F6 to the next instruction", {kRaw}, "F6", 1, "08049002:"},
      {"F9 to the end", {kRaw}, "F9", 49, ".KMX: program terminated normally"},
      {"F9 into a divide fault", {kRaw, "divide"}, "F9", 49, ".KMX: [00] divide fault"},
      {"F9 into INT3", {kRaw, "int3"}, "F9", 49, ".KMX: [03] breakpoint trap"},
      {"F9 into INTO", {kRaw, "into"}, "F9", 49, ".KMX: [04] overflow trap"},
      {"F9 into BOUND", {kRaw, "bound"}, "F9", 49, ".KMX: [05] array bound violation"},
      {"F9 into UD2", {kRaw, "ud2"}, "F9", 49, ".KMX: [06] invalid opcode fault"},
      {"F9 into HLT", {kRaw, "hlt"}, "F9", 49, ".KMX: [0D] general protection fault"},
      {"F9 into a null pointer", {kRaw, "null"}, "F9", 49, ".KMX: [0E] page fault"},
      {"F9 into an x87 fault", {kRaw, "fpu"}, "F9", 49, ".KMX: [10] coprocessor error fault"},
      {"F9 into an alignment check", {kRaw, "align"}, "F9", 49, ".KMX: [11] alignment check fault"},
      {"F9 into a signal sent", {kRaw, "usr1"}, "F9", 49, ".KMX: [??] quantum electron misconvergence fault"},
      {"F9 into demo's fault on key d", {kDemo}, "F9 >d", 49, ".KMX: [00] divide fault"},
      {"F9 again after the fault: the signal ends it", {kRaw, "null"}, "F9 Enter F9", 49, ".KMX: [0E] page fault"},
      {"Ctrl+C during a long run", {kDemo, "loop"}, "F9 >Ctrl+C", 49, ".KMX: [KB] keyboard break fault"},
      {"F4 moves the data pane", {kRaw}, "F4 0 8 0 4 9 0 0 0 Enter", 36, "08049000: 31 ED 8B 04 24"},
      {"the arrows move it by a line", {kRaw}, "F4 0 8 0 4 9 0 0 0 Enter Down", 36, "08049010: 50 E8 A6 01"},
      {"unreadable memory shows FF", {kRaw}, "F4 0 Enter", 36, "00000000: FF FF FF FF"},
      {"view 0: the program's screen", {kRaw}, "F9 Enter 1", 0, "raw: hello from int 80h"},
      {"view 1: its last lines", {kRaw}, "F9 Enter 2", 2, "5! = 120"},
      {"view 2: where the program is, then its memory map", {kRaw}, "F7 3", 1, "EIP 08049002  _start+0x2"},
  };
  for (const Case& c : cases) {
    const Dumped run = keys_then_dump(c.keys, c.program);
    ASSERT_FALSE(run.r.timed_out) << c.name;
    const vxltest::RunResult& r = run.r;
    const vxltest::Screen& s = run.screen;
    EXPECT_NE(s.row(c.row).find(c.text), std::string::npos) << c.name << "\nrow " << c.row << ": " << s.row(c.row);
    EXPECT_EQ(r.status, 0) << c.name << r.err;
  }
}

// How the program ended: the last line of the output view (view 1, key 2)
// and a line on standard error once the session is over.
TEST(NativeDebugger, TheEndOfTheProgramIsToldInTheOutputViewAndOnStandardError) {
  struct End {
    const char* name;
    std::vector<std::string> program;
    std::string keys;
    int row;  // the output view's row after the program's last line
    std::string said;
  } const cases[] = {
      {"an exit status", {kRaw, "exit", "3"}, "F9 Enter 2", 0, "exited with status 3"},
      {"the normal end", {kRaw}, "F9 Enter 2", 3, "exited with status 0"},
      {"a fault it could not survive", {kRaw, "null"}, "F9 Enter F9 Enter 2", 0, "killed by SIGSEGV"},
      {"a signal it sent itself", {kRaw, "usr1"}, "F9 Enter F9 Enter 2", 0, "killed by SIGUSR1 raised by the program itself"},
      {"a signal that another process sent",
       {"/bin/busybox", "sh", "-c", "(kill -USR1 $$); sleep 5"}, "F9 Enter F9 Enter 2", 0, "killed by SIGUSR1 sent by process "},
  };
  for (const End& c : cases) {
    const Dumped run = keys_then_dump(c.keys, c.program);
    ASSERT_FALSE(run.r.timed_out) << c.name;
    const vxltest::RunResult& r = run.r;
    const vxltest::Screen& s = run.screen;
    EXPECT_TRUE(s.row(c.row).starts_with("[target " + c.said)) << c.name << "\nrow " << c.row << ": " << s.row(c.row);
    EXPECT_NE(r.err.find("kormalix: target " + c.said), std::string::npos) << c.name << ": " << r.err;
  }
}

// A key script never waits for ever on a program that waits for its
// terminal: when no key for the running program is left, the session ends
// with status 1 and says where the program waits; with one left, the key
// reaches the program.
TEST(NativeDebugger, ScriptWithNoKeyLeftForAWaitingProgramEnds) {
  struct Wait {
    const char* name;
    std::string keys;
    // The exit status of kormalix itself.
    int status;
    bool told;
  } const cases[] = {
      {"nothing after the run", "F9", 1, true},
      {"only a capture after it", "F9 png:x.png", 1, true},
      {"a debugger key after it", "F9 Enter q", 1, true},
      {"a key for the program", "F9 >q Enter q", 0, false},
  };
  for (const Wait& c : cases) {
    vxltest::TempDir dir;
    vxltest::RunOptions o;
    // The png case names a relative file, so running in the temporary directory keeps captures out
    // of the caller's.
    o.cwd = dir.path();
    const vxltest::RunResult r = vxltest::run({kKormalix, "--display=none", "--keys=" + c.keys, kDemo}, o);
    ASSERT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    // Searched in two pieces because the EIP value between them is not fixed.
    const bool told = r.err.find("kormalix: the target waits for input: a read of its terminal, fd 0, at EIP ") != std::string::npos &&
                      r.err.find("; the key script has no key left for it") != std::string::npos;
    // Compared both ways: the message must also be absent when a key was left for the program.
    EXPECT_EQ(told, c.told) << c.name << ": " << r.err;
  }
}

// On the way to --start the program may read its terminal: a `>KEY` of
// the script is typed to it, and with none the script ends there as it
// does for a run.
TEST(NativeDebugger, KeysOnTheWayToTheStart) {
  vxltest::TempDir dir;
  const auto dump = dir / "d.txt";
  const vxltest::RunResult typed = vxltest::run({kKormalix, "--display=none", "--keys=>x dump:" + dump.string(), "--start=fault", kDemo});
  ASSERT_FALSE(typed.timed_out);
  EXPECT_EQ(typed.status, 0) << typed.err;
  EXPECT_EQ(typed.err.find("before it reached"), std::string::npos) << typed.err;
  EXPECT_NE(vxltest::load_dump(dump).row(1).find("eax 00000078"), std::string::npos);  // fault('x')
  const vxltest::RunResult none = vxltest::run({kKormalix, "--display=none", "--keys=dump:" + dump.string(), "--start=fault", kDemo});
  ASSERT_FALSE(none.timed_out);
  EXPECT_EQ(none.status, 1) << none.err;
  EXPECT_NE(none.err.find("kormalix: the target waits for input: a read of its terminal, fd 0, at EIP "), std::string::npos) << none.err;
}

// Debian's own programs wait for their terminal in poll or select, with no
// timeout: a script with no key left for them ends as it does for a read,
// with status 1 and where the program waits. (vim first waits 'updatetime',
// 4 s, with a timeout, to write its swap file; then it waits for ever.) A
// wait with a timeout, or one that another descriptor ends, is none: that
// program runs to its end.
TEST(NativeDebugger, ScriptEndsOnProgramsThatPollOrSelectTheirTerminal) {
  struct Program {
    std::vector<std::string> argv;
    std::string where;  // empty: not a wait for input
  } const cases[] = {
      {{"/bin/busybox", "sh"}, "a poll of its terminal, fd 0, with no timeout, at EIP "},
      {{"/usr/bin/lua5.4"}, "a pselect6 of its terminal, fd 0, with no timeout, at EIP "},
      {{"/usr/bin/vim.tiny"}, "a pselect6 of its terminal, fd 0, with no timeout, at EIP "},
      {{kWaits}, ""},
  };
  for (const Program& c : cases) {
    if (access(c.argv[0].c_str(), X_OK) != 0) VXL_SKIP_UNLESS_CI(c.argv[0] + " is not installed (scripts/setup.sh installs it)");
    // The machine's own build of it, which setup.sh leaves in place: no target for this machine.
    if (vxltest::run({"/usr/bin/readelf", "-h", c.argv[0]}).out.find("Intel 80386") == std::string::npos)
      GTEST_SKIP() << c.argv[0] << " is not an i386 program here";
    vxltest::TempDir dir;
    vxltest::RunOptions o;
    o.cwd = dir.path();
    std::vector<std::string> argv = {kKormalix, "--display=none", "--keys=F9"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    const vxltest::RunResult r = vxltest::run(argv, o);
    ASSERT_FALSE(r.timed_out) << c.argv[0];
    if (c.where.empty()) {
      EXPECT_EQ(r.status, 0) << c.argv[0] << ": " << r.err;
      EXPECT_NE(r.err.find("kormalix: target exited with status 5"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("waits for input"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.status, 1) << c.argv[0] << ": " << r.err;
      EXPECT_NE(r.err.find("kormalix: the target waits for input: " + c.where), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("; the key script has no key left for it"), std::string::npos) << r.err;
    }
  }
}

// With the real debugger: a program of three threads with a breakpoint
// that the other two meet, and programs that fork with a breakpoint in
// the child's code (or a go-to's over the call of fork), end as they do
// without the debugger: the same output, the same exit status.
TEST(NativeDebugger, ThreadsAndForkedChildrenEndAsWithoutTheDebugger) {
  const struct {
    const char* name;
    std::vector<std::string> program;  // options and the program
    std::string keys;                   // to view 1 (the program's last lines)
    std::vector<std::string> lines;     // its first lines there
  } cases[] = {
      {"breakpoint in the threads' function",
       {"--start=main", "--break=worker", kTraps, "threads"},
       "F9 Enter F9 Enter F9 Enter 2",
       {"worker", "worker", "threads done", "[target exited with status 0]"}},
      {"breakpoint in a forked child's code",
       {"--break=child_work", kTraps, "fork"},
       "F9 Enter 2",
       {"child 42", "parent saw 42", "[target exited with status 42]"}},
      {"breakpoint in a vforked child's code",
       {"--break=child_work", kTraps, "vfork"},
       "F9 Enter 2",
       {"child 42", "parent saw 42", "[target exited with status 42]"}},
      {"F8 over the call of fork",
       {"--start=call_fork", kTraps, "fork"},
       "F8 F9 Enter 2",
       {"child 42", "parent saw 42", "[target exited with status 42]"}},
  };
  for (const auto& c : cases) {
    const Dumped run = keys_then_dump(c.keys, c.program);
    ASSERT_FALSE(run.r.timed_out) << c.name;
    const vxltest::RunResult& r = run.r;
    const vxltest::Screen& s = run.screen;
    for (size_t i = 0; i < c.lines.size(); ++i)
      EXPECT_TRUE(s.row(static_cast<int>(i)).starts_with(c.lines[i])) << c.name << "\nrow " << i << ": " << s.row(static_cast<int>(i));
    EXPECT_NE(r.err.find("target " + c.lines.back().substr(8, c.lines.back().size() - 9)), std::string::npos) << c.name << r.err;
  }
}

}  // namespace
