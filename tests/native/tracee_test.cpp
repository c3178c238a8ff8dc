// A traced process's ptrace requests when they fail: the process gone
// (killed from outside while stopped) is an end, any other failure a fault
// that names the request and the error.
#include <signal.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "kormalix/backends/native/tracee.h"
#include "support.h"

namespace {

using kmx::native::Event;
using kmx::native::Tracee;

const std::string kTraps = TRAPS_PATH;

std::optional<Event> next_event(Tracee& t) {
  for (int i = 0; i < 500; ++i) {
    if (std::optional<Event> ev = t.wait_event(10)) return ev;
  }
  return std::nullopt;
}

TEST(TraceeRequests, GoneIsAnEndAndAnyOtherFailureNamesTheRequest) {
  {
    Tracee t(kTraps, {"spin"}, "/dev/null");
    try {
      t.resume(Tracee::How::Continue, 200);  // no such signal: EIO
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("ptrace(PTRACE_CONT)"), std::string::npos) << what;
      EXPECT_NE(what.find(std::strerror(EIO)), std::string::npos) << what;
    }
  }
  {
    Tracee t(kTraps, {"spin"}, "/dev/null");
    ASSERT_EQ(kill(t.pid(), SIGKILL), 0);
    ASSERT_TRUE(vxltest::gone(t.pid())) << "SIGKILL did not end it";
    // Stopped no more: every request finds it gone, without an error.
    EXPECT_NO_THROW(t.regs());
    EXPECT_NO_THROW(t.resume(Tracee::How::Step, 0));
    EXPECT_NO_THROW(t.interrupt());
    const std::optional<Event> ev = next_event(t);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->kind, Event::Kind::Killed);
    EXPECT_EQ(ev->sig, SIGKILL);
    EXPECT_FALSE(t.alive());
  }
}

}  // namespace
