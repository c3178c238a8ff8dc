// Core files of real crashes (crashes.c), made by the kernel where this
// machine's core_pattern names a plain file and by the core writer under
// ptrace: read by the core machine in this process, shown by the real
// host and debugger, and checked against gdb.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kormalix/backend.h"
#include "kormalix/backends/core/core_backend.h"
#include "kormalix/backends/core/core_writer.h"
#include "machine/block.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

const std::string kKormalix = KORMALIX_PATH;
const std::string kCrashes = CRASHES_PATH;

// The line of crashes.c marked "line:TAG".
int line_of(const std::string& tag) {
  std::ifstream in(CRASHES_SOURCE);
  std::string l;
  for (int n = 1; std::getline(in, l); ++n)
    if (l.find("line:" + tag + " ") != std::string::npos) return n;
  throw std::runtime_error("no line:" + tag + " in crashes.c");
}

// The kernel writes a core into the crash's working folder only where
// core_pattern is a plain name there (no pipe to a program, no folder).
// The hard limit must let the crash raise its own to unlimited.
bool kernel_writes_cores_here() {
  rlimit core{};
  if (getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_max != RLIM_INFINITY) return false;
  std::ifstream in("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(in, pattern);
  return !pattern.empty() && pattern.find_first_of("|/") == std::string::npos;
}

fs::path kernel_core(const std::string& mode, const fs::path& dir, const std::string& program) {
  vxltest::RunOptions o;
  o.cwd = dir;
  const vxltest::RunResult r = vxltest::run({"/bin/sh", "-c", "ulimit -c unlimited && exec \"$0\" \"$1\"", program, mode}, o);
  if (r.status <= 128) throw std::runtime_error(mode + ": no crash (status " + std::to_string(r.status) + ")");
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("core")) return e.path();
  throw std::runtime_error(mode + ": the kernel wrote no core (a size limit?)");
}

// The crash under ptrace (seized, its threads too), held at its signal:
// every thread is stopped and the core written, then the process killed.
fs::path written_core(const std::string& mode, const fs::path& dir, const std::string& program = kCrashes) {
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    char c;
    close(go[1]);
    if (read(go[0], &c, 1) != 1 || chdir(dir.c_str()) != 0) _exit(126);
    execl(program.c_str(), program.c_str(), mode.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(go[0]);
  const auto end = [pid] {
    kill(pid, SIGKILL);
    int st;
    while (waitpid(-1, &st, __WALL) > 0) {}
  };
  if (ptrace(PTRACE_SEIZE, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL)) != 0 ||
      write(go[1], "g", 1) != 1) {
    close(go[1]);
    end();
    throw std::runtime_error("cannot trace the crash");
  }
  close(go[1]);
  std::set<pid_t> threads;
  pid_t crashed = 0;
  int sig = 0;
  while (crashed == 0) {
    int st = 0;
    const pid_t t = waitpid(-1, &st, __WALL);
    if (t < 0 || (t == pid && !WIFSTOPPED(st))) {
      end();
      throw std::runtime_error(mode + ": the program ended without its crash");
    }
    if (!WIFSTOPPED(st)) continue;
    threads.insert(t);
    const int s = WSTOPSIG(st);
    if (st >> 16 == 0 && (s == SIGSEGV || s == SIGABRT)) {
      crashed = t;
      sig = s;
    } else {
      ptrace(PTRACE_CONT, t, nullptr,
             reinterpret_cast<void*>(static_cast<uintptr_t>(st >> 16 != 0 || s == SIGSTOP || s == SIGTRAP ? 0 : s)));
    }
  }
  for (const pid_t t : threads) {
    int st;
    if (t != crashed && ptrace(PTRACE_INTERRUPT, t, nullptr, nullptr) == 0) waitpid(t, &st, __WALL);
  }
  const fs::path core = dir / "core.written";
  std::string why;
  try {
    why = kmx::core::write_core(core.string(), kmx::core::process_state(pid, sig, crashed));
  } catch (const std::exception& e) {
    why = e.what();
  }
  end();
  if (!why.empty()) throw std::runtime_error(mode + ": " + why);
  return core;
}

