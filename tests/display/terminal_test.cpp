// The terminal display in a real terminal: the host runs in a tmux window,
// keys are typed with send-keys, and what the terminal shows is compared
// with the headless dumps of the same session.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support.h"
#include "tmux.h"

namespace {

using dtest::Tmux;
using vxltest::TempDir;
using namespace std::chrono_literals;

// A few states that F7 steps through; the data pane shows the bytes at 0.
const char kState[] =
    "reg eax=11111111 ebx=0 eip=00401000 esp=0012FF00 eflags=00000246\n"
    "fill 00401000 400 90\n"
    "mem 00000000 41 42 43 B0 B1 B2 DB C4 C9 82\n"
    "step\nreg eax=22222222 eip=00401001\n"
    "step\nreg eax=33333333 ebx=12345678 eip=00401002 eflags=00000203\n"
    "step\nreg eax=44444444 eip=00401003\n";

// The pane's script for the test machine's host (dtest::host_pane_script).
std::string host_command(const TempDir& dir, const std::string& args) {
  return dtest::host_pane_script(dir, TESTHOST_PATH " --machine=test --display=terminal " + args);
}

std::vector<std::string> headless_dumps(const TempDir& dir, const std::string& state, const std::vector<std::string>& keys,
                                        const std::string& extra = "") {
  std::string script;
  for (size_t i = 0; i <= keys.size(); ++i) {
    script += "dump:d" + std::to_string(i) + ".txt ";
    if (i < keys.size()) script += keys[i] + " ";
  }
  std::vector<std::string> argv{TESTHOST_PATH, "--machine=test", "--display=none", "--keys=" + script};
  if (!extra.empty()) argv.push_back(extra);
  argv.push_back(state);
  const vxltest::RunResult r = vxltest::run(argv, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> dumps;
  for (size_t i = 0; i <= keys.size(); ++i) {
    std::string name = "d";  // built in steps: GCC 12 at -O3 misreads the one-line concatenation
    name += std::to_string(i);
    name += ".txt";
    dumps.push_back(vxltest::read_file(dir / name));
  }
  return dumps;
}

std::string first_difference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  for (size_t y = 0; y < std::max(got.size(), want.size()); ++y) {
    const std::string g = y < got.size() ? got[y] : "", w = y < want.size() ? want[y] : "";
    if (g != w) return "row " + std::to_string(y) + "\n  shown: [" + g + "]\n   dump: [" + w + "]";
  }
  return "none";
}

std::string first_difference(const std::vector<std::vector<int>>& got, const std::vector<std::vector<int>>& want) {
  for (size_t y = 0; y < want.size(); ++y)
    for (size_t x = 0; x < want[y].size(); ++x) {
      const int g = y < got.size() && x < got[y].size() ? got[y][x] : -2;
      if (g != want[y][x]) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "cell (%zu, %zu): shown %02X, dump %02X", x, y, g & 0xFF, want[y][x]);
        return buf;
      }
    }
  return "none";
}

