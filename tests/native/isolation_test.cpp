// What a hostile target can reach of the host, the debugger and the
// system: their memory and descriptors, a debugger it holds stopped, the
// descriptors of the shell, and the processes it leaves behind.
//
// Root may trace and open anything, so the host runs as an unprivileged
// user (setpriv) when the tests run as root, from a copy of the programs
// that such a user can read.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vxltest::read_or_empty;

const std::string kKormalix = KORMALIX_PATH;
const std::string kDebugger = VEXTREL_PATH;
const std::string kDriver = DRIVER_PATH;
const std::string kHostile = std::string(PROGRAMS_DIR) + "/hostile";

// The host, the debugger, the driver and the hostile program copied where
// any user can run them, and a folder where any user can write.
class Sandbox {
 public:
  Sandbox() {
    chmod(dir_.path().c_str(), 0755);
    for (const std::string& p : {kKormalix, kDebugger, kDriver, kHostile}) {
      const fs::path to = dir_ / fs::path(p).filename().string();
      fs::copy_file(p, to);
      chmod(to.c_str(), 0755);
    }
    fs::create_directory(dir_ / "out");
    chmod((dir_ / "out").c_str(), 0777);
  }
  std::string bin(const std::string& name) const { return (dir_ / name).string(); }
  std::string out(const std::string& name) const { return (dir_ / "out" / name).string(); }
  // The command line of the host as a user other than root.
  std::vector<std::string> host(const std::vector<std::string>& args) const {
    std::vector<std::string> argv;
    if (geteuid() == 0) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(bin("kormalix"));
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

 private:
  vxltest::TempDir dir_;
};

TEST(NativeIsolation, TargetCannotReachTheHostOrTheDebugger) {
  // The machine's memory is a descriptor of both programs: through
  // /proc/PID/fd, /proc/PID/mem or ptrace the target could rewrite the
  // debugger's screen and code.
  const Sandbox box;
  const vxltest::RunResult r = vxltest::run(box.host({"--display=none", "--keys=F9 q", box.bin("hostile"), "reach", box.out("reach.txt")}));
  ASSERT_FALSE(r.timed_out);
  const std::string found = read_or_empty(box.out("reach.txt"));
  for (const char* what : {"host-fds", "host-mem", "host-trace", "debugger-fds", "debugger-mem", "debugger-trace"}) {
    EXPECT_NE(found.find(std::string(what) + " refused"), std::string::npos) << what << " was reached:\n" << found << r.err;
  }
}

TEST(NativeIsolation, ChildrenGetOnlyTheirOwnDescriptors) {
  // A descriptor open in the shell that started the host (as `exec 7<`).
  const int inherited = open("/etc/passwd", O_RDONLY);
  ASSERT_GE(inherited, 3);
  vxltest::TempDir dir;
  const auto target_out = dir / "target.txt", driver_out = dir / "driver.txt";
  vxltest::RunOptions o;
  o.env = {{"NATIVE_DRIVER", "fds register run"}, {"NATIVE_DRIVER_OUT", driver_out.string()}};
  const vxltest::RunResult r =
      vxltest::run({kKormalix, "--display=none", "--debugger=" + kDriver, kHostile, "fds", target_out.string()}, o);
  close(inherited);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(read_or_empty(target_out.string()), "fds 0 1 2\n") << r.err;
  const std::string driver = read_or_empty(driver_out.string());
  EXPECT_EQ(driver.substr(0, driver.find('\n') + 1), "fds 0 1 2 3 4\n") << r.err;
}

// Runs argv in the background; its output goes to /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

TEST(NativeIsolation, DebuggerHeldByTheTargetDoesNotHoldTheHost) {
  // Only root's target can stop the debugger: the host then kills a
  // debugger it cannot reap, and ends all the same.
  if (geteuid() != 0) GTEST_SKIP() << "needs root: an unprivileged target cannot trace the debugger";
  vxltest::TempDir dir;
  const auto held = dir / "held.txt";
  const pid_t host = spawn({kKormalix, "--display=none", "--debugger=" + kDriver, kHostile, "hold", held.string()},
                           {{"NATIVE_DRIVER", "register run"}, {"NATIVE_DRIVER_OUT", (dir / "driver.txt").string()}});
  vxltest::wait_until([&] { return !read_or_empty(held).empty(); }, 5s);
  ASSERT_EQ(read_or_empty(held.string()), "held\n");
  const std::vector<pid_t> left = vxltest::children_of(host);
  ASSERT_EQ(left.size(), 2u);
  kill(host, SIGTERM);
  const std::optional<int> ws = vxltest::reap(host, 10s);
  if (!ws) kill(host, SIGKILL), waitpid(host, nullptr, 0);
  ASSERT_TRUE(ws) << "the host did not end";
  EXPECT_TRUE(WIFEXITED(*ws) && WEXITSTATUS(*ws) == 128 + SIGTERM) << *ws;
  for (const pid_t p : left) EXPECT_NE(kill(p, 0), 0) << "process " << p << " outlived the host";
}

TEST(NativeIsolation, NothingTheTargetStartedOutlivesTheSession) {
  // The test adopts what the host leaves behind, so that it can count it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
  vxltest::TempDir dir;
  const auto escaped = dir / "escaped.txt", driver = dir / "driver.txt";
  vxltest::RunOptions o;
  o.env = {{"NATIVE_DRIVER", "register run"}, {"NATIVE_DRIVER_OUT", driver.string()}};
  const vxltest::RunResult r =
      vxltest::run({kKormalix, "--display=none", "--debugger=" + kDriver, kHostile, "escape", "100", escaped.string()}, o);
  std::vector<pid_t> left;
  vxltest::wait_until([&] { return !(left = vxltest::children_of(getpid())).empty(); }, 200ms);
  for (const pid_t p : left) kill(p, SIGKILL);
  while (waitpid(-1, nullptr, WNOHANG) > 0 || !vxltest::children_of(getpid()).empty()) std::this_thread::sleep_for(1ms);
  prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);

  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(read_or_empty(escaped.string()), "escaped 100\n");
  EXPECT_EQ(left.size(), 0u) << "processes of the target outlived the session";
  // A process of the target that ended during the run was no reason to stop it.
  EXPECT_NE(read_or_empty(driver.string()).find("run result=34"), std::string::npos) << read_or_empty(driver.string());
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
