// kormalix --attach=PID: programs that the test started and that run on
// their own (a counter that writes a line every 10 ms, a reader blocked on
// a pipe) are attached to, moved, broken into and let go; afterwards they
// go on as if nothing had happened.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kormalix/backend.h"
#include "kormalix/backends/native/native_backend.h"
#include "support.h"
#include "tmux.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vxltest::read_or_empty;

const std::string kKormalix = KORMALIX_PATH;
const std::string kDriver = DRIVER_PATH;
const std::string kRunning = std::string(PROGRAMS_DIR) + "/running";

// A program that the test started, with its standard output on /dev/null
// and its standard input `in` (or /dev/null); killed at the end.
class Program {
 public:
  Program(const std::vector<std::string>& argv, int in = -1) {
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(in >= 0 ? in : null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool running() {
    int ws;
    if (ended_ || waitpid(pid_, &ws, WNOHANG) != 0) ended_ = true;
    return !ended_;
  }
  // Its exit status once it ended within `limit`.
  std::optional<int> end_within(std::chrono::milliseconds limit) {
    const std::optional<int> ws = vxltest::reap(pid_, limit);
    if (!ws) return std::nullopt;
    ended_ = true;
    return vxltest::exit_code(*ws);
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// The lines of the counter's file.
std::vector<long> counts(const fs::path& p) {
  std::vector<long> v;
  std::istringstream in(read_or_empty(p));
  long n;
  while (in >> n) v.push_back(n);
  return v;
}

bool consecutive(const std::vector<long>& v) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] != static_cast<long>(i)) return false;
  return true;
}

void wait_for_count(const fs::path& p, size_t n) {
  vxltest::wait_until([&] { return counts(p).size() >= n; }, 2500ms, 5ms);
}

// What the kernel says of the process that a debugger would leave behind.
std::map<std::string, std::string> status_of(pid_t pid) {
  std::map<std::string, std::string> m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(" \t"));
    m[line.substr(0, colon)] = v;
  }
  return m;
}

// The bytes of every executable mapping of the process (its code, the C
// library's, the vDSO's), where a debugger's breakpoints would be.
std::string code_of(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::ifstream mem("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
  std::string line, code;
  while (std::getline(maps, line)) {
    unsigned long lo, hi;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3 || perms[2] != 'x') continue;
    std::string bytes(hi - lo, '\0');
    mem.clear();
    mem.seekg(static_cast<std::streamoff>(lo));
    mem.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    code += line + "\n" + bytes.substr(0, static_cast<size_t>(mem.gcount()));
  }
  return code;
}

cpu_set_t cpus_of(pid_t pid) {
  cpu_set_t s;
  CPU_ZERO(&s);
  sched_getaffinity(pid, sizeof s, &s);
  return s;
}

struct Driven {
  vxltest::RunResult run;
  std::string report;
};

// A session on process `pid` with native-driver in the debugger's place.
Driven drive(pid_t pid, const std::string& requests, const std::string& keys = "") {
  vxltest::TempDir dir;
  std::vector<std::string> argv = {kKormalix, "--display=none", "--debugger=" + kDriver, "--attach=" + std::to_string(pid)};
  if (!keys.empty()) argv.push_back("--keys=" + keys);
  vxltest::RunOptions o;
  o.env = {{"NATIVE_DRIVER", requests}, {"NATIVE_DRIVER_OUT", (dir / "out.txt").string()}};
  Driven d;
  d.run = vxltest::run(argv, o);
  d.report = read_or_empty(dir / "out.txt");
  return d;
}

// The hexadecimal field `key` of the driver's line for request `request`.
std::string field(const std::string& report, const std::string& request, const std::string& key) {
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(request + " ")) continue;
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return {};
    const size_t from = at + key.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
  }
  return {};
}

// Everything a session must leave as it found it.
void expect_left_alone(pid_t pid, const std::string& code_before, const cpu_set_t& cpus_before, const std::string& name) {
  const auto st = status_of(pid);
  EXPECT_EQ(st.at("TracerPid"), "0") << name;
  EXPECT_EQ(st.at("SigPnd"), "0000000000000000") << name;
  EXPECT_EQ(st.at("ShdPnd"), "0000000000000000") << name;
  EXPECT_NE(st.at("State")[0], 'T') << name << ": left stopped";
  EXPECT_TRUE(code_of(pid) == code_before) << name << ": its code is not as it was";
  const cpu_set_t after = cpus_of(pid);
  EXPECT_TRUE(CPU_EQUAL(&after, &cpus_before)) << name << ": its processors changed";
}

