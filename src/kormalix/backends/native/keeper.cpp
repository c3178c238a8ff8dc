// The thread that keeps the program's processor awake (see keeper.h).
#include "kormalix/backends/native/keeper.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

namespace kmx::native {

namespace {

// How long the processor is kept awake after a step: steps that come from
// a held key or a script come within microseconds of each other; a user's
// single key press does not need it.
constexpr auto kKeepFor = std::chrono::milliseconds(1);
// How often the thread looks where the program ran.
constexpr auto kLookEvery = std::chrono::microseconds(500);

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<int> stat_processor(std::string_view stat) {
  // The name in parentheses may hold anything, also blanks and ')': the
  // fields are counted from the last ')'. After it, field 3 is the first.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  constexpr int kField = 39;
  for (int field = 3;; ++field) {
    const size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    if (field == kField) {
      int cpu = -1;
      const std::string_view word = rest.substr(0, end);
      const auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), cpu);
      if (ec != std::errc() || p != word.data() + word.size() || cpu < 0) return std::nullopt;
      return cpu;
    }
    rest.remove_prefix(end);
  }
}

ProcessorKeeper::ProcessorKeeper(pid_t pid) {
  // Without its stat (it is gone already) the thread stays where it is.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  stat_.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The thread takes none of the host's signals: SIGCHLD and the others
  // stay the main thread's, for its signal descriptors.
  sigset_t all, old;
  sigfillset(&all);
  if (const int e = pthread_sigmask(SIG_SETMASK, &all, &old); e != 0) throw std::system_error(e, std::generic_category(), "pthread_sigmask");
  try {
    thread_ = std::thread([this] { keep(); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

std::unique_ptr<ProcessorKeeper> keep_processor_of(pid_t pid) {
  try {
    return std::make_unique<ProcessorKeeper>(pid);
  } catch (const std::system_error&) {
    return nullptr;  // no thread to be had: the steps go on without
  }
}

ProcessorKeeper::~ProcessorKeeper() {
  quit_.store(true);
  wakes_.fetch_add(1);
  wakes_.notify_one();
  thread_.join();
}

void ProcessorKeeper::stepping() {
  until_ns_.store(now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(kKeepFor).count());
  if (asleep_.exchange(false)) {
    wakes_.fetch_add(1);
    wakes_.notify_one();
  }
}

// Moves the thread to the processor that the program was last seen on.
void ProcessorKeeper::follow() {
  char buf[1024];
  if (!stat_) return;
  const ssize_t n = pread(stat_.get(), buf, sizeof buf - 1, 0);
  if (n <= 0) return;  // it is gone: nothing to follow
  const std::optional<int> cpu = stat_processor(std::string_view(buf, static_cast<size_t>(n)));
  if (!cpu || *cpu == cpu_ || *cpu >= CPU_SETSIZE) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(*cpu, &set);
  // Refused when the processor is not among the host's own: the thread
  // then stays where it is.
  if (sched_setaffinity(0, sizeof set, &set) == 0) cpu_ = *cpu;

}

void ProcessorKeeper::keep() {
  // Only time that nobody else wants. Refused, the thread would compete
  // with the program: it ends at once.
  sched_param none{};
  if (sched_setscheduler(0, SCHED_IDLE, &none) != 0) return;
  int64_t next_look = 0;
  while (!quit_.load()) {
    const uint32_t seen = wakes_.load();
    int64_t now = now_ns();
    if (now >= until_ns_.load()) {
      asleep_.store(true);
      if (now_ns() >= until_ns_.load() && !quit_.load()) wakes_.wait(seen);
      next_look = 0;
      continue;
    }
    if (now >= next_look) {
      follow();
      next_look = now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(kLookEvery).count();
    }
    for (int k = 0; k < 64; ++k) __builtin_ia32_pause();
  }
}

}  // namespace kmx::native
