// The host's command line with the real debugger in a real terminal: the
// counter program (a loop of ten calls of step(i), each adding i to the
// global counter) on each machine, commands typed after ':'.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support.h"
#include "tmux.h"

namespace {

namespace fs = std::filesystem;

const std::string kKormalix = KORMALIX_PATH;
const std::string kCounterSource = COUNTER_SOURCE;
const std::string kPcCrt0 = PC_CRT0;
const std::string kKernel = KERNEL_PATH;

// The counter program built for this machine and for the emulated PC,
// once for the tests.
const std::string& program(bool pc) {
  static vxltest::TempDir dir;
  static std::string built[2];
  std::string& path = built[pc ? 1 : 0];
  if (!path.empty()) return path;
  const std::string out = (dir / (pc ? "counter.elf" : "counter")).string();
  std::vector<std::string> cc = {"/usr/bin/gcc", "-m32", "-O0", "-g", "-fno-pie", "-no-pie", "-o", out};
  if (pc) {
    cc.insert(cc.end(), {"-DPC", "-march=i386", "-ffreestanding", "-nostdlib", "-static", "-fno-stack-protector",
                         "-Wl,-Ttext-segment=0x100000", "-Wl,--build-id=none", kPcCrt0});
  }
  cc.push_back(kCounterSource);
  const vxltest::RunResult r = vxltest::run(cc);
  if (r.status != 0) throw std::runtime_error("cannot build the counter program: " + r.err);
  path = out;
  return path;
}

bool have(const char* tool) { return fs::exists(std::string("/usr/bin/") + tool); }

struct Machine {
  const char* name;
  std::vector<std::string> args;  // before the target
  bool pc_program = false;        // the emulated PC's build of the counter
  const char* needs = nullptr;    // a program that must be installed
  bool kernel = false;            // the qemu machine: the example kernel, its timer's `ticks`
  std::string main = "main";      // the function that calls step
};

void PrintTo(const Machine& m, std::ostream* os) { *os << m.name; }

// A session of the host in an 80 x 50 terminal, at the debugger's first screen.
class Session {
 public:
  explicit Session(const Machine& m)
      : tmux_(dir_, dtest::host_pane_script(dir_, command(m)), 80, 50) {
    if (!dtest::Tmux::wait_for([&] { return dtest::screen_has(tmux_, ".VEXTREL"); })) throw std::runtime_error("no screen: " + dtest::screen(tmux_));
  }
  static std::string command(const Machine& m) {
    std::string c = dtest::sh_quote(kKormalix) + " --display=terminal";
    for (const std::string& a : m.args) c += " " + dtest::sh_quote(a);
    return c + " " + dtest::sh_quote(m.kernel ? kKernel : program(m.pc_program));
  }
  // Types a command after ':' and waits for its answer's first words;
  // false (the screen for the message) when they do not come.
  ::testing::AssertionResult run(const std::string& line, const std::string& answer) {
    tmux_.bytes(":" + line + "\r");
    if (dtest::Tmux::wait_for([&] { return dtest::screen_has(tmux_, answer); })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << line << ": no \"" << answer << "\" on\n" << dtest::screen(tmux_);
  }
  // Types a command and waits for a line of its answer (on the bottom
  // rows) that ends with `tail`.
  ::testing::AssertionResult answer_ends(const std::string& line, const std::string& tail) {
    tmux_.bytes(":" + line + "\r");
    const auto ends = [&] {
      const auto rows = tmux_.text();
      for (size_t y = rows.size() > 8 ? rows.size() - 8 : 0; y < rows.size(); ++y)
        if (rows[y].size() >= tail.size() && rows[y].compare(rows[y].size() - tail.size(), tail.size(), tail) == 0) return true;
      return false;
    };
    if (dtest::Tmux::wait_for(ends)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << line << ": no line ending \"" << tail << "\" on\n" << dtest::screen(tmux_);
  }
  // A command that answers nothing when it works (delete, disable).
  void type(const std::string& line) { tmux_.bytes(":" + line + "\r"); }
  // The answer's text when a machine cannot do what a command asks.
  bool refused() { return dtest::screen_has(tmux_, "this machine cannot") || dtest::screen_has(tmux_, "this machine has no"); }
  ::testing::AssertionResult keys_until(const std::vector<std::string>& keys, const std::string& text) {
    tmux_.keys(keys);
    if (dtest::Tmux::wait_for([&] { return dtest::screen_has(tmux_, text); })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no \"" << text << "\" on\n" << dtest::screen(tmux_);
  }
  dtest::Tmux& tmux() { return tmux_; }

 private:
  vxltest::TempDir dir_;
  dtest::Tmux tmux_;
};

// The global's address, as the program's symbols give it (the machines
// that read data symbols take the name itself).
std::string address_of(const std::string& elf, const char* name) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", vxltest::symbol(elf, name));
  return hex;
}
std::string counter(const Machine& m) { return address_of(program(m.pc_program), "counter"); }

const Machine kNative{"native", {"--machine=native"}};
const Machine kPc{"pc", {"--machine=pc"}, true, nullptr, false, "kmx_main"};

class Breakpoints : public testing::TestWithParam<Machine> {};

TEST_P(Breakpoints, PromptLeavesTheScreenAsItWas) {
  Session s(GetParam());
  auto& t = s.tmux();
  const auto text = t.text();
  const auto attrs = t.attributes();
  t.bytes(":");
  ASSERT_TRUE(dtest::Tmux::wait_for([&] { return dtest::screen_has(t, "(kmx)"); })) << dtest::screen(t);
  t.bytes("help");
  ASSERT_TRUE(dtest::Tmux::wait_for([&] { return dtest::screen_has(t, "(kmx) help"); })) << dtest::screen(t);
  t.keys({"Escape"});
  ASSERT_TRUE(dtest::Tmux::wait_for([&] { return t.text() == text; })) << dtest::screen(t);
  EXPECT_EQ(t.attributes(), attrs);
}

TEST_P(Breakpoints, SetHitConditionDisableDelete) {
  Session s(GetParam());
  ASSERT_TRUE(s.run("break step", "Breakpoint 1 at"));
  // The loop's fourth call: i on the stack at the function's entry.
  ASSERT_TRUE(s.run("condition 1 [esp+4] == 4", "Breakpoint 1 stops only if [esp+4] == 4."));
  ASSERT_TRUE(s.keys_until({"F9"}, "[03] breakpoint trap"));
  s.tmux().keys({"Enter"});  // the debugger's stop message
  ASSERT_TRUE(s.answer_ends("x/dw " + counter(GetParam()), ": 6"));  // 1 + 2 + 3: the three calls before stopped nowhere
  ASSERT_TRUE(s.run("info breakpoints", "already hit 1 time"));
  s.type("disable 1");
  ASSERT_TRUE(s.keys_until({"F9"}, "program terminated normally"));
  s.type("delete 1");
  ASSERT_TRUE(s.run("info breakpoints", "No breakpoints or watchpoints."));
}

TEST_P(Breakpoints, FinishUntilSetJumpRun) {
  Session s(GetParam());
  ASSERT_TRUE(s.run("break step", "Breakpoint 1 at"));
  ASSERT_TRUE(s.keys_until({"F9"}, "[03] breakpoint trap"));
  s.tmux().keys({"Enter"});
  ASSERT_TRUE(s.run("finish", "Run till exit"));
  const std::string main = GetParam().main;
  ASSERT_TRUE(s.run("x/i $eip", ": add esp, 0x"));  // back in the caller, after the call
  s.type("delete");
  s.tmux().bytes(":until step\r");
  ASSERT_TRUE(s.answer_ends("x/dw $esp+4", ": 2"));  // the second call, reached without a stop message
  ASSERT_TRUE(s.run("set $eip = " + main, "(kmx) set $eip"));
  if (s.refused()) GTEST_SKIP() << GetParam().name << " cannot change its registers yet";
  ASSERT_TRUE(s.run("set $eax = $eip == " + main, "$eax = 00000001"));
  ASSERT_TRUE(s.run("break step", "Breakpoint 2 at"));
  ASSERT_TRUE(s.run("jump " + main, "Continuing at"));
  // main again from its start: its first call stops at the breakpoint
  ASSERT_TRUE(s.keys_until({}, "[03] breakpoint trap"));
  s.tmux().keys({"Enter"});
  ASSERT_TRUE(s.answer_ends("x/dw $esp+4", ": 1"));
  s.type("delete");
  ASSERT_TRUE(s.run("run", "(kmx) run"));
  if (s.refused()) GTEST_SKIP() << GetParam().name << " cannot start its target again yet";
  ASSERT_TRUE(s.answer_ends("x/dw " + counter(GetParam()), ": 0"));
  ASSERT_TRUE(s.run("info breakpoints", "No breakpoints or watchpoints."));  // deleted before the run
}

INSTANTIATE_TEST_SUITE_P(Commands, Breakpoints, testing::Values(kNative, kPc), [](const auto& p) { return std::string(p.param.name); });

// A watchpoint on the global: the stop after the store, the old and new
// value shown by the host, on every machine.
class Watchpoints : public testing::TestWithParam<Machine> {};

TEST_P(Watchpoints, AStoreToTheGlobalStopsWithItsValues) {
  const Machine& m = GetParam();
  if (m.needs != nullptr && !have(m.needs)) GTEST_SKIP() << m.needs << " is not installed";
  Session s(m);
  const std::string global = m.kernel ? address_of(kKernel, "ticks") : counter(m);
  ASSERT_TRUE(s.run("watch " + global, "(kmx) watch " + global));
  if (s.refused()) GTEST_SKIP() << m.name << ": " << dtest::screen(s.tmux());
  ASSERT_TRUE(s.run("info breakpoints", "hw watchpoint"));
  ASSERT_TRUE(s.keys_until({"F9"}, "[01] debugger fault/trap"));
  if (m.kernel)
    ASSERT_TRUE(dtest::screen_has(s.tmux(), "watchpoint 1: [")) << dtest::screen(s.tmux());
  else
    ASSERT_TRUE(dtest::screen_has(s.tmux(), "] 0 -> 1")) << dtest::screen(s.tmux());
}

INSTANTIATE_TEST_SUITE_P(Commands, Watchpoints,
                         testing::Values(kNative, kPc, Machine{"remote_gdbserver", {"--machine=remote", "--stub=gdbserver"}, false, "gdbserver"},
                                         Machine{"remote_qemu_user", {"--machine=remote", "--stub=qemu-user"}, false, "qemu-i386"},
                                         Machine{"qemu", {"--machine=qemu"}, false, "qemu-system-i386", true}),
                         [](const auto& p) { return std::string(p.param.name); });


// The same commands from --ex (run in order at the first screen) and from
// a key script's :COMMAND words (a backslash keeps a blank in the word):
// the breakpoint each sets stops the run at step (the debugger's stop
// message put away, its code pane from there).
struct ScriptCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class Scripted : public testing::TestWithParam<ScriptCase> {};

TEST_P(Scripted, CommandsFromTheCommandLineAndTheKeyScript) {
  vxltest::TempDir dir;
  const auto dump = dir / "d.txt";
  std::vector<std::string> argv = {kKormalix, "--display=none"};
  for (std::string a : GetParam().args) {
    if (const size_t at = a.find("DUMP"); at != std::string::npos) a.replace(at, 4, "dump:" + dump.string());
    argv.push_back(a);
  }
  argv.push_back(program(false));
  const vxltest::RunResult r = vxltest::run(argv);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  const vxltest::Screen screen = vxltest::load_dump(dump);
  char step[16];
  std::snprintf(step, sizeof step, "%08X", vxltest::symbol(program(false), "step"));
  EXPECT_NE(screen.row(1).find(step), std::string::npos) << "the code pane from step: " << screen.row(1);
}

INSTANTIATE_TEST_SUITE_P(Commands, Scripted,
                         testing::Values(ScriptCase{"ex", {"--ex=break step", "--ex", "continue", "--keys=Enter DUMP"}},
                                         ScriptCase{"ex_order", {"--ex=break main", "--ex=delete 1", "--ex=break step", "--keys=F9 Enter DUMP"}},
                                         ScriptCase{"key_script_word", {"--keys=:break\\ step F9 Enter DUMP"}},
                                         ScriptCase{"prompt_typed_in_the_script", {"--keys=: b Space s t e p Enter F9 Enter DUMP"}}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace

// A global by its name in an expression and in a watchpoint: a symbol of
// data is as good as one of code there (a breakpoint's place must be code);
// print keeps its values as $N.
TEST(CommandsOnSymbols, AGlobalByItsNameInExpressionsAndWatchpoints) {
  Session s(kNative);
  ASSERT_TRUE(s.answer_ends("x/dw counter", "<counter>: 0"));
  ASSERT_TRUE(s.answer_ends("print [counter] - 5", "$1 = -5"));
  ASSERT_TRUE(s.answer_ends("p/x $1 * 2", "$2 = FFFFFFF6"));
  ASSERT_TRUE(s.answer_ends("p/a step", "<step>"));
  ASSERT_TRUE(s.run("watch counter", "Watchpoint 1: ["));
  ASSERT_TRUE(s.keys_until({"F9"}, "[01] debugger fault/trap"));
  ASSERT_TRUE(dtest::screen_has(s.tmux(), "] 0 -> 1")) << dtest::screen(s.tmux());
}

// Tab completes a symbol of the program on each machine that has them,
// and a word that the target has no memory for is said to be unreadable.
class OnSymbols : public testing::TestWithParam<Machine> {};

TEST_P(OnSymbols, TabCompletesASymbolAndUnreadableMemoryIsSaid) {
  Session s(GetParam());
  s.tmux().bytes(":break ste");
  s.tmux().keys({"Tab"});
  ASSERT_TRUE(dtest::Tmux::wait_for([&] { return dtest::screen_has(s.tmux(), "(kmx) break step"); })) << dtest::screen(s.tmux());
  s.tmux().keys({"Enter"});
  ASSERT_TRUE(dtest::Tmux::wait_for([&] { return dtest::screen_has(s.tmux(), "Breakpoint 1 at"); })) << dtest::screen(s.tmux());
  if (!GetParam().pc_program) {
    ASSERT_TRUE(s.answer_ends("x/xw 0x10", "<error: cannot read memory at 00000010>"));
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, OnSymbols, testing::Values(kNative, kPc), [](const auto& p) { return std::string(p.param.name); });

// The keys of going backwards on a machine that cannot: the host says so,
// and the debugger's screen stays as it was (the key goes no further).
TEST(Backwards, AMachineThatCannotGoBackSaysSoAndLeavesTheScreen) {
  vxltest::TempDir dir;
  const std::string a = (dir / "a").string(), b = (dir / "b").string(), p = (dir / "p").string();
  const vxltest::RunResult r =
      vxltest::run({kKormalix, "--display=none", "--keys=dump:" + a + " Shift+F7 Shift+F8 Shift+F9 dump:" + b + " panel:" + p + " q",
                    program(false)});
  ASSERT_EQ(r.status, 0) << r.err;
  const vxltest::Screen before = vxltest::load_dump(a), after = vxltest::load_dump(b);
  ASSERT_EQ(before.rows(), after.rows());
  for (size_t y = 0; y < before.rows(); ++y) EXPECT_EQ(before.row(static_cast<int>(y)), after.row(static_cast<int>(y))) << "row " << y;
  std::ifstream in(p);
  const std::string panel((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(panel.find("this machine cannot go backwards"), std::string::npos) << panel;
}

// On the emulated PC: Shift+F7 at the first screen is the start of the
// history (the panel says so), after two traces it shows the first
// trace's screen again, and Shift+F9 runs back to the breakpoint's hit;
// reverse-finish from inside the function is back at its call.
TEST(Backwards, TheEmulatedPcStepsAndRunsBack) {
  vxltest::TempDir dir;
  const auto d = [&](const char* n) { return (dir / n).string(); };
  const std::string script = "Shift+F7 panel:" + d("panel") + " F7 dump:" + d("one") + " F7 dump:" + d("two") + " Shift+F7 dump:" + d("back") + " F9 Enter dump:" + d("hit") +
                             " F7 F7 Shift+F9 Enter dump:" + d("hit_again") + " F7 :reverse-stepi dump:" + d("rsi") + " Shift+F7 dump:" + d("call") +
                             " F7 F7 F7 :reverse-finish dump:" + d("out") + " panel:" + d("out_panel") + " q";
  const vxltest::RunResult r =
      vxltest::run({kKormalix, "--display=none", "--machine=pc", "--break=step", "--keys=" + script, program(true)});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = [](const std::string& path) {
    const vxltest::Screen s = vxltest::load_dump(path);
    std::vector<std::string> out;
    for (size_t y = 0; y < s.rows(); ++y) out.push_back(s.row(static_cast<int>(y)));
    return out;
  };
  EXPECT_EQ(rows(d("back")), rows(d("one")));
  EXPECT_NE(rows(d("two")), rows(d("one")));
  EXPECT_EQ(rows(d("hit_again")), rows(d("hit")));
  EXPECT_EQ(rows(d("rsi")), rows(d("hit")));  // the command as the key
  EXPECT_EQ(rows(d("out")), rows(d("call")));
  EXPECT_NE(rows(d("call")), rows(d("hit")));
  EXPECT_NE(vxltest::read_file(d("out_panel")).find("Run back to call of step."), std::string::npos) << vxltest::read_file(d("out_panel"));
  std::ifstream in(d("panel"));
  const std::string panel((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(panel.find("the start of the history"), std::string::npos) << panel;
}
