// The window display through SDL's dummy video driver and a real X server
// (Xvfb): its pixels, read back from the window's surface, are the headless
// screenshots' pixels at the window's whole scale; its keys arrive as PC
// key codes; its close button ends the session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "picture.h"
#include "support.h"

namespace {

using vxltest::RunResult;
using vxltest::TempDir;

const char kState[] =
    "reg eax=11111111 eip=00401000 esp=0012FF00 eflags=00000246\n"
    "fill 00401000 400 90\n"
    "mem 00000000 41 42 B0 B1 B2 DB C9 82\n"
    "step\nreg eax=22222222 eip=00401001\n"
    "step\nreg eax=33333333 eip=00401002\n";

// The window's picture is the headless one, each pixel a scale x scale
// square, centred.
std::string compare_scaled(const vxltest::Picture& window, const vxltest::Picture& headless, unsigned scale) {
  if (headless.width == 0 || window.width == 0) return "an image is missing";
  const unsigned fits = std::min(window.width / headless.width, window.height / headless.height);
  if (fits != scale) return "drawn at scale " + std::to_string(fits) + ", not " + std::to_string(scale);
  const unsigned left = (window.width - headless.width * scale) / 2, top = (window.height - headless.height * scale) / 2;
  if (window.width < headless.width * scale || window.height < headless.height * scale) return "the window is too small";
  for (unsigned y = 0; y < window.height; ++y)
    for (unsigned x = 0; x < window.width; ++x) {
      const bool inside = x >= left && y >= top && x < left + headless.width * scale && y < top + headless.height * scale;
      const uint32_t want = inside ? headless.at((x - left) / scale, (y - top) / scale) : 0;
      if (window.at(x, y) != want) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "pixel (%u, %u): window %06X, headless %06X", x, y, window.at(x, y), want);
        return buf;
      }
    }
  return "same";
}

RunResult window_host(const TempDir& dir, const std::string& script, std::map<std::string, std::string> env,
                      std::vector<std::string> extra = {}, bool with_display_option = true) {
  std::vector<std::string> argv{TESTHOST_PATH, "--machine=test"};
  if (with_display_option) argv.push_back("--display=window");
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back((dir / "s.state").string());
  env["KORMALIX_WINDOW_SCRIPT"] = script;
  if (env.find("SDL_VIDEODRIVER") == env.end()) env["SDL_VIDEODRIVER"] = "dummy";
  return vxltest::run(argv, {.env = env, .cwd = dir.path()});
}

RunResult headless_host(const TempDir& dir, const std::string& keys) {
  return vxltest::run({TESTHOST_PATH, "--machine=test", "--display=none", "--keys=" + keys, (dir / "s.state").string()},
                      {.cwd = dir.path()});
}

// Text screens and both graphics modes, at whole scales of the window.
struct PictureCase {
  const char* name;
  const char* mode;     // the test backend's display mode, or "" for none
  const char* keys;     // typed before the picture is taken
  const char* scale;    // KORMALIX_WINDOW_SCALE
  unsigned factor;      // the picture's scale in the window
};

class WindowPixels : public ::testing::TestWithParam<PictureCase> {};

TEST_P(WindowPixels, AreTheHeadlessScreenshotScaled) {
  const PictureCase& c = GetParam();
  TempDir dir;
  dir.write("s.state", (c.mode[0] ? std::string("mode ") + c.mode + "\n" : "") + kState);
  const std::string keys = c.keys;
  const RunResult h = headless_host(dir, keys + " png:h.png q");
  ASSERT_EQ(h.status, 0) << h.err;
  const RunResult w = window_host(dir, keys + " capture:w.png q", {{"KORMALIX_WINDOW_SCALE", c.scale}});
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(compare_scaled(vxltest::read_png(dir / "w.png"), vxltest::read_png(dir / "h.png"), c.factor), "same");
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowPixels,
                         ::testing::Values(PictureCase{"FirstScreen", "", "", "1", 1},
                                           PictureCase{"AfterTraceAndWords", "", "F7 F2 Down", "1", 1},
                                           PictureCase{"ScaleTwo", "", "F7", "2", 2},
                                           PictureCase{"ScaleThree", "", "F3", "3", 3},
                                           PictureCase{"Mode13hView", "0", "1", "1", 2},
                                           PictureCase{"HiColourView", "1", "1", "2", 3}),
                         [](const auto& p) { return std::string(p.param.name); });

