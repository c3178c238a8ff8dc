// The words for a program killed by a signal: who the signal came from.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "kormalix/backends/native/end_words.h"

namespace {

siginfo_t info(int sig, int code, pid_t pid) {
  siginfo_t i{};
  i.si_signo = sig;
  i.si_code = code;
  i.si_pid = pid;
  return i;
}

TEST(KillWords, NameTheSignalAndWhereItCameFrom) {
  constexpr pid_t kSelf = 4242;
  const struct {
    const char* name;
    int sig;
    siginfo_t last;
    std::string want;
  } cases[] = {
      {"a fault", SIGSEGV, info(SIGSEGV, SEGV_MAPERR, 0), "killed by SIGSEGV"},
      {"kill of its own pid", SIGUSR1, info(SIGUSR1, SI_USER, kSelf), "killed by SIGUSR1 raised by the program itself"},
      {"abort(): tgkill of itself", SIGABRT, info(SIGABRT, SI_TKILL, kSelf), "killed by SIGABRT raised by the program itself"},
      {"another process", SIGTERM, info(SIGTERM, SI_USER, 77), "killed by SIGTERM sent by process 77"},
      {"sigqueue from another process", SIGUSR2, info(SIGUSR2, SI_QUEUE, 77), "killed by SIGUSR2 sent by process 77"},
      {"the kernel's (a full pipe)", SIGPIPE, info(SIGPIPE, SI_USER, 0), "killed by SIGPIPE"},
      {"a kill with no stop before it", SIGKILL, info(SIGUSR1, SI_USER, 77), "killed by SIGKILL"},
      {"a signal without a name", 40, info(40, SI_USER, kSelf), "killed by signal 40 raised by the program itself"},
  };
  for (const auto& c : cases) EXPECT_EQ(kmx::native::kill_words(c.sig, c.last, kSelf), c.want) << c.name;
}

}  // namespace
