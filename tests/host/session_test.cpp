// The host and the debugger together: the first screen, the screenshot,
// the command line, the end of a session, broken messages and the death of
// either program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "auxcrt/auxcrt.h"
#include "golden.h"
#include "states.h"
#include "picture.h"
#include "support.h"

namespace {

using vxltest::RunResult;
using vxltest::TempDir;
using vxltest::gone;

constexpr const char* kState = vxltest::kMinimalState;

RunResult host(const TempDir& dir, const std::string& keys, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv{TESTHOST_PATH, "--machine=test", "--display=none", "--keys=" + keys};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(dir.write("s.state", kState).string());
  return vxltest::run(argv, {.cwd = dir.path()});
}

// The first screen whole, frame and panes, characters and attributes: the
// golden dump that the screen tests keep for the same state.
TEST(Session, FirstScreenIsTheWholeFrame) {
  TempDir dir;
  const RunResult r = host(dir, "dump:first.txt q");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string diff = vxltest::golden_diff("minimal_first_screen", vxltest::read_file(dir / "first.txt"));
  EXPECT_TRUE(diff.empty()) << diff;
}

TEST(Session, ScreenshotDrawsTheFrameInTheProgramsOwnFont) {
  TempDir dir;
  const RunResult r = host(dir, "png:first.png q");
  ASSERT_EQ(r.status, 0) << r.err;
  const vxltest::Picture png = vxltest::read_png(dir / "first.png");
  ASSERT_EQ(png.width, 640u);
  ASSERT_EQ(png.height, 400u);
  const uint32_t blue = 0x0000AA, grey = 0xAAAAAA;
  // The label "eax" at row 1, columns 67 to 69; the corner at (79, 0).
  const struct {
    int x, y;
    unsigned char c;
  } cells[] = {{67, 1, 'e'}, {68, 1, 'a'}, {69, 1, 'x'}, {79, 0, 0xBF}, {0, 35, 0xC3}, {66, 35, 0xC5}};
  for (const auto& cell : cells)
    for (int py = 0; py < 8; ++py)
      for (int px = 0; px < 8; ++px) {
        const bool on = sys_font[cell.c * 8 + py] & (0x80 >> px);
        EXPECT_EQ(png.pixels[static_cast<size_t>((cell.y * 8 + py) * 640 + cell.x * 8 + px)], on ? blue : grey)
            << "glyph " << int{cell.c} << " pixel " << px << "," << py;
      }
}

// A capture replaces what its path names and nothing else: a link is
// followed and stays a link, a name already taken beside it is left alone,
// a FIFO and the standard output (a pipe here, as /dev/stdout names it) are
// written in place.
TEST(Captures, ReplaceWhatThePathNames) {
  namespace fs = std::filesystem;
  TempDir dir;
  fs::create_directory(dir / "real");
  dir.write("real/a.txt", "old");
  fs::permissions(dir / "real/a.txt", fs::perms(0640));
  fs::create_symlink("real/a.txt", dir / "link");
  fs::create_symlink("real/b.png", dir / "dangling");
  dir.write("link.tmp", "keep");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const RunResult r = host(dir, "dump:link png:dangling dump:fifo dump:/proc/self/fd/1 q");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::is_symlink(dir / "dangling"));
  const std::string dump = vxltest::read_file(dir / "real/a.txt");
  EXPECT_NE(dump.find("eax"), std::string::npos) << dump;
  EXPECT_EQ(fs::status(dir / "real/a.txt").permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(vxltest::read_file(dir / "real/b.png").substr(1, 3), "PNG");
  EXPECT_EQ(vxltest::read_file(dir / "link.tmp"), "keep");
  EXPECT_EQ(fs::status(dir / "fifo").type(), fs::file_type::fifo);
  std::string piped(1 << 16, '\0');
  const ssize_t n = read(reader, piped.data(), piped.size());
  close(reader);
  EXPECT_EQ(std::string(piped.data(), static_cast<size_t>(std::max<ssize_t>(n, 0))), dump);
  EXPECT_EQ(r.out, dump);
  // No temporary file stays behind.
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) names.push_back(e.path().lexically_relative(dir.path()).string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dangling", "fifo", "link", "link.tmp", "real", "real/a.txt", "real/b.png", "s.state"}));
}

// A capture that cannot be written is named with its error; the script goes
// on and the session ends with status 1.
TEST(Captures, ThatCannotBeWrittenAreReportedAndCounted) {
  TempDir dir;
  // /dev/full through a link of the test's own, so that a host that replaced
  // links could not replace the system's device.
  std::filesystem::create_symlink("/dev/full", dir / "full");
  const std::string full = (dir / "full").string();
  const struct {
    std::string word, path, why;
  } cases[] = {{"dump:/nonexistent/dir/x", "/nonexistent/dir/x", "No such file or directory"},
               {"png:" + full, full, "No space left on device"},
               {"dump:" + full, full, "No space left on device"}};
  for (const auto& c : cases) {
    const RunResult r = host(dir, c.word + " dump:after.txt q");
    EXPECT_EQ(r.status, 1) << c.word << ": " << r.err;
    EXPECT_NE(r.err.find("cannot write " + c.path + ": " + c.why), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "after.txt")) << c.word;
    std::filesystem::remove(dir / "after.txt");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "full"));
  }
}