TEST(NativeAttach, MovesTheCounterAndLetsItGoOnUndisturbed) {
  vxltest::TempDir dir;
  const fs::path file = dir / "count.txt";
  Program counter({kRunning, "counter", file.string()});
  wait_for_count(file, 3);
  const std::string code = code_of(counter.pid());
  const cpu_set_t cpus = cpus_of(counter.pid());

  // Stopped where it was: in its sleep between two lines, which the kernel
  // restarts; a breakpoint at the instruction after the stop, met when the
  // sleep is over; then traced on (the session ends after a trace, when
  // the host may have kept it on one processor).
  // The counter sleeps nearly all the time, but a loaded machine may stop it
  // just after a sleep; it is then let go and attached to again.
  Driven a = drive(counter.pid(), "register goto:+1 trace*3");
  for (int again = 0; again < 5 && field(a.report, "register", "eax") != "FFFFFDFC"; ++again) {
    expect_left_alone(counter.pid(), code, cpus, "after an attach outside the sleep");
    a = drive(counter.pid(), "register goto:+1 trace*3");
  }
  EXPECT_EQ(field(a.report, "register", "result"), "32") << a.report << a.run.err;
  EXPECT_EQ(field(a.report, "register", "eax"), "FFFFFDFC") << a.report;  // -ERESTART_RESTARTBLOCK
  EXPECT_EQ(field(a.report, "goto:+1", "eax"), "00000000") << a.report;  // the sleep ended as it would have
  const std::string entry = field(a.report, "register", "eip");
  ASSERT_FALSE(entry.empty()) << a.report;
  EXPECT_EQ(std::stoul(field(a.report, "goto:+1", "eip"), nullptr, 16), std::stoul(entry, nullptr, 16) + 1) << a.report;
  EXPECT_EQ(a.run.status, 0) << a.run.err;
  expect_left_alone(counter.pid(), code, cpus, "after a trace and a go-to");

  // A run broken into.
  const Driven b = drive(counter.pid(), "register run", ">Ctrl+C");
  EXPECT_EQ(field(b.report, "run", "result"), "33") << b.report << b.run.err;
  expect_left_alone(counter.pid(), code, cpus, "after a run and a break");

  // SIGINT, SIGTERM or SIGHUP to the host during a run let it go as well.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const pid_t host = fork();
    if (host == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      setenv("NATIVE_DRIVER", "register run", 1);
      setenv("NATIVE_DRIVER_OUT", (dir / "signal.txt").c_str(), 1);
      const std::string attach = "--attach=" + std::to_string(counter.pid());
      execl(kKormalix.c_str(), kKormalix.c_str(), "--display=none", ("--debugger=" + kDriver).c_str(), attach.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // In the run: the register request answered and the program let go on.
    ASSERT_TRUE(vxltest::wait_until([&] {
      return read_or_empty(dir / "signal.txt").find("register") != std::string::npos && vxltest::state_of(counter.pid()) != 't';
    })) << strsignal(sig);
    kill(host, sig);
    int ws = 0;
    waitpid(host, &ws, 0);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 128 + sig) << strsignal(sig) << " " << ws;
    expect_left_alone(counter.pid(), code, cpus, strsignal(sig));
    fs::remove(dir / "signal.txt");
  }

  // It goes on counting, every line in its place.
  const size_t seen = counts(file).size();
  wait_for_count(file, seen + 5);
  ASSERT_TRUE(counter.running());
  const std::vector<long> v = counts(file);
  EXPECT_GE(v.size(), seen + 5);
  EXPECT_TRUE(consecutive(v)) << read_or_empty(file);
}

// The reader program on a pipe of the test's: started, waiting in its
// read; given a line, it writes "got LINE" to got.txt and exits 0.
struct ReaderOnAPipe {
  explicit ReaderOnAPipe(const fs::path& dir) : got(dir / "got.txt"), fds(make_pipe()), reader({kRunning, "reader", got.string()}, fds[0]) {
    close(fds[0]);
  }
  ~ReaderOnAPipe() {
    if (fds[1] >= 0) close(fds[1]);
  }
  static std::array<int, 2> make_pipe() {
    std::array<int, 2> p{-1, -1};
    if (pipe(p.data()) != 0) throw std::runtime_error("pipe failed");
    return p;
  }
  pid_t pid() const { return reader.pid(); }
  bool in_read() const { return vxltest::wait_until([&] { return vxltest::in_read(reader.pid()); }); }
  // Sends the line and closes the pipe; the reader's exit status.
  std::optional<int> ping() {
    if (write(fds[1], "ping\n", 5) != 5) return std::nullopt;
    close(std::exchange(fds[1], -1));
    return reader.end_within(5s);
  }
  fs::path got;
  std::array<int, 2> fds;
  Program reader;
};