// The first cols characters of each of the first rows rows.
std::vector<std::string> clip(const std::vector<std::string>& text, size_t cols, size_t rows) {
  std::vector<std::string> out;
  for (size_t y = 0; y < std::min(rows, text.size()); ++y) {
    const std::string& l = text[y];
    size_t at = 0, n = 0;
    while (at < l.size() && n < cols) {
      ++at;
      while (at < l.size() && (static_cast<unsigned char>(l[at]) & 0xC0) == 0x80) ++at;
      ++n;
    }
    std::string s = l.substr(0, at);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    out.push_back(s);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

bool shows(Tmux& t, const std::vector<std::string>& want) { return t.text() == want; }

// Waits for the screen of the dump, characters and colours.
void expect_screen(Tmux& t, const std::string& dump, const std::string& what) {
  const auto want = dtest::dump_text(dump);
  const bool ok = Tmux::wait_for([&] { return shows(t, want); });
  EXPECT_TRUE(ok) << what << ": first difference at " << first_difference(t.text(), want);
  if (!ok) return;
  const auto attrs = dtest::dump_attributes(dump);
  EXPECT_EQ(first_difference(t.attributes(), attrs), "none") << what;
}

int wait_status(const TempDir& dir) {
  int status = -1;
  Tmux::wait_for([&] {
    std::ifstream in(dir / "status");
    return static_cast<bool>(in >> status);
  });
  return status;
}

pid_t host_pid(const TempDir& dir) {
  pid_t pid = 0;
  Tmux::wait_for([&] {
    std::ifstream in(dir / "host.pid");
    return static_cast<bool>(in >> pid);
  });
  return pid;
}

// The screens of a session typed in the terminal are those of the same
// keys in the headless display: characters (code page 437 as Unicode, box
// lines, shades, blocks, accents) and colours; on a 16-colour terminal and
// on one with 8 colours (bold for the bright foregrounds).
class TerminalScreen : public ::testing::TestWithParam<const char*> {};

TEST_P(TerminalScreen, MatchesTheHeadlessDumps) {
  TempDir dir;
  const std::string state = dir.write("s.state", kState).string();
  const std::vector<std::string> headless{"F7", "F2", "Down", "PgDn", "F3", "PgUp", "Right", "F7", "Left", "Up", "F1", "F7"};
  const std::vector<std::string> typed{"F7", "F2", "Down", "NPage", "F3", "PPage", "Right", "F7", "Left", "Up", "F1", "F7"};
  const auto dumps = headless_dumps(dir, state, headless);
  Tmux t(dir, host_command(dir, dtest::sh_quote(state)), 80, 50, GetParam());
  expect_screen(t, dumps[0], "first screen");
  for (size_t i = 0; i < typed.size(); ++i) {
    t.keys({typed[i]});
    expect_screen(t, dumps[i + 1], "after " + typed[i]);
  }
  t.keys({"q"});
  EXPECT_EQ(wait_status(dir), 0) << vxltest::read_file(dir / "host.err");
}

INSTANTIATE_TEST_SUITE_P(Terminals, TerminalScreen, ::testing::Values("tmux-256color", "screen"),
                         [](const auto& p) { return std::string(p.param == std::string("screen") ? "EightColours" : "SixteenColours"); });

// Every key that the debugger knows, and the sequences of other terminals
// for the same keys, arrive as the PC's key codes, whatever TERM names.
struct KeyCase {
  std::vector<std::string> tmux_keys;  // tmux key names, sent together
  std::string raw;                     // or bytes, sent as they are
  std::vector<std::string> codes;      // what get_key returns, in order
};

const KeyCase kKeyCases[] = {
    {{"F1"}, "", {"3B00"}},        {{"F2"}, "", {"3C00"}},     {{"F3"}, "", {"3D00"}},   {{"F4"}, "", {"3E00"}},
    {{"F5"}, "", {"3F00"}},        {{"F6"}, "", {"4000"}},     {{"F7"}, "", {"4100"}},   {{"F8"}, "", {"4200"}},
    {{"F9"}, "", {"4300"}},        {{"F10"}, "", {"4400"}},    {{"Up"}, "", {"4800"}},   {{"Down"}, "", {"5000"}},
    {{"Left"}, "", {"4B00"}},      {{"Right"}, "", {"4D00"}},  {{"PPage"}, "", {"4900"}}, {{"NPage"}, "", {"5100"}},
    {{"Home"}, "", {"4700"}},      {{"End"}, "", {"4F00"}},    {{"IC"}, "", {"5200"}},   {{"DC"}, "", {"5300"}},
    {{"Enter"}, "", {"000D"}},     {{"BSpace"}, "", {"0008"}}, {{"Tab"}, "", {"0009"}},  {{"C-c"}, "", {"0003"}},
    {{"a"}, "", {"0061"}},         {{"c"}, "", {"0063"}},      {{"1"}, "", {"0031"}},    {{"3"}, "", {"0033"}},
    // xterm, vt220, rxvt and the Linux console.
    {{}, "\033[11~", {"3B00"}},    {{}, "\033OP", {"3B00"}},   {{}, "\033[[A", {"3B00"}}, {{}, "\033[[E", {"3F00"}},
    {{}, "\033[14~", {"3E00"}},    {{}, "\033[21~", {"4400"}}, {{}, "\033[A", {"4800"}},  {{}, "\033OA", {"4800"}},
    {{}, "\033[D", {"4B00"}},      {{}, "\033OC", {"4D00"}},   {{}, "\033[H", {"4700"}},  {{}, "\033OH", {"4700"}},
    {{}, "\033[1~", {"4700"}},     {{}, "\033[7~", {"4700"}},  {{}, "\033[F", {"4F00"}},  {{}, "\033OF", {"4F00"}},
    {{}, "\033[4~", {"4F00"}},     {{}, "\033[8~", {"4F00"}},  {{}, "\033[5~", {"4900"}}, {{}, "\033[6~", {"5100"}},
    {{}, "\033[1;5S", {"6100"}},   {{}, "\033[21;3~", {"7100"}},
    // A sequence that no table knows is dropped, not typed as text.
    {{}, "\033[99~z", {"007A"}},
    // A character beyond ASCII: its code page 437 code (get_key widens it as signed).
    {{}, "\xC3\xA9", {"FF82"}},
    // The fallback: Esc and a digit is a function key.
    {{"Escape", "1"}, "", {"3B00"}}, {{"Escape", "5"}, "", {"3F00"}}, {{"Escape", "9"}, "", {"4300"}},
    {{"Escape", "0"}, "", {"4400"}}, {{"Escape", "Escape"}, "", {"001B"}}, {{"Escape", "x"}, "", {"001B", "0078"}},
};

std::vector<std::string> log_lines(const TempDir& dir) {
  std::vector<std::string> out;
  std::ifstream in(dir / "keys.log");
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class TerminalKeys : public ::testing::TestWithParam<const char*> {};

TEST_P(TerminalKeys, ArriveAsPcKeyCodes) {
  TempDir dir;
  const std::string state = dir.write("s.state", kState).string();
  Tmux t(dir,
         "export KEY_PROBE_LOG=" + dtest::sh_quote((dir / "keys.log").string()) + "\n" +
             host_command(dir, "--panel=off --debugger=" KEY_PROBE_PATH " " + dtest::sh_quote(state)),
         80, 50, GetParam());
  ASSERT_TRUE(Tmux::wait_for([&] {
    const auto text = t.text();
    return !text.empty() && text[0] == "key probe ready";
  })) << vxltest::read_file(dir / "host.err");
  size_t seen = 0;
  for (const KeyCase& c : kKeyCases) {
    const std::string name = c.raw.empty() ? c.tmux_keys.front() + (c.tmux_keys.size() > 1 ? " " + c.tmux_keys[1] : "")
                                           : "bytes of " + c.raw.substr(1);
    if (c.raw.empty()) t.keys(c.tmux_keys);
    else t.bytes(c.raw);
    const bool arrived = Tmux::wait_for([&] { return log_lines(dir).size() >= seen + c.codes.size(); }, 5000ms);
    const auto got = log_lines(dir);
    ASSERT_TRUE(arrived) << name << ": no key arrived";
    EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(seen), got.end()), c.codes) << name;
    seen = got.size();
  }
  // Esc typed at a person's pace, then a digit: still the function key.
  t.keys({"Escape"});
  std::this_thread::sleep_for(300ms);
  t.keys({"7"});
  ASSERT_TRUE(Tmux::wait_for([&] { return log_lines(dir).size() > seen; }, 5000ms));
  EXPECT_EQ(log_lines(dir).back(), "4100");
  t.keys({"q"});
  EXPECT_EQ(wait_status(dir), 0);
}

INSTANTIATE_TEST_SUITE_P(Terminals, TerminalKeys, ::testing::Values("tmux-256color", "xterm-256color", "linux", "rxvt-unicode"),
                         [](const auto& p) {
                           std::string s = p.param;
                           for (char& c : s)
                             if (c == '-') c = '_';
                           return s;
                         });

// A terminal type that cannot show the screen is refused before the screen,
// with status 1 and the reason, and the terminal is left as it was.
TEST(TerminalType, UnusableTypesAreRefusedBeforeTheScreen) {
  const struct {
    const char* env;  // for env(1)
    const char* reason;
  } cases[] = {
      {"-u TERM", "TERM is not set"},
      {"TERM=dumb", "TERM=dumb: this terminal type cannot place the cursor"},
      {"TERM=no-such-terminal", "TERM=no-such-terminal: no terminfo entry"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string state = dir.write("s.state", kState).string();
    Tmux t(dir, dtest::host_pane_script(dir, TESTHOST_PATH " --machine=test --display=terminal " + dtest::sh_quote(state), c.env),
           80, 50);
    EXPECT_EQ(wait_status(dir), 1) << c.env;
    const std::string err = vxltest::read_file(dir / "host.err");
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_NE(err.find("set TERM to the terminal's type"), std::string::npos) << err;
    EXPECT_EQ(vxltest::read_file(dir / "stty.before"), vxltest::read_file(dir / "stty.after"));
    for (const auto& row : t.text()) EXPECT_EQ(row.find("\xE2\x94\x80"), std::string::npos) << row;  // no frame drawn
  }
}

// A terminal smaller than the screen shows how large it must be and how
// large it is, anew on every resize; the screen comes back once it fits.
// Enter goes on with a clipped view, in which the keys work.
TEST(TerminalSize, NoticeWhileTooSmallClippedViewOnEnter) {
  TempDir dir;
  const std::string state = dir.write("s.state", kState).string();
  const auto dumps = headless_dumps(dir, state, {"F7", "F7"});
  Tmux t(dir, host_command(dir, dtest::sh_quote(state)), 80, 50);
  expect_screen(t, dumps[0], "first screen");

  auto notice_says = [&](const std::string& size) {
    return Tmux::wait_for([&] {
      std::string all;
      for (const auto& l : t.text()) all += l + "\n";
      return all.find("80 x 50") != std::string::npos && all.find("this one is " + size) != std::string::npos;
    });
  };
  t.resize(60, 24);
  EXPECT_TRUE(notice_says("60 x 24")) << first_difference(t.text(), {});
  t.keys({"F7"});  // not seen by the debugger while the screen cannot be seen
  t.resize(79, 50);
  EXPECT_TRUE(notice_says("79 x 50"));
  t.resize(80, 50);
  expect_screen(t, dumps[0], "back at 80 x 50");

  t.resize(60, 24);
  ASSERT_TRUE(notice_says("60 x 24"));
  t.keys({"Enter"});
  const auto want0 = clip(dtest::dump_text(dumps[0]), 60, 24);
  EXPECT_TRUE(Tmux::wait_for([&] { return shows(t, want0); })) << first_difference(t.text(), want0);
  t.keys({"F7"});
  const auto want1 = clip(dtest::dump_text(dumps[1]), 60, 24);
  EXPECT_TRUE(Tmux::wait_for([&] { return shows(t, want1); })) << first_difference(t.text(), want1);
  t.resize(80, 50);
  expect_screen(t, dumps[1], "grown again after the clipped view");
  t.keys({"q"});
  EXPECT_EQ(wait_status(dir), 0);
}

// The terminal is as it was before, whichever way the host ends: its modes
// (stty), the main screen, the cursor, the cursor keys' normal mode.
struct WayOut {
  const char* name;
  int signal;        // sent to the host; 0: the quit key
  bool to_debugger;  // the signal goes to the debugger instead
  int status;        // the host's exit status
};

class TerminalRestore : public ::testing::TestWithParam<WayOut> {};

TEST_P(TerminalRestore, LeavesTheTerminalAsItWas) {
  const WayOut& w = GetParam();
  TempDir dir;
  const std::string state = dir.write("s.state", kState).string();
  const auto dumps = headless_dumps(dir, state, {});
  Tmux t(dir, host_command(dir, dtest::sh_quote(state)), 80, 50);
  expect_screen(t, dumps[0], "first screen");
  ASSERT_EQ(t.format("#{alternate_on}"), "1");
  const pid_t host = host_pid(dir);
  ASSERT_GT(host, 0);
  if (w.signal == 0) {
    t.keys({"q"});
  } else if (w.to_debugger) {
    std::ifstream children("/proc/" + std::to_string(host) + "/task/" + std::to_string(host) + "/children");
    pid_t debugger = 0;
    ASSERT_TRUE(children >> debugger);
    // The host watches the debugger's socket while it waits for a key: no
    // key is needed for it to notice.
    kill(debugger, w.signal);
  } else {
    kill(host, w.signal);
  }
  EXPECT_EQ(wait_status(dir), w.status) << vxltest::read_file(dir / "host.err");
  // The pane's script writes stty.after before the status.
  EXPECT_EQ(vxltest::read_file(dir / "stty.after"), vxltest::read_file(dir / "stty.before"));
  EXPECT_EQ(t.format("#{alternate_on}"), "0");
  EXPECT_EQ(t.format("#{cursor_flag}"), "1");
  EXPECT_EQ(t.format("#{keypad_cursor_flag}"), "0");
}

INSTANTIATE_TEST_SUITE_P(WaysOut, TerminalRestore,
                         ::testing::Values(WayOut{"QuitKey", 0, false, 0}, WayOut{"Sigterm", SIGTERM, false, 128 + SIGTERM},
                                           WayOut{"Sigint", SIGINT, false, 128 + SIGINT},
                                           WayOut{"Sighup", SIGHUP, false, 128 + SIGHUP},
                                           WayOut{"CrashSigsegv", SIGSEGV, false, 128 + SIGSEGV},
                                           WayOut{"DebuggerKilled", SIGKILL, true, 128 + SIGKILL}),
                         [](const auto& p) { return std::string(p.param.name); });

// The target's graphics screen is drawn as a picture of coloured blocks;
// after the view's key the debugger's screen is back, cell for cell.
class TerminalPicture : public ::testing::TestWithParam<const char*> {};

TEST_P(TerminalPicture, ViewThenTheScreenAgain) {
  TempDir dir;
  const std::string state = dir.write("s.state", "mode " + std::string(GetParam()) + "\n" + kState).string();
  const auto dumps = headless_dumps(dir, state, {"1", "x"});
  Tmux t(dir, host_command(dir, dtest::sh_quote(state)), 80, 50);
  expect_screen(t, dumps[0], "first screen");
  t.keys({"1"});
  const bool picture = Tmux::wait_for([&] {
    const auto text = t.text();
    std::string all;
    for (const auto& l : text) all += l;
    // No frame any more, and the half and quarter blocks of a picture.
    return all.find("VEXTREL") == std::string::npos && text.size() > 10 &&
           (all.find("\u2580") != std::string::npos || all.find("\u2584") != std::string::npos ||
            all.find("\u2588") != std::string::npos || all.find("\u258C") != std::string::npos ||
            all.find("\u2590") != std::string::npos);
  });
  EXPECT_TRUE(picture) << first_difference(t.text(), {});
  t.keys({"x"});
  expect_screen(t, dumps[2], "after the view");
  t.keys({"q"});
  EXPECT_EQ(wait_status(dir), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, TerminalPicture, ::testing::Values("0", "1"),
                         [](const auto& p) { return std::string(p.param[0] == '0' ? "Mode13h" : "HiColour"); });

// A trace sends what changed, not the screen: fewer bytes than the screen
// has cells, and no clearing.
TEST(TerminalOutput, TraceSendsOnlyTheChangedCells) {
  TempDir dir;
  const std::string state = dir.write("s.state", kState).string();
  const auto dumps = headless_dumps(dir, state, {"F7"});
  Tmux t(dir, host_command(dir, dtest::sh_quote(state)), 80, 50);
  expect_screen(t, dumps[0], "first screen");
  // The copy of the pane's output is whole once its cat has seen the end
  // of it (the pipe closed) and renamed the file.
  const std::string out = (dir / "f7.out").string();
  vxltest::run({"/usr/bin/tmux", "-S", (dir / "tmux.sock").string(), "pipe-pane", "-O", "-t", "t",
                "cat > " + dtest::sh_quote(out + ".part") + " && mv " + dtest::sh_quote(out + ".part") + " " + dtest::sh_quote(out)});
  t.keys({"F7"});
  expect_screen(t, dumps[1], "after F7");
  vxltest::run({"/usr/bin/tmux", "-S", (dir / "tmux.sock").string(), "pipe-pane", "-t", "t"});
  ASSERT_TRUE(Tmux::wait_for([&] { return std::filesystem::exists(out); }, 5000ms)) << "the pane's output was not copied";
  const std::string sent = vxltest::read_file(out);
  EXPECT_GT(sent.size(), 0u);
  EXPECT_LT(sent.size(), 4000u);
  EXPECT_EQ(sent.find("\033[2J"), std::string::npos) << "the screen was cleared";
  EXPECT_EQ(sent.find("\033[J"), std::string::npos) << "the screen was cleared";
  t.keys({"q"});
  EXPECT_EQ(wait_status(dir), 0);
}

}  // namespace