TEST(Session, QuitEndsWithStatusZeroAndTheScreenBackInTextMode) {
  TempDir dir;
  const RunResult r = host(dir, "q", {"--request-log=" + (dir / "log").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string log = vxltest::read_file(dir / "log");
  // The console's mode (text mode 3 with the ROM's 8x8 font, then the
  // user font), and text mode 3 on the way out.
  EXPECT_EQ(log, "register\nint10 0003 0000 0000 0000\nint10 1112 0000 0000 0000\nint10 1110 0800 0100 0000\n"
                 "int10 0003 0000 0000 0000\n");
}

TEST(Session, ScriptThatRunsOutClosesTheSession) {
  TempDir dir;
  const RunResult r = host(dir, "F5 F10");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("key script ended; session closed"), std::string::npos) << r.err;
}

// A key for the running target where the debugger waits for one is a
// mistake of the script's: the session ends as a failed one.
TEST(Session, ScriptMistakeEndsWithStatusOne) {
  TempDir dir;
  const RunResult r = host(dir, "F7 >x q");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("key script: a key for a running target came while the debugger waits for a key"), std::string::npos) << r.err;
}

struct CliCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* err;  // expected in standard error ("" : standard error empty)
};

void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class Cli : public testing::TestWithParam<CliCase> {};

TEST_P(Cli, ReportsClearlyWithTheRightStatus) {
  TempDir dir;
  std::vector<std::string> argv{TESTHOST_PATH};
  for (const auto& a : GetParam().args) argv.push_back(a == "STATE" ? dir.write("s.state", kState).string() : a);
  const RunResult r = vxltest::run(argv, {.cwd = dir.path()});
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  if (std::string(GetParam().err).empty())
    EXPECT_EQ(r.err, "");
  else
    EXPECT_NE(r.err.find(GetParam().err), std::string::npos) << r.err;
}

const CliCase kCliCases[] = {
    {"help", {"--help"}, 0, ""},
    {"version", {"--version"}, 0, ""},
    {"no_target", {}, 2, "no target given"},
    {"unknown_option", {"--frobnicate", "x"}, 2, "unknown option --frobnicate"},
    {"unknown_machine", {"--machine=vax", "STATE"}, 2, "unknown machine 'vax'"},
    {"unknown_display", {"--machine=test", "--display=hologram", "STATE"}, 2, "unknown display 'hologram'"},
    {"unknown_key", {"--machine=test", "--display=none", "--keys=F7 F13", "STATE"}, 2, "unknown key 'F13'"},
    {"missing_value", {"--machine=test", "--keys"}, 2, "needs a value"},
    {"missing_state", {"--machine=test", "--display=none", "/nonexistent/s.state"}, 2, "cannot open"},
    {"bad_state", {"--machine=test", "--display=none", "/dev/null/x"}, 2, "cannot open"},
    {"no_debugger",
     {"--machine=test", "--display=none", "--debugger=/nonexistent/vextrel", "STATE"},
     2,
     "cannot start the debugger /nonexistent/vextrel: No such file or directory"},
    {"debugger_is_a_directory", {"--machine=test", "--display=none", "--debugger=/tmp", "STATE"}, 2, "/tmp: Is a directory"},
    {"missing_keys_file",
     {"--machine=test", "--display=none", "--keys-file=/nonexistent/k", "STATE"},
     2,
     "cannot read the key file /nonexistent/k: No such file or directory"},
    {"keys_twice", {"--machine=test", "--display=none", "--keys=q", "--keys-file=-", "STATE"}, 2, "--keys and --keys-file"},
    {"keys_not_headless", {"--machine=test", "--display=window", "--keys=q", "STATE"}, 2, "kormalix: --keys works with --display=none only"},
    {"keys_file_not_headless",
     {"--machine=test", "--display=window", "--keys-file=-", "STATE"},
     2,
     "kormalix: --keys-file works with --display=none only, not with --display=window"},
    {"data_without_one",
     {"--machine=test", "--display=none", "--data=/dev/null", "STATE"},
     2,
     "kormalix: --data: the test machine gives its targets no data file"},
    {"stdin_without_one",
     {"--machine=test", "--display=none", "--stdin=/dev/null", "STATE"},
     2,
     "--stdin: the test machine's targets have no standard input"},
    {"empty_machine", {"--machine=", "STATE"}, 2, "option --machine= needs a value; an empty one is not the default"},
    {"empty_display", {"--machine=test", "--display=", "STATE"}, 2, "option --display= needs a value"},
    {"number_as_key",
     {"--machine=test", "--display=none", "--keys=F7 103000", "STATE"},
     2,
     "unknown key '103000'; a word is a key name or one character, so type it one character a word: '1 0 3 0 0 0'"},
};