// The keys of the window, through SDL's key and text events, as the key
// codes that the debugger reads; a character that has no key code types
// nothing.
TEST(WindowKeys, ArriveAsPcKeyCodes) {
  TempDir dir;
  dir.write("s.state", kState);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"F1", "3B00"},    {"F2", "3C00"},   {"F3", "3D00"},     {"F4", "3E00"},      {"F5", "3F00"},
      {"F6", "4000"},    {"F7", "4100"},   {"F8", "4200"},     {"F9", "4300"},      {"F10", "4400"},
      {"Up", "4800"},    {"Down", "5000"}, {"Left", "4B00"},   {"Right", "4D00"},   {"PgUp", "4900"},
      {"PgDn", "5100"},  {"Home", "4700"}, {"End", "4F00"},    {"Insert", "5200"},  {"Delete", "5300"},
      {"Enter", "000D"}, {"Esc", "001B"},  {"Tab", "0009"},    {"Backspace", "0008"}, {"Space", "0020"},
      {"Ctrl+C", "0003"}, {"Ctrl+F4", "6100"}, {"Alt+F10", "7100"}, {"a", "0061"}, {"C", "0043"},
      {"1", "0031"},     {"3", "0033"},
      // Text beyond ASCII in code page 437 (the probe shows the byte sign-
      // extended); U+0080, a control character that the code page lacks,
      // is dropped.
      {"U+00E9", "FF82"}, {"U+2591", "FFB0"}, {"U+0080", ""}, {"U+20AC", ""},
  };
  std::string script;
  std::vector<std::string> want;
  for (const auto& [name, code] : cases) {
    script += name + " ";
    if (!code.empty()) want.push_back(code);
  }
  script += "q";
  want.push_back("0071");
  const RunResult r = window_host(dir, script, {{"KEY_PROBE_LOG", (dir / "keys.log").string()}},
                                  {"--debugger=" KEY_PROBE_PATH});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> got;
  std::ifstream in(dir / "keys.log");
  for (std::string l; std::getline(in, l);) got.push_back(l);
  EXPECT_EQ(got, want);
}

// ">KEY" words of the window's script are typed while the target runs:
// here a native program that ends with status 3 on 'x'. One that comes
// while the debugger waits for a key is an error of the script.
TEST(WindowSession, ScriptTypesIntoARunningTarget) {
  TempDir dir;
  const auto host = [&](const std::string& script) {
    return vxltest::run({TESTHOST_PATH, "--machine=native", "--display=window", TYPED_TARGET_PATH},
                        {.env = {{"KORMALIX_WINDOW_SCRIPT", script}, {"SDL_VIDEODRIVER", "dummy"}}, .cwd = dir.path()});
  };
  const RunResult r = host("F9 >x Enter q");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("kormalix: target exited with status 3"), std::string::npos) << r.err;
  // The close button while the program runs ends the session.
  const RunResult closed = host("F9 >close");
  EXPECT_EQ(closed.status, 0) << closed.err;
  EXPECT_NE(closed.err.find("kormalix: window closed"), std::string::npos) << closed.err;
  const RunResult early = host(">x q");
  EXPECT_EQ(early.status, 1);
  EXPECT_NE(early.err.find("a key for a running target came while the debugger waits for a key"), std::string::npos) << early.err;
}

// The close button ends the session like the quit key: status 0, the
// reason on standard error; and a key script is not the window's.
TEST(WindowSession, CloseButtonEndsIt) {
  TempDir dir;
  dir.write("s.state", kState);
  const RunResult r = window_host(dir, "F7 close", {}, {"--request-log=log"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("kormalix: window closed"), std::string::npos) << r.err;
  EXPECT_NE(vxltest::read_file(dir / "log").find("trace"), std::string::npos);

  const RunResult k = window_host(dir, "q", {}, {"--keys=q"});
  EXPECT_EQ(k.status, 2);
  EXPECT_NE(k.err.find("--keys works with --display=none only"), std::string::npos) << k.err;

  const RunResult bad = window_host(dir, "q", {{"SDL_VIDEODRIVER", "no-such-driver"}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("cannot open a window"), std::string::npos) << bad.err;
}

// An X server of its own for a test, on the display number it picks. The
// server writes that number to the -displayfd descriptor once it takes
// clients, which is all the waiting there is; the bound is generous for a
// machine under load. -noreset keeps the server as it is when its last
// client leaves, so that a client after it never meets a server that is
// resetting.
class Xvfb {
 public:
  static constexpr int kReadySeconds = 60;

  Xvfb() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) {
      why_ = "/usr/bin/Xvfb is not installed";
      return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      why_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    const std::string log = (log_dir_ / "xvfb.log").string();
    pid_ = fork();
    if (pid_ < 0) {
      why_ = std::string("fork: ") + std::strerror(errno);
      close(fds[0]);
      close(fds[1]);
      return;
    }
    if (pid_ == 0) {
      dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
      const int null = open("/dev/null", O_RDWR);
      const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(null, 0);
      dup2(null, 1);
      dup2(err >= 0 ? err : null, 2);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", "1024x768x24", "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kReadySeconds);
    while (number.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        why_ = "Xvfb gave no display number within " + std::to_string(kReadySeconds) + " s";
        break;
      }
      pollfd p{fds[0], POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        why_ = std::string("poll: ") + std::strerror(errno);
        break;
      }
      if (ready == 0) continue;  // the deadline is checked above
      char buf[16];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        why_ = "Xvfb ended before it took clients";
        break;
      }
      number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (why_.empty()) {
      display_ = ":" + number.substr(0, number.find('\n'));
    } else {
      why_ += "; its messages: " + vxltest::read_file(log).substr(0, 2000);
    }
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }
  const std::string& why() const { return why_; }  // why there is no display

 private:
  TempDir log_dir_;
  pid_t pid_ = -1;
  std::string display_;
  std::string why_;
};

