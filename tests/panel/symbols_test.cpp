// The symbols of a real traced i386 program: its source lines with their
// files' paths, and backtraces through the vDSO and a signal frame.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kormalix/symbols/symbols.h"
#include "support.h"

namespace {

const std::string kPrograms = PROGRAMS_DIR;

// A program started under ptrace and held at its first stop for `sig`.
class Traced {
 public:
  Traced(const std::string& path, const char* arg, int sig) {
    pid_ = fork();
    if (pid_ == 0) {
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
      execl(path.c_str(), path.c_str(), arg, static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return;
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) return;
      const int got = WSTOPSIG(status);
      if (got == sig) break;
      // The exec's SIGTRAP is swallowed; other signals go on to the program.
      const long pass = got == SIGTRAP ? 0 : got;
      if (ptrace(PTRACE_CONT, pid_, nullptr, reinterpret_cast<void*>(pass)) != 0) return;
    }
    user_regs_struct r{};
    if (ptrace(PTRACE_GETREGS, pid_, nullptr, &r) != 0) return;
    regs_ = {static_cast<uint32_t>(r.rax), static_cast<uint32_t>(r.rbx), static_cast<uint32_t>(r.rcx), static_cast<uint32_t>(r.rdx),
             static_cast<uint32_t>(r.rsi), static_cast<uint32_t>(r.rdi), static_cast<uint32_t>(r.rsp), static_cast<uint32_t>(r.rbp),
             static_cast<uint32_t>(r.rip), static_cast<uint32_t>(r.eflags)};
    stopped_ = true;
  }
  ~Traced() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Traced(const Traced&) = delete;
  Traced& operator=(const Traced&) = delete;

  bool stopped() const { return stopped_; }
  pid_t pid() const { return pid_; }
  kmx::symbols::TargetState state() const {
    return {regs_, [pid = pid_](uint32_t a) -> std::optional<uint32_t> {
              errno = 0;
              const long v = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(uintptr_t{a}), nullptr);
              if (errno != 0) return std::nullopt;
              return static_cast<uint32_t>(v);
            }};
  }

 private:
  pid_t pid_ = -1;
  kmx::Registers regs_{};
  bool stopped_ = false;
};

std::string names(const std::vector<kmx::symbols::Frame>& frames) {
  std::string s;
  for (const auto& f : frames) s += f.where + (f.source ? " (" + f.source->file + ":" + std::to_string(f.source->line) + ")" : "") + "\n";
  return s;
}

size_t index_of(const std::vector<kmx::symbols::Frame>& frames, const std::string& prefix) {
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i].where.starts_with(prefix)) return i;
  return frames.size();
}

// Stopped in the vDSO's system call entry (raise in the handler): the
// frames go on through raise, the handler, the signal frame (plain, and
// RT with SA_SIGINFO) and main.
TEST(Symbols, BacktraceThroughTheVdsoAndASignalFrame) {
  const struct {
    const char* arg;
    const char* trampoline;
  } cases[] = {{"plain", "__kernel_sigreturn"}, {"rt", "__kernel_rt_sigreturn"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    Traced t(kPrograms + "/signal_frames", c.arg, SIGUSR2);
    ASSERT_TRUE(t.stopped());
    const auto table = kmx::symbols::Table::for_process(t.pid(), kPrograms + "/signal_frames");
    const std::vector<kmx::symbols::Frame> frames = table->backtrace(t.state(), 16);
    const std::string all = names(frames);
    const size_t handler = index_of(frames, "handler"), deliver = index_of(frames, "deliver"), main = index_of(frames, "main");
    ASSERT_LT(handler, frames.size()) << all;
    ASSERT_LT(deliver, frames.size()) << all;
    ASSERT_LT(main, frames.size()) << all;
    // handler, the trampoline it returns to (named, at its first byte), the
    // interrupted system call entry, raise, deliver, main.
    const size_t trampoline = index_of(frames, c.trampoline);
    ASSERT_LT(trampoline, frames.size()) << all;
    EXPECT_EQ(frames[trampoline].where, c.trampoline) << all;
    EXPECT_LT(handler, trampoline) << all;
    EXPECT_LT(trampoline, deliver) << all;
    EXPECT_EQ(frames[trampoline + 1].where.find("__kernel_vsyscall"), 0u) << all;
    EXPECT_EQ(main, deliver + 1) << all;
    EXPECT_LT(index_of(frames, "__libc_start_main"), frames.size()) << all;
    ASSERT_TRUE(frames[handler].source) << all;
    EXPECT_EQ(frames[handler].source->file, "signal_frames.c");
  }
}

// The file's path: the compilation's folder joined to the name it was
// given (the program is compiled from its own folder, by a relative name).
TEST(Symbols, SourceLinesCarryTheirFilesPath) {
  const auto table = kmx::symbols::Table::for_image(kPrograms + "/signal_frames");
  const std::optional<kmx::symbols::SourceLine> l = table->source(table->resolve("main"));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->file, "signal_frames.c");
  EXPECT_EQ(l->path, std::string(SOURCE_DIR) + "/signal_frames.c");
  EXPECT_TRUE(std::filesystem::exists(l->path));
}

}  // namespace