// Who made the core.
enum class Maker { Kernel, Writer };
const char* name_of(Maker m) { return m == Maker::Kernel ? "the kernel's core" : "the writer's core"; }
std::vector<Maker> makers() {
  if (kernel_writes_cores_here()) return {Maker::Kernel, Maker::Writer};
  return {Maker::Writer};
}
fs::path make_core(Maker m, const std::string& mode, const fs::path& dir, const std::string& program = kCrashes) {
  return m == Maker::Kernel ? kernel_core(mode, dir, program) : written_core(mode, dir, program);
}

std::unique_ptr<kmx::Backend> open_core(const fs::path& core, const std::string& program = "") {
  kmx::BackendOptions o;
  o.target = core.string();
  if (!program.empty()) o.args = {program};
  return kmx::core_backend_entry().make(o);
}

std::string to_hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// "leaf+0x13" -> "leaf"
std::string function_of(const std::string& where) { return where.substr(0, where.find('+')); }

class NoUser final : public kmx::RunControl {
 public:
  bool poll(int, int) override { return false; }
  std::vector<kmx::Key> take_keys() override { return {}; }
};

TEST(CoreMachine, TheFirstStateIsTheCrashedThreadsAndNoMoveChangesIt) {
  const struct {
    const char* mode;
    std::vector<std::string> calls;  // the program's own frames from the innermost, with their lines
    std::vector<std::vector<int>> lines;  // each frame's line, one of these
    std::string words;  // what stop_facts() begins with
  } cases[] = {
      {"null", {"leaf", "middle", "main"}, {{line_of("null")}, {line_of("middle")}}, "SIGSEGV at 00000000 (read)"},
      {"abort", {"leaf", "middle", "main"}, {{line_of("abort")}, {line_of("middle")}}, "SIGABRT raised by the program itself"},
      // The end of the stack is met by the new frame's first touch, in its
      // prologue, or, where the stack's start leaves the limit within the
      // caller's last 16 bytes (about 1 start in 250), by the call's pushes.
      {"overflow", {"deep", "deep", "deep"}, {{line_of("deep_entry"), line_of("deep")}, {line_of("deep")}}, "SIGSEGV at "},
      {"thread", {"worker"}, {{line_of("worker")}}, "SIGSEGV at 00000000 (write)"},
  };
  for (const Maker m : makers())
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name_of(m)) + " of " + c.mode);
      vxltest::TempDir dir;
      const auto b = open_core(make_core(m, c.mode, dir.path()));
      const kmx::Registers first = b->registers();
      std::vector<kmx::CallFrame> frames = b->backtrace(64);
      // abort()'s own frames in the C library come before the program's.
      while (!frames.empty() && function_of(frames.front().where) != c.calls.front()) frames.erase(frames.begin());
      ASSERT_GE(frames.size(), c.calls.size());
      for (size_t i = 0; i < c.calls.size(); ++i) EXPECT_EQ(function_of(frames[i].where), c.calls[i]) << "frame " << i;
      for (size_t i = 0; i < c.lines.size(); ++i) {
        ASSERT_TRUE(frames[i].source) << "frame " << i;
        EXPECT_EQ(frames[i].source->file, "crashes.c");
        EXPECT_NE(std::find(c.lines[i].begin(), c.lines[i].end(), frames[i].source->line), c.lines[i].end())
            << "frame " << i << " at line " << frames[i].source->line;
      }
      if (std::string(c.mode) != "abort") {
        EXPECT_EQ(frames.front().pc, first.eip) << "the first screen is at the fault";
        EXPECT_EQ(b->source_place(first.eip)->line, frames.front().source->line);
      }
      EXPECT_EQ(b->stop_facts().words.rfind(c.words, 0), 0u) << b->stop_facts().words;
      if (std::string(c.mode) == "overflow") {
        EXPECT_NE(b->stop_facts().words.find("(write)"), std::string::npos) << "the stack's guard gap is written";
      }

      NoUser user;
      EXPECT_EQ(b->trace(user), kmx::kStopOrdinary);
      EXPECT_EQ(b->run_to(first.eip + 2, user), kmx::kStopOrdinary);
      EXPECT_EQ(b->run(user), kmx::kStopOrdinary);
      EXPECT_EQ(b->registers().eip, first.eip);
      EXPECT_EQ(b->registers().esp, first.esp);
      EXPECT_EQ(b->stop_facts().words, "a core file cannot run");
    }
}