// Under a real X server, and as the default display when standard output
// is not a terminal but a graphical display is there. Where the X server
// cannot be had the test is skipped, but not in CI (the variable CI set),
// whose machines install Xvfb: there it fails.
TEST(WindowX11, DefaultDisplayAndSamePixels) {
  Xvfb x;
  if (x.display().empty()) VXL_SKIP_UNLESS_CI("no X server: " + x.why());
  TempDir dir;
  dir.write("s.state", kState);
  const RunResult h = headless_host(dir, "F7 png:h.png q");
  ASSERT_EQ(h.status, 0) << h.err;
  // The X libraries that SDL loads (D-Bus, input modules) keep a little
  // memory to the end of the process; the host's own memory is checked by
  // the tests with the dummy driver.
  const RunResult w = window_host(dir, "F7 capture:w.png q",
                                  {{"SDL_VIDEODRIVER", "x11"}, {"DISPLAY", x.display()}, {"KORMALIX_WINDOW_SCALE", "1"},
                                   {"ASAN_OPTIONS", "detect_leaks=0"}},
                                  {}, false);
  ASSERT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(compare_scaled(vxltest::read_png(dir / "w.png"), vxltest::read_png(dir / "h.png"), 1), "same");
}

// Keys typed at a real X server (xdotool's synthetic events, through the
// XTEST extension, as a keyboard would give them) reach the running
// program once each. For a character SDL reports the key's press, its text
// and its release, and the release of Shift+9 names the 9 key: the text
// alone types the character. The shell reads a line and ends with its
// length.
TEST(WindowX11, TypedKeysReachTheProgramOnce) {
  for (const char* tool : {"/usr/bin/xdotool", "/bin/busybox"})
    if (access(tool, X_OK) != 0) VXL_SKIP_UNLESS_CI(std::string(tool) + " is not installed (scripts/setup.sh installs it)");
  Xvfb x;
  if (x.display().empty()) VXL_SKIP_UNLESS_CI("no X server: " + x.why());
  TempDir dir;
  RunResult host;
  std::thread session([&] {
    host = vxltest::run({TESTHOST_PATH, "--machine=native", "--display=window", "--request-log=log", "/bin/busybox", "sh", "-c",
                         "read -r l; echo \"$l\" > typed; exit ${#l}"},
                        {.env = {{"KORMALIX_WINDOW_SCRIPT", "F9 Enter q"},
                                 {"SDL_VIDEODRIVER", "x11"},
                                 {"DISPLAY", x.display()},
                                 {"ASAN_OPTIONS", "detect_leaks=0"}},
                         .cwd = dir.path(),
                         .timeout = std::chrono::seconds(60)});
  });
  // The keys go once the program runs (the debugger has taken F9).
  const bool running = vxltest::wait_until([&] { return vxltest::read_or_empty(dir / "log").find("run\n") != std::string::npos; },
                                           std::chrono::seconds(30));
  // Each a command of its own: in one chain xdotool would send the keys to
  // the window found (XSendEvent), not as typed (XTEST).
  std::string typing;
  if (running)
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"search", "--sync", "--name", "vextrel", "windowfocus", "--sync", "%1"}, {"type", "e("}, {"key", "Return"}}) {
      std::vector<std::string> argv{"/usr/bin/xdotool"};
      argv.insert(argv.end(), command.begin(), command.end());
      const RunResult r = vxltest::run(argv, {.env = {{"DISPLAY", x.display()}}, .timeout = std::chrono::seconds(30)});
      if (r.status != 0) typing += command[0] + ": status " + std::to_string(r.status) + " " + r.err;
    }
  session.join();
  ASSERT_TRUE(running) << host.err;
  EXPECT_EQ(typing, "");
  EXPECT_EQ(host.status, 0) << host.err;
  EXPECT_EQ(vxltest::read_or_empty(dir / "typed"), "e(\n");
  EXPECT_NE(host.err.find("kormalix: target exited with status 2"), std::string::npos) << host.err;
}

}  // namespace