TEST(NativeAttach, ReadOnAPipeCompletesAfterTheSession) {
  vxltest::TempDir dir;
  ReaderOnAPipe r(dir.path());
  ASSERT_TRUE(r.in_read()) << vxltest::stat_of(r.pid());
  const Driven d = drive(r.pid(), "register run", ">Ctrl+C");
  EXPECT_EQ(field(d.report, "register", "eax"), "FFFFFE00") << d.report << d.run.err;  // -ERESTARTSYS
  EXPECT_EQ(field(d.report, "run", "result"), "33") << d.report;
  EXPECT_EQ(d.run.status, 0) << d.run.err;
  ASSERT_TRUE(r.reader.running());
  EXPECT_EQ(r.ping(), 0);
  EXPECT_EQ(read_or_empty(r.got), "got ping\n");
}

// With the real debugger in a real terminal (tmux): a trace that blocks in
// the reader's read, broken into, leaves nothing behind (a step's trap
// queued at the call's end would kill it once it is let go).
TEST(NativeAttach, AnInterruptedTraceLeavesTheReaderAsItWas) {
  vxltest::TempDir dir;
  ReaderOnAPipe r(dir.path());
  ASSERT_TRUE(r.in_read()) << vxltest::stat_of(r.pid());
  const std::string code = code_of(r.pid());
  const cpu_set_t cpus = cpus_of(r.pid());
  {
    dtest::Tmux t(dir, dtest::host_pane_script(dir, dtest::sh_quote(kKormalix) + " --display=terminal --attach=" + std::to_string(r.pid())),
                  80, 50);
    ASSERT_TRUE(dtest::Tmux::wait_for([&] { return dtest::screen_has(t, "eax FFFFFE00"); })) << dtest::screen(t);
    t.keys({"F7"});
    ASSERT_TRUE(dtest::Tmux::wait_for([&] { return vxltest::in_read(r.pid()); })) << vxltest::stat_of(r.pid());
    t.keys({"C-c"});
    ASSERT_TRUE(dtest::Tmux::wait_for([&] { return dtest::screen_has(t, "[KB]"); })) << dtest::screen(t);
    t.keys({"Enter"});
    ASSERT_TRUE(dtest::Tmux::wait_for([&] { return !dtest::screen_has(t, "[KB]"); })) << dtest::screen(t);
    t.keys({"q"});
    EXPECT_EQ(vxltest::read_number<int>(dir / "status"), 0) << vxltest::read_file(dir / "host.err");
  }
  ASSERT_TRUE(r.in_read()) << vxltest::stat_of(r.pid());
  expect_left_alone(r.pid(), code, cpus, "after an interrupted trace");
  EXPECT_EQ(r.ping(), 0);
  EXPECT_EQ(read_or_empty(r.got), "got ping\n");
}