// The registers of every kind, as the fpu crash left them.
TEST(CoreMachine, MachineRegistersComeFromTheThreadsNotes) {
  for (const Maker m : makers()) {
    SCOPED_TRACE(name_of(m));
    vxltest::TempDir dir;
    const auto b = open_core(make_core(m, "fpu", dir.path()));
    std::map<std::string, std::vector<uint8_t>> regs;
    for (const kmx::MachineRegister& r : b->machine_registers()) regs[r.name] = r.value;
    const std::vector<uint8_t> one_and_half = {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x3F};
    EXPECT_EQ(regs["st0"], one_and_half);
    EXPECT_EQ(regs["xmm0"],
              (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0xCC, 0xBB, 0xAA, 0x99, 0x00, 0xFF, 0xEE, 0xDD}));
    EXPECT_EQ(regs["mxcsr"], (std::vector<uint8_t>{0x80, 0x7F, 0, 0}));
    EXPECT_EQ(regs["cs"], (std::vector<uint8_t>{0x23, 0}));
    EXPECT_EQ(regs["fstat"].at(1) >> 3 & 7, 7) << "TOP is 7 after one load";
    ASSERT_EQ(regs["gs_base"].size(), 4u) << "the C library's thread pointer is in GS";
    EXPECT_NE(regs["gs_base"], (std::vector<uint8_t>{0, 0, 0, 0}));
  }
}

// The frames of crashes.c that gdb's backtrace of a core names, each as
// function and line: "#1  0x5655620d in middle (x=2, mode=0) at
// crashes.c:22", "#0  leaf (...) at crashes.c:17".
using Frames = std::vector<std::pair<std::string, int>>;
struct GdbFrames {
  Frames frames;
  std::string out;
  bool skipped = false;  // no gdb here
};
GdbFrames gdb_frames(const fs::path& core) {
  GdbFrames g;
  const vxltest::RunResult r = vxltest::run({"/usr/bin/gdb", "-nx", "-batch", "-ex", "bt", kCrashes, core.string()});
  g.out = r.out;
  if (r.status == 127 || !fs::exists("/usr/bin/gdb")) {
    g.skipped = true;
    return g;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("not in executable format"), std::string::npos) << r.err;
  // gdb tells frame #0 on opening the core, then the whole backtrace.
  const size_t bt = r.out.rfind("\n#0 ");
  std::istringstream in(bt == std::string::npos ? std::string() : r.out.substr(bt + 1));
  for (std::string l; std::getline(in, l);) {
    const size_t at = l.rfind("crashes.c:"), open = l.find(" (");
    if (!l.starts_with("#") || at == std::string::npos || open == std::string::npos) continue;
    const size_t in_at = l.find(" in ");
    const size_t name_at = in_at != std::string::npos && in_at < open ? in_at + 4 : l.find_first_not_of(' ', l.find(' '));
    g.frames.emplace_back(l.substr(name_at, open - name_at), std::stoi(l.substr(at + 10)));
  }
  return g;
}
// The same frames as the core machine finds them.
Frames our_frames(const fs::path& core) {
  Frames ours;
  for (const kmx::CallFrame& f : open_core(core)->backtrace(64))
    if (f.source) ours.emplace_back(function_of(f.where), f.source->line);
  return ours;
}

