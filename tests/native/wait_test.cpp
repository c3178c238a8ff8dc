// A trace or a go-to that blocks in the target (a read of the terminal that
// the kernel restarts after the break key stopped it inside the call), with
// the real host and debugger in a real terminal (tmux): the host keeps
// serving the user while it lasts.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "tmux.h"

namespace {

using dtest::Tmux;
using vxltest::TempDir;
using dtest::screen;
using dtest::screen_has;
using vxltest::gone;
using vxltest::hex;
using vxltest::in_read;
using vxltest::read_number;
using vxltest::stat_of;
using vxltest::symbol;
using namespace std::chrono_literals;

const std::string kKormalix = KORMALIX_PATH;
const std::string kTraps = TRAPS_PATH;

pid_t target_of(pid_t host) {
  std::ifstream in("/proc/" + std::to_string(host) + "/task/" + std::to_string(host) + "/children");
  for (pid_t c; in >> c;) {
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(c) + "/exe", ec).filename() == "traps") return c;
  }
  return -1;
}

// The code pane's first row is the instruction at EIP.
bool at_top(Tmux& t, const std::string& address) {
  const std::vector<std::string> rows = t.text();
  return rows.size() > 1 && rows[1].find(address + ":") != std::string::npos;
}

struct Case {
  const char* name;
  std::string request;       // the key that blocks: F7 (trace) or F8 (go-to over the call after the read)
  // What the user does while it blocks: "line", "break", "break, run"
  // (then F9, which must find the read waiting again and nothing pending,
  // and a line) or "sigterm".
  std::string then;
  std::vector<std::string> shown;  // on the screen afterwards; an address ending in ':' at the top of the code pane
};

// F9 runs into the read; the break key stops it inside the call (EAX
// FFFFFE00, EIP at read_done); Enter takes the message away; the request
// restarts the read, which blocks.
TEST(BlockingRequest, KeysBreakAndSignalsReachTheHostWhileTheTargetWaits) {
  const std::string done = hex(symbol(kTraps, "read_done"));
  const std::string after_call = hex(symbol(kTraps, "read_done") + 5);
  const Case cases[] = {
      {"trace, then a line", "F7", "line", {done + ":", "eax 00000006"}},
      {"trace, then the break key", "F7", "break", {".KMX: [KB] keyboard break fault"}},
      {"trace, the break key, then a run", "F7", "break, run", {".KMX: program terminated normally"}},
      {"go-to over the call, then a line", "F8", "line", {after_call + ":", "eax 00000006"}},
      {"go-to, then the break key", "F8", "break", {".KMX: [KB] keyboard break fault"}},
      {"trace, then SIGTERM to the host", "F7", "sigterm", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Tmux t(dir, dtest::host_pane_script(dir, dtest::sh_quote(kKormalix) + " --machine=native --display=terminal " + dtest::sh_quote(kTraps) + " read"),
           80, 50);
    ASSERT_TRUE(Tmux::wait_for([&] { return screen_has(t, "eax"); })) << screen(t);
    const pid_t host = read_number<pid_t>(dir / "host.pid");
    const pid_t target = target_of(host);
    ASSERT_GT(target, 0);
    t.keys({"F9"});
    ASSERT_TRUE(Tmux::wait_for([&] { return in_read(target); })) << stat_of(target);
    t.keys({"C-c"});
    ASSERT_TRUE(Tmux::wait_for([&] { return screen_has(t, "[KB]"); })) << screen(t);
    t.keys({"Enter"});
    ASSERT_TRUE(Tmux::wait_for([&] { return !screen_has(t, "[KB]"); })) << screen(t);
    ASSERT_TRUE(Tmux::wait_for([&] { return at_top(t, done) && screen_has(t, "eax FFFFFE00"); })) << screen(t);
    t.keys({c.request});
    ASSERT_TRUE(Tmux::wait_for([&] { return in_read(target); })) << stat_of(target);
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(in_read(target)) << "the restarted read did not wait";
    if (c.then == "line") {
      t.keys({"h", "e", "l", "l", "o", "Enter"});
    } else if (c.then == "break") {
      t.keys({"C-c"});
    } else if (c.then == "break, run") {
      // Stopped where it was, inside the read, with nothing left of the
      // request: the run waits in the read again (no stop of a trap that
      // the step left behind), and the line ends the program normally.
      t.keys({"C-c"});
      ASSERT_TRUE(Tmux::wait_for([&] { return screen_has(t, "[KB]"); })) << screen(t);
      t.keys({"Enter"});
      ASSERT_TRUE(Tmux::wait_for([&] { return !screen_has(t, "[KB]"); })) << screen(t);
      t.keys({"F9"});
      ASSERT_TRUE(Tmux::wait_for([&] { return in_read(target); })) << stat_of(target) << screen(t);
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(in_read(target)) << "the run did not wait in the read\n" << screen(t);
      t.keys({"h", "e", "l", "l", "o", "Enter"});
    } else {
      kill(host, SIGTERM);
      EXPECT_EQ(read_number<int>(dir / "status"), 128 + SIGTERM) << vxltest::read_file(dir / "host.err");
      EXPECT_TRUE(gone(target)) << "the target is still there";
      continue;
    }
    for (const std::string& s : c.shown)
      EXPECT_TRUE(Tmux::wait_for([&] { return s.ends_with(":") ? at_top(t, s.substr(0, 8)) : screen_has(t, s); })) << s << "\n" << screen(t);
    // The session goes on: the next trace answers.
    t.keys({"F7"});
    t.keys({"q"});
    EXPECT_EQ(read_number<int>(dir / "status"), 0) << vxltest::read_file(dir / "host.err");
    EXPECT_TRUE(gone(target));
  }
}

// The way to --start: the program's terminal is on the screen and the keys
// go to the program, which may read its terminal before it gets there
// (traps reads a line before read_done): what is typed shows as the
// terminal echoes it, and Enter takes the program to its start; the break
// key stops it inside the read, short of the start, which the host tells
// at the end.
TEST(StartInATerminal, TheProgramsTerminalIsShownAndTakesTheKeys) {
  const std::string done = hex(symbol(kTraps, "read_done"));
  for (const std::string then : {"line", "break"}) {
    SCOPED_TRACE(then);
    TempDir dir;
    Tmux t(dir,
           dtest::host_pane_script(dir, dtest::sh_quote(kKormalix) + " --display=terminal --start=read_done " + dtest::sh_quote(kTraps) +
                                            " read"),
           80, 50);
    const pid_t host = read_number<pid_t>(dir / "host.pid");
    ASSERT_TRUE(Tmux::wait_for([&] { return in_read(target_of(host)); })) << screen(t);
    t.keys({"h", "e", "l", "l", "o"});
    ASSERT_TRUE(Tmux::wait_for([&] { return screen_has(t, "hello"); })) << screen(t);
    t.keys({then == "line" ? "Enter" : "C-c"});
    const std::string shown = then == "line" ? "eax 00000006" : "eax FFFFFE00";
    ASSERT_TRUE(Tmux::wait_for([&] { return screen_has(t, shown); })) << screen(t);
    EXPECT_TRUE(at_top(t, done)) << screen(t);  // the break stops inside the call: EIP after INT 80h
    t.keys({"q"});
    EXPECT_EQ(read_number<int>(dir / "status"), 0) << vxltest::read_file(dir / "host.err");
    const std::string err = vxltest::read_file(dir / "host.err");
    EXPECT_EQ(err.find("the program stopped (reason 33) before it reached read_done") != std::string::npos, then == "break") << err;
  }
}

}  // namespace
