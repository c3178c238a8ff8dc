// The pieces of key input and display choice that need no terminal: the
// Esc-digit fallback over time, typed characters in code page 437, and the
// display chosen when none is asked for.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kormalix/displays/displays.h"
#include "kormalix/displays/key_input.h"

namespace {

using kmx::Key;

constexpr Key kEsc{27, 0x01};

struct Typed {
  Key key;
  int64_t at_ms;
};

struct EscCase {
  const char* name;
  std::vector<Typed> typed;
  int64_t end_ms;  // time of the last look at the pending Esc
  std::vector<Key> want;
};

TEST(EscFallback, DigitsAfterEscAreFunctionKeys) {
  const Key one = kmx::key_for_char('1'), zero = kmx::key_for_char('0'), x = kmx::key_for_char('x');
  const EscCase cases[] = {
      {"Esc 1 is F1", {{kEsc, 0}, {one, 200}}, 200, {kmx::extended_key(kmx::scan::F1)}},
      {"Esc 9 is F9", {{kEsc, 0}, {kmx::key_for_char('9'), 900}}, 900, {kmx::extended_key(kmx::scan::F9)}},
      {"Esc 0 is F10", {{kEsc, 0}, {zero, 10}}, 10, {kmx::extended_key(kmx::scan::F10)}},
      {"Esc Esc is one Esc", {{kEsc, 0}, {kEsc, 10}}, 10, {kEsc}},
      {"Esc x is both", {{kEsc, 0}, {x, 10}}, 10, {kEsc, x}},
      {"Esc then Up is both", {{kEsc, 0}, {kmx::extended_key(kmx::scan::Up), 10}}, 10,
       {kEsc, kmx::extended_key(kmx::scan::Up)}},
      {"a lone Esc waits", {{kEsc, 0}}, kmx::EscFallback::kWaitMs - 1, {}},
      {"a lone Esc comes after the wait", {{kEsc, 0}}, kmx::EscFallback::kWaitMs, {kEsc}},
      {"a digit after the wait is a digit", {{kEsc, 0}, {one, kmx::EscFallback::kWaitMs + 5}}, kmx::EscFallback::kWaitMs + 5,
       {kEsc, one}},
      {"a digit alone is a digit", {{one, 0}}, 0, {one}},
      {"Ctrl+C passes", {{kmx::kCtrlC, 0}}, 0, {kmx::kCtrlC}},
  };
  for (const EscCase& c : cases) {
    kmx::EscFallback f;
    std::vector<Key> out;
    for (const Typed& t : c.typed) {
      f.tick(t.at_ms, out);
      f.key(t.key, t.at_ms, out);
    }
    f.tick(c.end_ms, out);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// While the target runs the fallback is off: Esc at once, digits as digits;
// an Esc pending when the run begins goes out then.
TEST(EscFallback, OffWhileTheTargetRuns) {
  const Key one = kmx::key_for_char('1');
  kmx::EscFallback f;
  std::vector<Key> out;
  f.key(kEsc, 0, out);
  f.enable(false, out);
  EXPECT_EQ(out, std::vector<Key>{kEsc}) << "the pending Esc";
  out.clear();
  f.key(kEsc, 10, out);
  f.key(one, 20, out);
  EXPECT_EQ(out, (std::vector<Key>{kEsc, one}));
  EXPECT_EQ(f.wait_ms(20), -1);
  out.clear();
  f.enable(true, out);
  f.key(kEsc, 30, out);
  f.key(one, 40, out);
  EXPECT_EQ(out, std::vector<Key>{kmx::extended_key(kmx::scan::F1)}) << "on again once the debugger waits";
}

TEST(EscFallback, TellsHowLongItWaits) {
  kmx::EscFallback f;
  EXPECT_EQ(f.wait_ms(0), -1);
  std::vector<Key> out;
  f.key(kEsc, 100, out);
  EXPECT_EQ(f.wait_ms(100), kmx::EscFallback::kWaitMs);
  EXPECT_EQ(f.wait_ms(100 + kmx::EscFallback::kWaitMs + 50), 0);
}

TEST(TypedCharacters, BackToCodePage437) {
  EXPECT_EQ(kmx::unicode_to_cp437(U'a'), 'a');
  EXPECT_EQ(kmx::unicode_to_cp437(U'\u00E9'), 0x82);  // é
  EXPECT_EQ(kmx::unicode_to_cp437(U'\u2500'), 0xC4);  // ─
  EXPECT_EQ(kmx::unicode_to_cp437(U'\u20AC'), std::nullopt);  // € is not in the code page
}

// Standard output replaced for a while by a terminal of a given size, or a
// pipe; DISPLAY and WAYLAND_DISPLAY set as asked.
class Surroundings {
 public:
  Surroundings(bool tty, unsigned short cols, unsigned short rows, const char* x, const char* wayland) {
    saved_out_ = dup(STDOUT_FILENO);
    if (tty) {
      winsize ws{rows, cols, 0, 0};
      if (openpty(&master_, &slave_, nullptr, nullptr, &ws) == 0) dup2(slave_, STDOUT_FILENO);
    } else {
      int p[2];
      if (pipe(p) == 0) {
        dup2(p[1], STDOUT_FILENO);
        close(p[1]);
        master_ = p[0];
      }
    }
    keep("DISPLAY", x, saved_x_);
    keep("WAYLAND_DISPLAY", wayland, saved_w_);
  }
  ~Surroundings() {
    std::fflush(stdout);
    dup2(saved_out_, STDOUT_FILENO);
    close(saved_out_);
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    give_back("DISPLAY", saved_x_);
    give_back("WAYLAND_DISPLAY", saved_w_);
  }
  Surroundings(const Surroundings&) = delete;
  Surroundings& operator=(const Surroundings&) = delete;

 private:
  static void keep(const char* name, const char* value, std::optional<std::string>& saved) {
    if (const char* v = std::getenv(name)) saved = v;
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  static void give_back(const char* name, const std::optional<std::string>& saved) {
    if (saved) setenv(name, saved->c_str(), 1);
    else unsetenv(name);
  }
  int saved_out_ = -1, master_ = -1, slave_ = -1;
  std::optional<std::string> saved_x_, saved_w_;
};

TEST(DefaultDisplay, TerminalWindowOrNone) {
  struct Case {
    const char* name;
    bool tty;
    unsigned short cols, rows;
    const char* x;
    const char* wayland;
    const char* want;
  };
  const Case cases[] = {
      {"a terminal of 80 x 50", true, 80, 50, nullptr, nullptr, "terminal"},
      {"a larger terminal, with X", true, 200, 60, ":0", nullptr, "terminal"},
      {"a small terminal with X", true, 80, 24, ":0", nullptr, "window"},
      {"a small terminal with Wayland", true, 100, 49, nullptr, "wayland-0", "window"},
      {"a small terminal alone", true, 80, 24, nullptr, nullptr, "terminal"},
      {"no terminal, X", false, 0, 0, ":0", nullptr, "window"},
      {"no terminal, an empty DISPLAY", false, 0, 0, "", nullptr, "none"},
      {"no terminal, nothing", false, 0, 0, nullptr, nullptr, "none"},
  };
  for (const Case& c : cases) {
    std::string got;
    {
      Surroundings s(c.tty, c.cols, c.rows, c.x, c.wayland);
      got = kmx::default_display();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A terminal display that cannot start (a TERM that terminfo does not know,
// found only once the terminal is open) leaves the process as it was: no
// descriptor open, the SIGWINCH handler as before, the terminal's modes.
// Run in a child with a terminal of its own.
TEST(MakeDisplay, TerminalThatFailsHalfWayLeavesNothingBehind) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int master = -1, slave = -1;
    winsize ws{50, 80, 0, 0};
    if (setsid() < 0 || openpty(&master, &slave, nullptr, nullptr, &ws) != 0) _exit(90);
    if (ioctl(slave, TIOCSCTTY, 0) != 0 || dup2(slave, 0) < 0 || dup2(slave, 1) < 0) _exit(91);
    setenv("TERM", "no-such-terminal-here", 1);
    const auto open_fds = [] {
      int n = 0;
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
      return n;
    };
    termios before{}, after{};
    tcgetattr(0, &before);
    const int fds = open_fds();
    int code = 0;
    try {
      kmx::make_display("terminal", {});
      code |= 1;  // it should not have started
    } catch (const std::runtime_error&) {
    }
    struct sigaction winch {};
    sigaction(SIGWINCH, nullptr, &winch);
    if (winch.sa_handler != SIG_DFL) code |= 2;
    if (open_fds() != fds) code |= 4;
    tcgetattr(0, &after);
    if (before.c_lflag != after.c_lflag || before.c_iflag != after.c_iflag || before.c_oflag != after.c_oflag) code |= 8;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  EXPECT_EQ(code & 1, 0) << "the display started";
  EXPECT_EQ(code & 2, 0) << "the SIGWINCH handler stayed";
  EXPECT_EQ(code & 4, 0) << "descriptors stayed open";
  EXPECT_EQ(code & 8, 0) << "the terminal's modes changed";
  EXPECT_LT(code, 90) << "no terminal for the child";
}

TEST(MakeDisplay, KeyScriptsAreForTheHeadlessDisplay) {
  for (const char* name : {"terminal", "window"})
    EXPECT_THROW(kmx::make_display(name, kmx::DisplayOptions{std::string("q")}), std::invalid_argument) << name;
  EXPECT_THROW(kmx::make_display("hologram", {}), std::invalid_argument);
}

}  // namespace
