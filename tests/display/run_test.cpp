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
using namespace std::chrono_literals;

const std::string kTarget = TYPED_TARGET_PATH;

// The pane's script, as in the terminal's own tests: the terminal's modes
// before and after, the host's process id and its exit status in files of
// the test's folder.
std::string host_command(const TempDir& dir, const std::string& env = "") {
  const std::string d = dtest::sh_quote(dir.path().string());
  return "cd " + d +
         "\nstty -a > stty.before\n" + env +
         " sh -c 'echo $$ > host.pid; exec \"$0\" \"$@\"' " TESTHOST_PATH " --machine=native --display=terminal " +
         dtest::sh_quote(kTarget) +
         " 2> host.err\n"
         "echo $? > status.tmp; mv status.tmp status\n"
         "stty -a > stty.after\n"
         "exec sleep 600\n";
}

template <typename T>
T read_number(const std::filesystem::path& p) {
  T v{};
  Tmux::wait_for([&] {
    std::ifstream in(p);
    return static_cast<bool>(in >> v);
  });
  return v;
}

std::string exe_name(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

// Gone, or a zombie nobody has reaped yet.
bool gone(pid_t pid) {
  return Tmux::wait_for(
      [&] {
        std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!st || !std::getline(st, line)) return true;
        return line.find(") Z") != std::string::npos || line.find(") X") != std::string::npos;
      },
      5000ms);
}

bool screen_has(Tmux& t, const std::string& text) {
  for (const std::string& row : t.text())
    if (row.find(text) != std::string::npos) return true;
  return false;
}

std::string screen(Tmux& t) {
  std::string s;
  for (const std::string& row : t.text()) s += row + "\n";
  return s;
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

// A run that waits in read(): its message stays on the status line while
// it lasts; SIGTERM, SIGHUP or SIGINT to the host then ends the session at
// once with 128 + the signal, the terminal as it was, no process left.
TEST(RunningTarget, SignalDuringARunThatWaitsEndsTheSession) {
  for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    Tmux t(dir, host_command(dir), 80, 50);
    const Started s = start(t, dir);
    ASSERT_GT(s.debugger, 0);
    ASSERT_GT(s.target, 0);
    t.keys({"F9"});
    EXPECT_TRUE(Tmux::wait_for([&] { return status_line(t).find("run...") != std::string::npos; })) << screen(t);
    std::this_thread::sleep_for(100ms);  // in read() by now
    kill(s.host, sig);
    EXPECT_EQ(read_number<int>(dir / "status"), 128 + sig) << vxltest::read_file(dir / "host.err");
    ASSERT_TRUE(Tmux::wait_for([&] { return std::filesystem::exists(dir / "stty.after"); }));
    EXPECT_EQ(vxltest::read_file(dir / "stty.after"), vxltest::read_file(dir / "stty.before"));
    EXPECT_EQ(t.format("#{alternate_on}"), "0");
    EXPECT_TRUE(gone(s.target)) << "the target is still there";
    EXPECT_TRUE(gone(s.debugger)) << "the debugger is still there";
  }
}

}  // namespace
