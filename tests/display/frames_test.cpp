// Whole frames from the terminal display: the question for synchronised
// output and its answers, and the host on a terminal of the test's own (a
// pseudo-terminal whose output libvterm keeps as a screen) that answers the
// question as each terminal would.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kormalix/backends/common/terminal.h"
#include "kormalix/displays/terminal/frames.h"
#include "support.h"

namespace {

using kmx::terminal::QueryAnswers;
using namespace std::chrono_literals;

TEST(TerminalFrames, AnswersToTheQuestion) {
  const struct {
    const char* in;
    QueryAnswers want;
  } cases[] = {
      {"\033[?2026;2$y\033[?62;22c", {true, true, ""}},
      {"\033[?2026;1$y\033[?1;2c", {true, true, ""}},
      {"\033[?2026;0$y\033[?62c", {true, false, ""}},       // not recognised
      {"\033[?2026;4$y\033[?62c", {true, false, ""}},       // permanently reset
      {"\033[?1;2c", {true, false, ""}},                    // no DECRQM: DA1 alone
      {"\033[?2026;2$y", {false, true, ""}},                // DA1 still to come
      {"\033[?25;1$y\033[?62c", {true, false, ""}},         // another mode's report
      {"x\033[?2026;2$y\033[18~\033[?62c", {true, true, "x\033[18~"}},  // keys typed meanwhile
      {"\033[?2026;2", {false, false, "\033[?2026;2"}},    // cut off: kept
      {"\033[?62", {false, false, "\033[?62"}},
      {"", {false, false, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(kmx::terminal::read_query_answers(c.in), c.want) << testing::PrintToString(std::string(c.in));
}

TEST(TerminalFrames, FramedOnlyWhereTheTerminalHasTheMode) {
  EXPECT_EQ(kmx::terminal::framed("abc", true), "\033[?2026habc\033[?2026l");
  EXPECT_EQ(kmx::terminal::framed("abc", false), "abc");
  EXPECT_EQ(kmx::terminal::framed("", true), "");
}

// A terminal of the test's: 80 x 50, its screen in libvterm, answering the
// host's question once with `answer` (nothing: a terminal that says
// nothing).
class OwnTerminal {
 public:
  explicit OwnTerminal(std::string answer) : answer_(std::move(answer)), screen_(false) {
    winsize ws{};
    ws.ws_row = 50;
    ws.ws_col = 80;
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
    slave_ = slave;
  }
  ~OwnTerminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }

  void start(const std::vector<std::string>& argv, const std::string& err) {
    pid_ = fork();
    if (pid_ == 0) {
      if (setsid() < 0 || ioctl(slave_, TIOCSCTTY, 0) != 0 || dup2(slave_, 0) < 0 || dup2(slave_, 1) < 0) _exit(90);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (e < 0 || dup2(e, 2) < 0) _exit(91);
      setenv("TERM", "xterm-256color", 1);
      setenv("LANG", "C.UTF-8", 1);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(92);
    }
    ::close(slave_);
    slave_ = -1;
  }

  void type(const std::string& bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

  // Reads what the host writes until `text` shows on row y (false after
  // `limit`, or when the host ends).
  bool wait_for(int y, const std::string& text) {
    return wait_until([&] { return row(y).find(text) != std::string::npos; });
  }
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      out_.append(buf, static_cast<size_t>(n));
      screen_.feed(std::string_view(buf, static_cast<size_t>(n)));
      if (!answered_ && out_.find(kmx::terminal::kSynchronisedQuery) != std::string::npos) {
        answered_ = true;
        if (!answer_.empty()) type(answer_);
      }
    }
    return true;
  }

  std::string row(int y) const {
    const std::vector<kmx::common::Cell> cells = screen_.screen(50);
    std::string s;
    for (int x = 0; x < 80; ++x) s += static_cast<char>(cells[static_cast<size_t>(y * 80 + x)].ch);
    return s;
  }
  // Everything written so far.
  const std::string& out() const { return out_; }

  int status() {
    int st = 0;
    for (int i = 0; i < 1000 && waitpid(pid_, &st, WNOHANG) == 0; ++i) {
      char buf[4096];
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 10) > 0 && read(master_, buf, sizeof buf) <= 0) usleep(10000);
    }
    const pid_t pid = std::exchange(pid_, -1);
    if (waitpid(pid, &st, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  std::string answer_;
  kmx::common::Terminal screen_;
  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  std::string out_;
  bool answered_ = false;
};

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// Keys held down: F7 typed many times at once, each a trace that changes
// eax; the screen ends on the last state, drawn once the keys are taken.
TEST(TerminalFrames, SynchronisedWhereAnsweredAndNoBacklogOfKeys) {
  constexpr int kKeys = 41;
  std::string state = "reg eax=11111111 eip=00401000 esp=0012FF00 eflags=00000246\nfill 00401000 400 90\n";
  for (int i = 1; i < kKeys; ++i) state += "step\nreg eax=000000" + std::string(i < 16 ? "0" : "") + [&] {
    char h[8];
    std::snprintf(h, sizeof h, "%X", i);
    return std::string(h);
  }() + "\n";
  state += "step\nreg eax=DEADBEEF\n";
  const struct {
    const char* name;
    std::string answer;
    bool synchronised;
  } cases[] = {
      {"has the mode (reset)", "\033[?2026;2$y\033[?62;22c", true},
      {"has the mode (set)", "\033[?2026;1$y\033[?62;22c", true},
      {"does not know the mode", "\033[?2026;0$y\033[?62;22c", false},
      {"knows no DECRQM", "\033[?62;22c", false},
      {"answers nothing", "", false},
  };
  for (const auto& c : cases) {
    vxltest::TempDir dir;
    const std::string path = dir.write("s.state", state).string();
    OwnTerminal t(c.answer);
    t.start({TESTHOST_PATH, "--machine=test", "--display=terminal", path}, (dir / "host.err").string());
    ASSERT_TRUE(t.wait_for(1, "eax 11111111")) << c.name << vxltest::read_file(dir / "host.err");
    if (c.synchronised) {
      ASSERT_TRUE(t.wait_until([&] { return t.out().ends_with("\033[?2026l"); })) << c.name;
    }
    const size_t start = t.out().size();
    std::string keys;
    for (int i = 0; i < kKeys; ++i) keys += "\033[18~";
    t.type(keys);
    ASSERT_TRUE(t.wait_for(1, "eax DEADBEEF")) << c.name << ": " << t.row(1);
    if (c.synchronised) {
      // The frame that showed it, to its end.
      ASSERT_TRUE(t.wait_until([&] { return t.out().ends_with("\033[?2026l"); })) << c.name;
    }
    const std::string after = t.out().substr(start);
    if (c.synchronised) {
      const size_t frames = count(after, "\033[?2026h");
      EXPECT_GE(frames, 1u) << c.name;
      EXPECT_LT(frames, static_cast<size_t>(kKeys / 4)) << c.name << ": a frame for each key";
      EXPECT_EQ(frames, count(after, "\033[?2026l")) << c.name;
      // Nothing outside the frames.
      EXPECT_TRUE(after.starts_with("\033[?2026h")) << c.name;
      EXPECT_TRUE(after.ends_with("\033[?2026l")) << c.name;
    } else {
      EXPECT_EQ(t.out().find("\033[?2026h"), std::string::npos) << c.name;
    }
    t.type("q");
    EXPECT_EQ(t.status(), 0) << c.name << vxltest::read_file(dir / "host.err");
  }
}

}  // namespace