// gdb reads the writer's cores and finds the same frames and registers.
TEST(CoreMachine, GdbAgreesWithTheBacktraceAndRegistersOfAWrittenCore) {
  vxltest::TempDir dir;
  const fs::path core = written_core("null", dir.path());
  const GdbFrames theirs = gdb_frames(core);
  if (theirs.skipped) VXL_SKIP_UNLESS_CI("gdb is not installed");
  EXPECT_NE(theirs.out.find("Program terminated with signal SIGSEGV"), std::string::npos) << theirs.out;
  ASSERT_GE(theirs.frames.size(), 3u) << theirs.out;
  EXPECT_EQ(our_frames(core), theirs.frames) << theirs.out;

  // And the same registers, of every kind.
  fs::create_directory(dir / "fpu");
  const fs::path fpu = written_core("fpu", dir / "fpu");
  const vxltest::RunResult r = vxltest::run({"/usr/bin/gdb", "-nx", "-batch", "-ex", "p/x $eip", "-ex", "p/x $esp", "-ex", "p $st0", "-ex",
                                             "p/x $xmm0.v4_int32", "-ex", "p/x $mxcsr", kCrashes, fpu.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const kmx::Registers regs = open_core(fpu)->registers();
  for (const std::string& want : {"$1 = " + to_hex(regs.eip), "$2 = " + to_hex(regs.esp), std::string("$3 = 1.5"),
                                  std::string("$4 = {0x11223344, 0x55667788, 0x99aabbcc, 0xddeeff00}"), std::string("$5 = 0x7f80")})
    EXPECT_NE(r.out.find(want + "\n"), std::string::npos) << want << " in\n" << r.out;
}

// The whole host and debugger on a core.
struct Session {
  vxltest::RunResult run;
  std::vector<vxltest::Screen> dumps;
};
Session session(const std::vector<std::string>& args, const std::vector<std::string>& keys, const fs::path& dir) {
  std::string script;
  for (size_t i = 0; i < keys.size(); ++i) script += keys[i] + " dump:" + (dir / ("d" + std::to_string(i))).string() + " ";
  std::vector<std::string> argv = {kKormalix, "--display=none", "--keys=" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  Session s;
  s.run = vxltest::run(argv);
  for (size_t i = 0; i < keys.size() && fs::exists(dir / ("d" + std::to_string(i))); ++i)
    s.dumps.push_back(vxltest::load_dump(dir / ("d" + std::to_string(i))));
  return s;
}

std::vector<std::string> rows_of(const vxltest::Screen& s) {
  std::vector<std::string> rows;
  for (size_t y = 0; y < s.rows(); ++y) rows.push_back(s.row(static_cast<int>(y)));
  return rows;
}

// gcore on the live program stopped at its crash: gdb finds the frames the
// core machine finds, and --core opens it at the live EIP. Without a file
// the core is core.PID in the current folder; at a breakpoint of a second
// thread the core is of that thread, and has both.
TEST(CoreHost, GcoreWritesTheLiveProgramsCore) {
  vxltest::TempDir dir;
  const fs::path core = dir / "live.core";
  const Session live = session({"--panel=right", kCrashes, "null"}, {"F9", "Enter :gcore\\ " + core.string() + " panel:" + (dir / "p").string()},
                               dir.path());
  ASSERT_EQ(live.run.status, 0) << live.run.err;
  ASSERT_EQ(live.dumps.size(), 2u) << live.run.err;
  EXPECT_NE(vxltest::read_or_empty(dir / "p").find("Saved corefile " + core.string()), std::string::npos) << vxltest::read_or_empty(dir / "p");
  ASSERT_TRUE(fs::exists(core));
  const uint32_t eip = open_core(core)->registers().eip;
  EXPECT_NE(vxltest::read_or_empty(dir / "p").find("eip " + vxltest::hex(eip)), std::string::npos) << "the core is at the live stop";
  const Session opened = session({"--core=" + core.string(), kCrashes}, {""}, dir.path());
  ASSERT_EQ(opened.run.status, 0) << opened.run.err;
  ASSERT_EQ(opened.dumps.size(), 1u);
  EXPECT_EQ(opened.dumps[0].text(2, 1, 9), vxltest::hex(eip) + ":");
  const GdbFrames theirs = gdb_frames(core);
  if (!theirs.skipped) {
    ASSERT_GE(theirs.frames.size(), 3u) << theirs.out;
    EXPECT_EQ(our_frames(core), theirs.frames) << theirs.out;
  }

  // The default name, in the folder the host runs in.
  fs::create_directory(dir / "here");
  vxltest::RunOptions o;
  o.cwd = dir / "here";
  const vxltest::RunResult r = vxltest::run(
      {kKormalix, "--display=none", "--panel=right", "--break=worker", "--keys=F9 Enter :gcore panel:" + (dir / "p2").string(), kCrashes,
       "thread"},
      o);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<fs::path> cores;
  for (const auto& e : fs::directory_iterator(dir / "here")) cores.push_back(e.path());
  ASSERT_EQ(cores.size(), 1u);
  const std::string name = cores.front().filename().string();
  EXPECT_TRUE(name.starts_with("core.") && name.size() > 5 && name.find_first_not_of("0123456789", 5) == std::string::npos) << name;
  EXPECT_NE(vxltest::read_or_empty(dir / "p2").find("Saved corefile " + name), std::string::npos) << vxltest::read_or_empty(dir / "p2");
  const auto b = open_core(cores.front(), kCrashes);
  EXPECT_EQ(function_of(b->describe(b->registers().eip)), "worker");
  const vxltest::RunResult threads = vxltest::run({"/usr/bin/gdb", "-nx", "-batch", "-ex", "info threads", kCrashes, cores.front().string()});
  if (!theirs.skipped) {
    EXPECT_NE(threads.out.find("\n  2    Thread "), std::string::npos) << threads.out;
  }
}

TEST(CoreHost, TheDebuggerShowsTheCrashAndRefusesToMove) {
  for (const Maker m : makers()) {
    SCOPED_TRACE(name_of(m));
    vxltest::TempDir dir;
    const fs::path core = make_core(m, "null", dir.path());
    const uint32_t eip = open_core(core)->registers().eip;
    // The first screen (""), each move, then view 2: no move reaches the
    // debugger, the host says why instead.
    const std::vector<std::string> keys = {"", "F7", "F8", "F6", "F9", "3"};
    const Session s = session({"--core=" + core.string()}, keys, dir.path());
    ASSERT_EQ(s.run.status, 0) << s.run.err;
    ASSERT_EQ(s.dumps.size(), keys.size()) << s.run.err;
    EXPECT_EQ(s.dumps[0].text(2, 1, 9), vxltest::hex(eip) + ":") << "the code pane starts at the fault";
    const std::vector<std::string> first = rows_of(s.dumps[0]);
    for (size_t i = 1; i + 1 < keys.size(); ++i) {
      const std::vector<std::string> now = rows_of(s.dumps[i]);
      const auto rows = static_cast<ptrdiff_t>(first.size());
      ASSERT_EQ(now.size(), first.size());
      EXPECT_EQ(std::vector(now.begin(), now.begin() + rows), std::vector(first.begin(), first.begin() + rows))
          << keys[i] << " changed the screen";
    }
    {
      // What the host said instead of the move, as the panel's answers keep it.
      const fs::path panel = dir.path() / "panel.txt";
      const vxltest::RunResult r = vxltest::run({kKormalix, "--display=none", "--keys=F9 panel:" + panel.string() + " q", "--core=" + core.string()});
      ASSERT_EQ(r.status, 0) << r.err;
      std::ifstream in(panel);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_NE(text.find("a core file cannot run"), std::string::npos) << text;
    }
    std::string view;
    for (const std::string& r : rows_of(s.dumps.back())) view += r + "\n";
    EXPECT_NE(view.find(" EIP " + vxltest::hex(eip) + "  leaf+0x"), std::string::npos) << view;
    EXPECT_NE(view.find("at crashes.c:" + std::to_string(line_of("null"))), std::string::npos) << view;
    EXPECT_NE(view.find("Page fault at 00000000"), std::string::npos) << view;
    // The mapping that holds EIP is the program's text; ESP's is the stack.
    bool eip_in_program = false, esp_in_stack = false;
    for (const std::string& r : rows_of(s.dumps.back())) {
      eip_in_program =
          eip_in_program || (r.starts_with(" EIP ") && r.find("r-xp") != std::string::npos && r.find("core/crashes") != std::string::npos);
      esp_in_stack =
          esp_in_stack || (r.starts_with(" ESP ") && r.find("rw-p") != std::string::npos && r.find("[stack]") != std::string::npos);
    }
    EXPECT_TRUE(eip_in_program && esp_in_stack) << view;
    // The kernel's core is of a program that died; the writer's, of one held stopped.
    const bool killed = s.run.err.find("kormalix: target killed by SIGSEGV at 00000000 (read) (core dumped)") != std::string::npos;
    EXPECT_EQ(killed, m == Maker::Kernel) << s.run.err;
  }
}

TEST(CoreHost, CoresThatCannotBeShownAreRefusedWithTheReason) {
  vxltest::TempDir dir;
  const fs::path core = make_core(makers().front(), "null", dir.path());
  const std::string bytes = vxltest::read_file(core);
  const auto half = dir.write("half", bytes.substr(0, bytes.size() / 2));
  std::string elf64(64, '\0');
  elf64.replace(0, 4, "\177ELF");
  elf64[4] = 2;  // ELFCLASS64
  elf64[5] = 1;
  elf64[16] = 4;   // ET_CORE
  elf64[18] = 62;  // EM_X86_64
  auto core64 = dir.write("core64", elf64);
  if (kernel_writes_cores_here()) {
    // A real one: the shell's own, of this 64-bit machine.
    vxltest::TempDir sh;
    vxltest::RunOptions o;
    o.cwd = sh.path();
    vxltest::run({"/bin/sh", "-c", "ulimit -c unlimited && exec /bin/sh -c 'kill -SEGV $$'"}, o);
    for (const auto& e : fs::directory_iterator(sh.path())) fs::copy_file(e.path(), core64, fs::copy_options::overwrite_existing);
  }
  // A core whose program has gone since.
  vxltest::TempDir moved;
  fs::copy_file(kCrashes, moved / "crashes");
  const fs::path program_gone = dir / "gone.core";
  fs::copy_file(make_core(makers().front(), "null", moved.path(), (moved / "crashes").string()), program_gone);
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"no such file", {"--core=" + (dir / "none").string()}, "cannot open the core file"},
      {"a FIFO, never waited on", {"--core=" + fifo.string()}, "not a regular file"},
      {"a directory", {"--core=" + dir.path().string()}, "a directory"},
      {"empty", {"--core=" + dir.write("empty", "").string()}, "it is empty"},
      {"a program", {"--core=" + kCrashes}, "not a core file (an ELF shared object or PIE"},
      {"a truncated core", {"--core=" + half.string()}, "is truncated"},
      {"a 64-bit core", {"--core=" + core64.string()}, "a core of a 64-bit program"},
      {"another machine", {"--machine=pc", "--core=" + core.string()}, "--core reads the core of an i386 Linux program"},
      {"arguments for the program", {"--core=" + core.string(), kCrashes, "null"}, "--core takes the program only"},
      {"a run to a start", {"--start=main", "--core=" + core.string()}, "--start: a core file cannot run"},
      {"the core machine without a core", {"--machine=core", kCrashes}, "give it with --core=CORE"},
      {"a program that is not i386", {"--core=" + core.string(), "/bin/sh"}, "/bin/sh"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {kKormalix, "--display=none", "--keys="};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const vxltest::RunResult r = vxltest::run(argv);
    EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << c.name << ": " << r.err;
  }
  // With its program gone, the core needs it named; then it opens.
  fs::remove(moved / "crashes");
  const vxltest::RunResult gone = vxltest::run({kKormalix, "--display=none", "--keys=", "--core=" + program_gone.string()});
  EXPECT_EQ(gone.status, 2);
  EXPECT_NE(gone.err.find("give it after the core"), std::string::npos) << gone.err;
  const auto b = open_core(program_gone, kCrashes);
  EXPECT_EQ(function_of(b->describe(b->registers().eip)), "leaf");
}

}  // namespace