INSTANTIATE_TEST_SUITE_P(Host, Cli, testing::ValuesIn(kCliCases), [](const auto& p) { return std::string(p.param.name); });

// A key script from a file, on many lines, longer than one argument may be
// (128 KiB), and from standard input: every word is taken, up to the dump
// at its end.
TEST(Cli, KeysFileTakesScriptsOfAnyLength) {
  TempDir dir;
  std::string script;
  for (int i = 0; i < 60000; ++i) script += i % 10 == 9 ? "F7\n" : "F7 ";
  script += "\ndump:end.txt\n";
  ASSERT_GT(script.size(), 128u << 10);
  const std::string state = dir.write("s.state", kState).string();
  RunResult r = vxltest::run({TESTHOST_PATH, "--machine=test", "--display=none", "--keys-file=" + dir.write("k", script).string(), state},
                             {.cwd = dir.path(), .timeout = std::chrono::seconds(120)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("key script ended"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "end.txt"));
  std::filesystem::remove(dir / "end.txt");
  r = vxltest::run({TESTHOST_PATH, "--machine=test", "--display=none", "--keys-file=-", state},
                   {.cwd = dir.path(), .input = "F7\nF7 dump:end.txt\nq\n"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // q ended it, not the end of the script
  EXPECT_TRUE(std::filesystem::exists(dir / "end.txt"));
}

// Below the file-size limit the machine's memory cannot be sized: the host
// says so and ends with status 2 instead of dying of SIGXFSZ.
TEST(Cli, FileSizeLimitTooLowIsReported) {
  TempDir dir;
  const RunResult r = vxltest::run({"/bin/sh", "-c", "ulimit -f 64 && exec \"$0\" \"$@\"", TESTHOST_PATH, "--machine=test",
                                    "--display=none", "--keys=F10", dir.write("s.state", kState).string()});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("file-size limit (ulimit -f)"), std::string::npos) << r.err;
}

TEST(Cli, HelpNamesTheBackendsAndDisplays) {
  const RunResult r = vxltest::run({TESTHOST_PATH, "--help"});
  EXPECT_NE(r.out.find("--machine=NAME"), std::string::npos);
  EXPECT_NE(r.out.find("test"), std::string::npos);
  EXPECT_NE(r.out.find("none"), std::string::npos);
}

// The manual page is whole: every option and machine that the real host's
// --help names, and the environment variables that change what it does.
TEST(Cli, TheManualPageNamesEveryOptionAndMachine) {
  const RunResult help = vxltest::run({KORMALIX_PATH, "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  std::string man = vxltest::read_file(MAN_PAGE_PATH);
  for (size_t at = 0; (at = man.find("\\-", at)) != std::string::npos;) man.replace(at, 2, "-");
  std::istringstream lines(help.out);
  std::vector<std::string> words;
  bool in_machines = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string first;
    in >> first;
    if (line.starts_with("  --")) words.push_back(first.substr(0, first.find('=')));
    // The machines: the lines under --machine, up to the next option.
    if (line.starts_with("  --machine")) in_machines = true;
    else if (line.starts_with("  --")) in_machines = false;
    else if (in_machines && !first.empty()) words.push_back(first);
  }
  ASSERT_GT(words.size(), 15u) << help.out;
  for (const char* more : {"--machine=remote", "--machine=qemu", "--boot=disk", "--stub=gdbserver", "KORMALIX_RSP_LOG", "ESCDELAY",
                           "Insert", "Delete", "Ctrl+Break"})
    words.emplace_back(more);
  for (const std::string& w : words) EXPECT_NE(man.find(w), std::string::npos) << w << " is not in the manual page";
}

TEST(Cli, BadStateFileLinesAreNamed) {
  TempDir dir;
  const RunResult r = vxltest::run(
      {TESTHOST_PATH, "--machine=test", "--display=none", dir.write("bad.state", "reg eax=xyz\n").string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("bad.state:1"), std::string::npos) << r.err;
}

struct BadMessage {
  const char* mode;
  const char* why;
};

void PrintTo(const BadMessage& c, std::ostream* os) { *os << c.mode; }

class BrokenDebugger : public testing::TestWithParam<BadMessage> {};

TEST_P(BrokenDebugger, HostEndsTheLinkWithAClearError) {
  TempDir dir;
  const RunResult r = vxltest::run({TESTHOST_PATH, "--machine=test", "--display=none", "--debugger=" FAKE_DEBUGGER_PATH,
                                    dir.write("s.state", kState).string()},
                                   {.env = {{"FAKE_DEBUGGER", GetParam().mode}}, .timeout = std::chrono::seconds(10)});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(GetParam().why), std::string::npos) << r.err;
}

const BadMessage kBadMessages[] = {
    {"short", "request of the wrong size"},
    {"magic", "without the protocol's mark"},
    {"op", "unknown request"},
    {"payload", "payload too large"},
    {"block", "without the whole state block"},
    {"noise", "data on the request socket"},
};

INSTANTIATE_TEST_SUITE_P(Host, BrokenDebugger, testing::ValuesIn(kBadMessages),
                         [](const auto& p) { return std::string(p.param.mode); });

// A host started in the background: with the hanging fake debugger, or
// with the real debugger and a key script.
struct Background {
  pid_t host = -1;
  TempDir dir;
  std::string err_path;
  std::string debugger_name = "fake_debugger";
  explicit Background(const char* keys = nullptr, const std::string& state_text = kState) {
    err_path = (dir / "err").string();
    const std::string state = dir.write("s.state", state_text).string();
    if (keys != nullptr) debugger_name = "vextrel";
    const std::string keys_arg = std::string("--keys=") + (keys != nullptr ? keys : "");
    host = fork();
    if (host == 0) {
      setenv("FAKE_DEBUGGER", "hang", 1);
      const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      if (keys != nullptr)
        execl(TESTHOST_PATH, TESTHOST_PATH, "--machine=test", "--display=none", keys_arg.c_str(), state.c_str(), nullptr);
      else
        execl(TESTHOST_PATH, TESTHOST_PATH, "--machine=test", "--display=none", "--debugger=" FAKE_DEBUGGER_PATH,
              state.c_str(), nullptr);
      _exit(127);
    }
  }
  ~Background() {
    if (host > 0) {
      kill(host, SIGKILL);
      waitpid(host, nullptr, 0);
    }
  }
  // The debugger: the host's one child.
  pid_t debugger() const {
    pid_t found = -1;
    vxltest::wait_until(
        [&] {
          // Wait until it really is the fake debugger, past the exec.
          for (const pid_t child : vxltest::children_of(host)) {
            std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
            std::string name;
            if (comm >> name && name == debugger_name) found = child;
          }
          return found > 0;
        },
        std::chrono::seconds(3));
    return found;
  }
  int wait_host() {
    const std::optional<int> ws = vxltest::reap(host, std::chrono::seconds(5));
    if (!ws) return -1;
    host = -1;
    return vxltest::exit_code(*ws);
  }
};

TEST(Death, DebuggerEndsWhenTheHostIsKilled) {
  Background bg;
  const pid_t dbg = bg.debugger();
  ASSERT_GT(dbg, 0);
  kill(bg.host, SIGKILL);
  EXPECT_EQ(bg.wait_host(), 128 + SIGKILL);
  EXPECT_TRUE(gone(dbg)) << "the debugger outlived the host";
}

TEST(Death, HostReportsTheDebuggersDeath) {
  Background bg;
  const pid_t dbg = bg.debugger();
  ASSERT_GT(dbg, 0);
  kill(dbg, SIGKILL);
  EXPECT_EQ(bg.wait_host(), 128 + SIGKILL);
  EXPECT_NE(vxltest::read_file(bg.err_path).find("the debugger died"), std::string::npos);
}

TEST(Death, TermSignalEndsTheSessionAndTheDebugger) {
  Background bg;
  const pid_t dbg = bg.debugger();
  ASSERT_GT(dbg, 0);
  kill(bg.host, SIGTERM);
  EXPECT_EQ(bg.wait_host(), 128 + SIGTERM);
  EXPECT_TRUE(gone(dbg));
}

TEST(Death, HostEndsWhenTheDebuggerDiesWhileTheTargetRuns) {
  // F9 starts a run that only the break key would end.
  Background bg("F9", std::string(kState) + "step\nresult 21\n");
  const pid_t dbg = bg.debugger();
  ASSERT_GT(dbg, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kill(dbg, SIGKILL);
  EXPECT_EQ(bg.wait_host(), 128 + SIGKILL);
  EXPECT_NE(vxltest::read_file(bg.err_path).find("the debugger died"), std::string::npos);
}

// The console's operations, run by a probe under the real host.
TEST(Console, CellsCursorAndKeyCodes) {
  TempDir dir;
  const RunResult r = vxltest::run({TESTHOST_PATH, "--machine=test", "--display=none", "--debugger=" CONSOLE_PROBE_PATH,
                                    // Ctrl+Break first: it gives the debugger no key bytes.
                                    "--keys=Ctrl+Break F1 a Esc Enter Ctrl+C F10 Up dump:c.txt q", dir.write("s.state", kState).string()},
                                   {.cwd = dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  const vxltest::Screen s = vxltest::load_dump(dir / "c.txt");
  EXPECT_EQ(s.text(79, 49, 1), "Z");
  EXPECT_EQ(s.attr(79, 49), 0x1F);
  EXPECT_EQ(s.text(0, 0, 1), " ") << "a write outside the screen landed at the top left";
  EXPECT_EQ(s.attr(5, 5), 0x07) << "an empty string changed a cell";
  // A 79-character text fills columns 1 to 79.
  EXPECT_EQ(s.text(1, 1, 79), "0123456789012345678901234567890123456789012345678901234567890123456789012345678");
  // A longer one is cut at 79 characters: column 79 of its row stays.
  EXPECT_EQ(s.text(0, 2, 80), std::string("this text is longer than the eighty characters of a line and must be cut at 79 ") + " ");
  // gotoxy(2, 50) lands on cell (1, 49).
  EXPECT_EQ(s.text(1, 49, 1), "@");
  EXPECT_EQ(s.attr(1, 49), 0x0E);
  // 80 characters from (1, 30) fill the row; the next land at column 1 of row 31.
  EXPECT_EQ(s.text(0, 29, 80), "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_EQ(s.text(0, 30, 3), "AB ");
  const char* const codes[] = {"3B00", "0061", "001B", "000D", "0003", "4400", "4800"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(s.text(0, 10 + i, 4), codes[i]) << "key " << i;
}

// The debugger's standard output is written like a teletype: 30 lines on
// the 25-row screen scroll the first six away and leave the cursor's row
// blank.
TEST(Console, StandardOutputScrolls) {
  TempDir dir;
  const RunResult r = vxltest::run({TESTHOST_PATH, "--machine=test", "--display=none", "--debugger=" CONSOLE_PROBE_PATH,
                                    "--keys=dump:t.txt x", dir.write("s.state", kState).string()},
                                   {.env = {{"CONSOLE_PROBE", "teletype"}}, .cwd = dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  const vxltest::Screen s = vxltest::load_dump(dir / "t.txt");
  ASSERT_EQ(s.rows(), 25u);
  for (int row = 0; row < 24; ++row) {
    const std::string line = "line " + std::to_string(row + 7);
    EXPECT_EQ(s.text(0, row, 80), line + std::string(80 - line.size(), ' ')) << "row " << row;
  }
  EXPECT_EQ(s.text(0, 24, 80), std::string(80, ' '));
}

}  // namespace
