// The words for a program killed by a signal (who the signal came from)
// and for a stop at one.
#include <signal.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "kormalix/backends/native/end_words.h"

namespace {

using kmx::native::Access;

// A process's signal (si_code 0 or below) names its sender, a fault its address.
siginfo_t info(int sig, int code, pid_t pid = 0, uintptr_t addr = 0) {
  // Value-initialised, so a field that no argument sets reads as zero: a sender of 0 or an address
  // of 0 is what a case gets by leaving the argument out.
  siginfo_t i{};
  i.si_signo = sig;
  i.si_code = code;
  // On Linux si_pid and si_addr share storage in a union, so just the one that fits the code is
  // written; setting both would let the second overwrite the first. SI_TKILL and SI_TIMER are
  // negative and take the pid, while SI_KERNEL is positive and takes the address.
  if (code <= 0) {
    i.si_pid = pid;
  } else {
    i.si_addr = reinterpret_cast<void*>(addr);
  }
  return i;
}

TEST(KillWords, NameTheSignalAndWhereItCameFrom) {
  constexpr pid_t kSelf = 4242;
  const struct {
    const char* name;
    // Kept apart from last.si_signo because the two can differ: with SIGKILL here and a SIGUSR1
    // from process 77 in last, the words must not name 77, whose signal was another one.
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

// The signal code decides the form, not the address: SEGV_MAPERR at 0 must print 00000000, while
// SI_KERNEL, which also carries address 0 here, must print no address.
TEST(StopWords, SayTheSignalWhereItHitAndWhoSentIt) {
  constexpr pid_t kSelf = 4242;
  const struct {
    const char* name;
    siginfo_t info;
    // Expected in the words just where an address is: the SIGSEGV sent by process 77 passes Read
    // and must still come out without "(read)".
    Access access;
    std::string want;
  } cases[] = {
      {"a read of address 0", info(SIGSEGV, SEGV_MAPERR, 0, 0), Access::Read, "SIGSEGV at 00000000 (read)"},
      {"a write to a read-only page", info(SIGSEGV, SEGV_ACCERR, 0, 0x8049000), Access::Write, "SIGSEGV at 08049000 (write)"},
      {"an access not known", info(SIGSEGV, SEGV_MAPERR, 0, 0x10), Access::Unknown, "SIGSEGV at 00000010"},
      {"a bus error", info(SIGBUS, BUS_ADRERR, 0, 0x30000000), Access::Read, "SIGBUS at 30000000 (read)"},
      {"a general protection fault", info(SIGSEGV, SI_KERNEL), Access::Unknown, "SIGSEGV (general protection)"},
      {"a divide by zero", info(SIGFPE, FPE_INTDIV), Access::Unknown, "SIGFPE (integer divide by zero)"},
      {"an invalid opcode", info(SIGILL, ILL_ILLOPN), Access::Unknown, "SIGILL (illegal operand)"},
      {"abort(): tgkill of itself", info(SIGABRT, SI_TKILL, kSelf), Access::Unknown, "SIGABRT raised by the program itself"},
      {"kill of its own pid", info(SIGUSR1, SI_USER, kSelf), Access::Unknown, "SIGUSR1 raised by the program itself"},
      {"another process", info(SIGTERM, SI_USER, 77), Access::Unknown, "SIGTERM sent by process 77"},
      {"a SIGSEGV that a process sent has no address", info(SIGSEGV, SI_USER, 77), Access::Read, "SIGSEGV sent by process 77"},
      {"a timer's", info(SIGALRM, SI_TIMER), Access::Unknown, "SIGALRM"},
  };
  // The whole string is compared, so a stray suffix fails a case as much as a missing one.
  for (const auto& c : cases) EXPECT_EQ(kmx::native::signal_stop_words(c.info, kSelf, c.access), c.want) << c.name;
}

}  // namespace
