// A real program running under the real debugger in a real terminal
// (tmux): what the screen shows while it runs and when it ends, the keys
// it is typed, and a signal to the host in the middle of a run.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "tmux.h"

namespace {

using dtest::Tmux;
using vxltest::TempDir;
using dtest::screen;
using dtest::screen_has;
using vxltest::children_of;
using vxltest::exe_name;
using vxltest::gone;
using vxltest::read_number;
using namespace std::chrono_literals;

const std::string kTarget = TYPED_TARGET_PATH;

// The pane's script for the host (dtest::host_pane_script).
std::string host_command(const TempDir& dir, const std::string& env = "", const std::string& args = "--machine=native " + dtest::sh_quote(kTarget)) {
  return dtest::host_pane_script(dir, TESTHOST_PATH " --display=terminal " + args, env);
}

// The debugger's first screen, with the host's process id and those of the
// debugger and the target.
struct Started {
  pid_t host = 0, debugger = 0, target = 0;
};

Started start(Tmux& t, const TempDir& dir) {
  Started s;
  EXPECT_TRUE(Tmux::wait_for([&] { return screen_has(t, "eax"); })) << screen(t);
  s.host = read_number<pid_t>(dir / "host.pid");
  for (const pid_t c : children_of(s.host)) {
    const std::string exe = exe_name(c);
    if (exe == "vextrel") s.debugger = c;
    if (exe == "typed_target") s.target = c;
  }
  return s;
}

// The last row of the screen is the debugger's status line.
std::string status_line(Tmux& t) {
  const std::vector<std::string> rows = t.text();
  return rows.size() >= 50 ? rows[49] : "";
}

// A run that waits for input (a native program in read(), a pc target in
// INT 16h): its message stays on the status line while it lasts; SIGTERM,
// SIGHUP or SIGINT to the host then ends the session at once with 128 +
// the signal, the terminal as it was, no process left.
TEST(RunningTarget, SignalDuringARunThatWaitsEndsTheSession) {
  struct Case {
    const char* name;
    std::string args;
    int sig;
    std::string env;
  } const cases[] = {
      {"native, SIGTERM", "--machine=native " + dtest::sh_quote(kTarget), SIGTERM, ""},
      {"native, SIGHUP", "--machine=native " + dtest::sh_quote(kTarget), SIGHUP, ""},
      {"native, SIGINT", "--machine=native " + dtest::sh_quote(kTarget), SIGINT, ""},
      // The Unicorn library keeps a few bytes to the end of the process,
      // which a leak check would add to the exit status; the host's own
      // memory is checked by the native cases.
      {"pc, SIGTERM", "--machine=pc " + dtest::sh_quote(PC_EXAMPLES "/exceptions.elf"), SIGTERM, "ASAN_OPTIONS=detect_leaks=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Tmux t(dir, host_command(dir, c.env, c.args), 80, 50);
    const Started s = start(t, dir);
    ASSERT_GT(s.debugger, 0);
    ASSERT_EQ(s.target > 0, c.args.starts_with("--machine=native")) << "a native program is a process of its own";
    t.keys({"F9"});
    EXPECT_TRUE(Tmux::wait_for([&] { return status_line(t).find("run...") != std::string::npos; })) << screen(t);
    // A native program waits in its read; the pc target's INT 16h waits in
    // the host, which shows the run's message once it is in it.
    if (s.target > 0) {
      EXPECT_TRUE(vxltest::wait_until([&] { return vxltest::in_read(s.target); })) << vxltest::stat_of(s.target);
    }
    kill(s.host, c.sig);
    EXPECT_EQ(read_number<int>(dir / "status"), 128 + c.sig) << vxltest::read_file(dir / "host.err");
    // The pane's script writes stty.after before the status.
    EXPECT_EQ(vxltest::read_file(dir / "stty.after"), vxltest::read_file(dir / "stty.before"));
    EXPECT_EQ(t.format("#{alternate_on}"), "0");
    if (s.target > 0) {
      EXPECT_TRUE(gone(s.target)) << "the target is still there";
    }
    EXPECT_TRUE(gone(s.debugger)) << "the debugger is still there";
  }
}

// Keys typed while the target runs reach it as typed: Esc then a digit is
// Esc and the digit (the debugger's Esc-digit fallback is not the
// target's), and the keys with modifiers come as its terminal sends them.
// Only the break key is the host's: it stops the run.
TEST(RunningTarget, KeysReachItAsTyped) {
  TempDir dir;
  Tmux t(dir, host_command(dir), 80, 50);
  start(t, dir);
  t.keys({"F9"});
  ASSERT_TRUE(Tmux::wait_for([&] { return status_line(t).find("run...") != std::string::npos; })) << screen(t);
  t.keys({"Escape"});
  std::this_thread::sleep_for(300ms);
  t.keys({"1"});
  t.keys({"C-F4"});
  t.keys({"M-F10"});
  std::this_thread::sleep_for(200ms);
  t.keys({"C-c"});
  ASSERT_TRUE(Tmux::wait_for([&] { return screen_has(t, "[KB] keyboard break"); })) << screen(t);
  t.keys({"Enter"});
  t.keys({"2"});  // the output view
  const std::string want = "typed: 1B 31 1B 5B 31 3B 35 53 1B 5B 32 31 3B 33 7E";
  EXPECT_TRUE(Tmux::wait_for([&] { return screen_has(t, want); }, 5000ms)) << screen(t);
  kill(read_number<pid_t>(dir / "host.pid"), SIGTERM);
  EXPECT_EQ(read_number<int>(dir / "status"), 128 + SIGTERM);
}

// ESCDELAY is how long ncurses programs wait for the rest of an escape
// sequence; on a slow link a sequence split by 100 ms still arrives whole
// when ESCDELAY allows for it.
TEST(TerminalKeys, EscDelayFromTheEnvironment) {
  TempDir dir;
  const std::string state = dir.write("s.state", "reg eip=00401000\n").string();
  Tmux t(dir,
         "export KEY_PROBE_LOG=" + dtest::sh_quote((dir / "keys.log").string()) + "\n" +
             host_command(dir, "ESCDELAY=400", "--machine=test --debugger=" KEY_PROBE_PATH " " + dtest::sh_quote(state)),
         80, 50);
  ASSERT_TRUE(Tmux::wait_for([&] { return screen_has(t, "key probe ready"); })) << vxltest::read_file(dir / "host.err");
  t.bytes("\033[");
  std::this_thread::sleep_for(100ms);
  t.bytes("A");
  ASSERT_TRUE(Tmux::wait_for([&] { return std::filesystem::exists(dir / "keys.log"); }, 5000ms));
  t.keys({"q"});
  EXPECT_EQ(read_number<int>(dir / "status"), 0);
  // The whole log, now that the probe has ended: the up arrow, then q.
  EXPECT_EQ(vxltest::read_file(dir / "keys.log"), "4800\n0071\n");
}

}  // namespace