TEST(NativeAttach, TheDebuggerShowsWhereItStoppedAndItsTerminalIsItsOwn) {
  vxltest::TempDir dir;
  const fs::path file = dir / "count.txt";
  Program counter({kRunning, "counter", file.string()});
  wait_for_count(file, 3);
  const std::string first = (dir / "first.txt").string(), moved = (dir / "moved.txt").string(),
                    view = (dir / "view.txt").string(), broken = (dir / "broken.txt").string();
  // The counter sleeps nearly all the time, but a loaded machine may stop it
  // just after a sleep; it is then let go and attached to again.
  vxltest::RunResult r;
  for (int attempt = 0; attempt < 5; ++attempt) {
    r = vxltest::run({kKormalix, "--display=none", "--attach=" + std::to_string(counter.pid()),
                      "--keys=dump:" + first + " F7 F8 F6 dump:" + moved + " 2 dump:" + view + " Enter F9 >Ctrl+C dump:" + broken + " q"});
    ASSERT_FALSE(r.timed_out);
    if (vxltest::load_dump(first).row(1).find("eax FFFFFDFC") != std::string::npos) break;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  const vxltest::Screen s = vxltest::load_dump(first);
  EXPECT_NE(s.row(1).find("eax FFFFFDFC"), std::string::npos) << s.row(1);
  EXPECT_NE(vxltest::load_dump(moved).row(1), s.row(1));
  std::string line = vxltest::load_dump(view).row(0);
  line.erase(line.find_last_not_of(' ') + 1);
  EXPECT_EQ(line, "Process " + std::to_string(counter.pid()) + " keeps its own terminal: its output goes to /dev/null");
  EXPECT_NE(vxltest::load_dump(broken).row(49).find(".KMX: [KB] keyboard break fault"), std::string::npos);
  const size_t seen = counts(file).size();
  wait_for_count(file, seen + 3);
  ASSERT_TRUE(counter.running());
  EXPECT_TRUE(consecutive(counts(file))) << read_or_empty(file);
}

TEST(NativeAttach, RefusalsAreNamedBeforeTheScreen) {
  vxltest::TempDir dir;
  Program counter({kRunning, "counter", (dir / "count.txt").string()});
  Program sleeper({"/bin/sleep", "100"});
  Program threads({kRunning, "threads", (dir / "threads.txt").string()});
  Program zombie({"/bin/true"});  // not reaped until the end
  Program traced({kRunning, "counter", (dir / "traced.txt").string()});
  wait_for_count(dir / "traced.txt", 1);
  ASSERT_EQ(ptrace(PTRACE_SEIZE, traced.pid(), nullptr, nullptr), 0);
  // A session of the driver's, whose debugger is still there.
  Program session({"/usr/bin/env", "NATIVE_DRIVER=register run", "NATIVE_DRIVER_OUT=" + (dir / "s.txt").string(), kKormalix,
                   "--display=none", "--debugger=" + kDriver, kRunning, "counter", (dir / "s-count.txt").string()});
  vxltest::wait_until([&] { return !read_or_empty(dir / "s.txt").empty(); }, 1s, 5ms);
  pid_t driver = -1;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec).filename() == "native-driver" &&
        status_of(std::stoi(e.path().filename())).at("PPid") == std::to_string(session.pid()))
      driver = std::stoi(e.path().filename());
  }
  ASSERT_GT(driver, 0);
  pid_t thread = -1;
  vxltest::wait_until(
      [&] {
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(threads.pid()) + "/task"))
          if (e.path().filename() != std::to_string(threads.pid())) thread = std::stoi(e.path().filename());
        return thread > 0;
      },
      1s, 5ms);
  ASSERT_GT(thread, 0);
  vxltest::wait_until([&] { return vxltest::state_of(zombie.pid()) == 'Z'; }, 1s, 5ms);

  struct Case {
    std::vector<std::string> command;
    std::string message;
  };
  const std::string k = kKormalix, d = "--debugger=" + kDriver;
  std::vector<Case> cases = {
      {{k, d, "--attach=2147483000"}, "cannot attach to process 2147483000: no such process"},
      {{k, d, "--attach=" + std::to_string(sleeper.pid())}, "it is a 64-bit process (x86-64)"},
      {{k, d, "--attach=" + std::to_string(traced.pid())}, "it is already traced by process " + std::to_string(getpid())},
      {{k, d, "--attach=" + std::to_string(driver)}, "it is the debugger " + kDriver},
      {{k, d, "--attach=" + std::to_string(thread)}, "it is a thread of process " + std::to_string(threads.pid())},
      {{k, d, "--attach=" + std::to_string(zombie.pid())}, "it has ended (a zombie"},
      {{"/bin/sh", "-c", "exec \"$0\" \"$1\" --attach=$$", k, d}, "it is kormalix, the host"},
  };
  vxltest::TempDir bin;
  if (geteuid() == 0) {
    // The host as another user, from a copy that such a user can run.
    chmod(bin.path().c_str(), 0755);
    const std::string copy = (bin / "kormalix").string();
    fs::copy_file(kKormalix, copy);
    chmod(copy.c_str(), 0755);
    cases.push_back({{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy, "--display=none",
                      "--attach=" + std::to_string(counter.pid())},
                     "permission refused: it is another user's process (root, uid 0)"});
  } else {
    cases.push_back({{k, d, "--attach=1"}, "permission refused: it is another user's process"});
  }
  for (const Case& c : cases) {
    vxltest::RunOptions o;
    o.env = {{"NATIVE_DRIVER_OUT", (dir / "never.txt").string()}};
    const vxltest::RunResult r = vxltest::run(c.command, o);
    EXPECT_EQ(r.status, 2) << c.message << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "never.txt")) << c.message << ": the debugger was started";
  }
  EXPECT_TRUE(counter.running());
}

// The host did not start an attached process: it cannot start it again,
// and says so; the process runs on, attached, untouched by the refusal.
TEST(NativeAttach, ARestartIsRefusedInWords) {
  vxltest::TempDir dir;
  const fs::path file = dir / "count.txt";
  Program counter({kRunning, "counter", file.string()});
  wait_for_count(file, 2);
  const std::unique_ptr<kmx::Backend> b = kmx::attach_native_backend(counter.pid());
  const std::string why = b->restart();
  EXPECT_NE(why.find("did not start it: it cannot start it again"), std::string::npos) << why;
  EXPECT_EQ(b->end_description(), "");
  EXPECT_TRUE(counter.running());
}

}  // namespace
