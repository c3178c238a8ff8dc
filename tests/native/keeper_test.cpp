// How the host waits for a single step's end: how long it looks, by the
// processors it may use, and the thread that keeps the traced program's
// processor awake: where it reads the program's processor, and that it
// goes there in the lowest scheduling class with every signal left to the
// host's main thread.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kormalix/backends/native/keeper.h"
#include "kormalix/backends/native/native_backend_class.h"
#include "support.h"

namespace {

using kmx::native::stat_processor;
using kmx::native::StepLook;
using std::chrono::microseconds;

TEST(StepLook, ByTheProcessorsTheHostMayUse) {
  const struct {
    int processors;
    StepLook look;
  } cases[] = {
      {0, {microseconds(200), false, true}},  // the mask could not be read
      {1, {microseconds(200), false, true}},
      {2, {microseconds(200), false, true}},
      {3, {microseconds(200), true, false}},
      {15, {microseconds(200), true, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(kmx::native::step_look_for(c.processors), c.look) << c.processors;
}

// A /proc/PID/stat line with `name` and the processor field (39) `cpu`.
std::string stat_line(const std::string& name, const std::string& cpu, int fields = 52) {
  std::string s = "4242 (" + name + ")";
  for (int f = 3; f <= fields; ++f) s += " " + (f == 39 ? cpu : std::to_string(f * 10));
  return s + "\n";
}

TEST(StatProcessor, ReadsFieldThirtyNineAfterTheName) {
  const struct {
    std::string text;
    std::optional<int> cpu;
  } cases[] = {
      {stat_line("raw", "7"), 7},
      {stat_line("raw", "0"), 0},
      {stat_line("a) b (c) 5", "12"), 12},  // blanks and parentheses in the name
      {stat_line("raw", "7", 39), 7},       // an older kernel's shorter line
      {stat_line("raw", "7", 38), std::nullopt},
      {stat_line("raw", "x7"), std::nullopt},
      {stat_line("raw", "-1"), std::nullopt},
      {"4242 raw S 1 2 3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stat_processor(c.text), c.cpu) << c.text;
}

std::string read_text(const std::string& path) { return vxltest::read_file(path); }


// The host's thread in SCHED_IDLE (policy 5, field 41 of its stat), if any.
std::optional<pid_t> idle_thread() {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return std::nullopt;
  std::optional<pid_t> found;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string stat = read_text(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 1));
    std::string w;
    for (int f = 3; f <= 41 && in >> w; ++f)
      if (f == 41 && w == "5") found = std::stoi(e->d_name);
  }
  closedir(d);
  return found;
}

TEST(ProcessorKeeper, GoesWhereTheProgramRunsAndTakesNoSignal) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = -1, last = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) {
      if (first < 0) first = c;
      last = c;
    }
  if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "one processor: nowhere to go";
  // A child that keeps to the last processor and runs there.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(1);
    for (;;) pause();
  }
  std::optional<int> at;
  std::string blocked;
  {
    // The keeper's thread starts on the first processor (it inherits the
    // mask of the thread that makes it) and must find its way to the last.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    kmx::native::ProcessorKeeper keeper(child);
    ASSERT_EQ(sched_setaffinity(0, sizeof mine, &mine), 0);
    // Waits for the thread to be seen there; the bound only keeps a broken
    // keeper from hanging the test.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
      keeper.stepping();
      if (const std::optional<pid_t> t = idle_thread()) {
        const std::string dir = "/proc/self/task/" + std::to_string(*t);
        at = stat_processor(read_text(dir + "/stat"));
        std::istringstream status(read_text(dir + "/status"));
        for (std::string line; std::getline(status, line);)
          if (line.starts_with("SigBlk:")) blocked = line.substr(line.find_first_not_of(" \t", 7));
        if (at == last) break;
      }
      std::this_thread::yield();
    }
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(at, last) << "the keeper's thread did not go to the program's processor";
  // The signals that the host waits for stay the main thread's: a SIGCHLD
  // taken by this thread would be lost to the host's signal descriptor.
  ASSERT_FALSE(blocked.empty());
  const unsigned long long mask = std::stoull(blocked, nullptr, 16);
  for (const int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGUSR1})
    EXPECT_NE(mask & (1ull << (sig - 1)), 0u) << "signal " << sig << " not blocked: " << blocked;
  EXPECT_FALSE(idle_thread().has_value()) << "the thread outlived its keeper";
}

}  // namespace
