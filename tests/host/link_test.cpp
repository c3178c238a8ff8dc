// The request link between two real processes: messages through the
// mailboxes, wake-ups on the socket. Each side waits with or without the
// short watch of the doorbell, so that every way of meeting is taken
// thousands of times: both watching, both asleep, and one side answering
// within a fraction of a microsecond while the other is on its way to sleep
// (the race between a sleeper and a sender that claims its wake-up).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "machine/link.h"
#include "machine/look_streak.h"
#include "machine/machine.h"

namespace {

// Two doorbells and two mailboxes, shared by a parent and a forked child.
struct Shared {
  kmx::Doorbells bells;
  kmx::Mailbox to_child;
  kmx::Mailbox to_parent;
};

struct Link {
  Shared* shared = nullptr;
  int sv[2] = {-1, -1};
  Link() {
    void* m = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(m, MAP_FAILED);
    shared = static_cast<Shared*>(m);
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  }
  ~Link() {
    munmap(shared, sizeof(Shared));
    for (int fd : sv)
      if (fd >= 0) close(fd);
  }
};

// The child answers each message with the same number plus one, watching
// for `spin_us` in the given way; a message of 0 ends it.
pid_t start_echo(Link& l, unsigned spin_us, kmx::WatchWay way) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  close(l.sv[0]);
  kmx::Doorbells& b = l.shared->bells;
  uint32_t seen = 0;
  for (;;) {
    if (kmx::await_message_watching(b.debugger, seen, b.host_asleep, l.sv[1], spin_us, way) != kmx::Awaited::Rung) _exit(2);
    seen = __atomic_load_n(&b.debugger, __ATOMIC_ACQUIRE);
    uint32_t v = 0;
    if (kmx::fetch_message(l.shared->to_child, &v, sizeof v) != sizeof v) _exit(3);
    if (v == 0) _exit(0);
    if (v % 503 == 0) usleep(60);  // now and then the parent has gone to sleep
    ++v;
    if (!kmx::post_message(l.shared->to_parent, &v, sizeof v, b.host, b.debugger_asleep, l.sv[1])) _exit(4);
  }
}

struct Watches {
  unsigned parent_us, child_us;
  // GiveWay: both sides on the one processor the test runs on, each
  // yielding to the other between its reads, as on a machine of one.
  kmx::WatchWay way = kmx::WatchWay::Spin;
};

// Keeps the test process to the processor it runs on, for a test's time.
class OnOneProcessor {
 public:
  explicit OnOneProcessor(bool confine) {
    if (!confine) return;
    EXPECT_EQ(sched_getaffinity(0, sizeof old_, &old_), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    const int cpu = sched_getcpu();
    EXPECT_GE(cpu, 0);
    CPU_SET(cpu, &one);
    confined_ = sched_setaffinity(0, sizeof one, &one) == 0;
    EXPECT_TRUE(confined_);
  }
  ~OnOneProcessor() {
    if (confined_) {
      EXPECT_EQ(sched_setaffinity(0, sizeof old_, &old_), 0);
    }
  }
  OnOneProcessor(const OnOneProcessor&) = delete;
  OnOneProcessor& operator=(const OnOneProcessor&) = delete;

 private:
  cpu_set_t old_{};
  bool confined_ = false;
};

class LinkRoundTrips : public testing::TestWithParam<Watches> {};

TEST_P(LinkRoundTrips, EveryMessageArrivesAndNoWakeByteIsLeftOver) {
  const kmx::WatchWay way = GetParam().way;
  const OnOneProcessor one(way == kmx::WatchWay::GiveWay);
  Link l;
  const unsigned spin_us = GetParam().parent_us;
  const pid_t child = start_echo(l, GetParam().child_us, way);
  close(l.sv[1]);  // so that the child's end is gone with the child
  l.sv[1] = -1;
  kmx::Doorbells& b = l.shared->bells;
  for (uint32_t i = 1; i <= 20000; ++i) {
    const uint32_t seen = __atomic_load_n(&b.host, __ATOMIC_ACQUIRE);
    ASSERT_TRUE(kmx::post_message(l.shared->to_child, &i, sizeof i, b.debugger, b.host_asleep, l.sv[0]));
    if (i % 501 == 0) usleep(60);  // now and then the child has gone to sleep
    ASSERT_EQ(kmx::await_message_watching(b.host, seen, b.debugger_asleep, l.sv[0], spin_us, way), kmx::Awaited::Rung) << i;
    uint32_t v = 0;
    ASSERT_EQ(kmx::fetch_message(l.shared->to_parent, &v, sizeof v), sizeof v);
    ASSERT_EQ(v, i + 1);
    // Between messages the socket is silent: a wake byte left behind would
    // wake a later wait for nothing, or look like a message to a watcher.
    uint8_t stray;
    ASSERT_LT(recv(l.sv[0], &stray, 1, MSG_DONTWAIT), 0) << "a stray wake byte after message " << i;
  }
  const uint32_t end = 0;
  ASSERT_TRUE(kmx::post_message(l.shared->to_child, &end, sizeof end, b.debugger, b.host_asleep, l.sv[0]));
  int ws = 0;
  ASSERT_EQ(waitpid(child, &ws, 0), child);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
}

constexpr kmx::WatchWay kGiveWay = kmx::WatchWay::GiveWay;
INSTANTIATE_TEST_SUITE_P(Host, LinkRoundTrips,
                         testing::Values(Watches{0, 0}, Watches{50, 50}, Watches{0, 50}, Watches{50, 0}, Watches{50, 50, kGiveWay},
                                         Watches{0, 50, kGiveWay}, Watches{50, 0, kGiveWay}),
                         [](const auto& p) {
                           return std::string(p.param.parent_us ? "watching" : "asleep") + "_" +
                                  (p.param.child_us ? "watching" : "asleep") + (p.param.way == kGiveWay ? "_giving_way" : "");
                         });

// Watches give way between their reads on one processor only; a mask that
// cannot be read keeps the spin.
TEST(Link, WatchesGiveWayOnOneProcessorOnly) {
  const struct {
    int processors;
    kmx::WatchWay way;
  } cases[] = {{0, kmx::WatchWay::Spin}, {1, kGiveWay}, {2, kmx::WatchWay::Spin}, {15, kmx::WatchWay::Spin}};
  for (const auto& c : cases) EXPECT_EQ(kmx::watch_way_for(c.processors), c.way) << c.processors;
}

// A wait ends when the other side closes the link, or sends anything but a
// wake byte; a message that came first is still taken.
TEST(Link, HangUpAndNoiseEndTheWait) {
  struct Case {
    const char* name;
    void (*other_side)(Link&);
    kmx::Awaited expected;
  } cases[] = {
      {"closed", [](Link& l) { close(l.sv[1]); }, kmx::Awaited::HungUp},
      {"noise", [](Link& l) { ASSERT_EQ(send(l.sv[1], "hello", 5, 0), 5); }, kmx::Awaited::Fault},
      // A wake byte with nothing posted (a sender late with its wake-up)
      // does not end the wait: the end of the link does.
      {"wake byte alone, then closed",
       [](Link& l) {
         ASSERT_EQ(send(l.sv[1], &kmx::kWakeByte, 1, 0), 1);
         usleep(2000);
         close(l.sv[1]);
       },
       kmx::Awaited::HungUp},
      {"message, then closed",
       [](Link& l) {
         const uint32_t v = 7;
         kmx::Doorbells& b = l.shared->bells;
         ASSERT_TRUE(kmx::post_message(l.shared->to_parent, &v, sizeof v, b.host, b.debugger_asleep, l.sv[1]));
         close(l.sv[1]);
       },
       kmx::Awaited::Rung},
  };
  for (const Case& c : cases) {
    Link l;
    const pid_t child = fork();
    if (child == 0) {
      close(l.sv[0]);
      usleep(2000);  // the parent is asleep by now
      c.other_side(l);
      _exit(0);
    }
    close(l.sv[1]);
    l.sv[1] = -1;
    kmx::Doorbells& b = l.shared->bells;
    EXPECT_EQ(kmx::await_message(b.host, 0, b.debugger_asleep, l.sv[0], 0), c.expected) << c.name;
    waitpid(child, nullptr, 0);
  }
}

TEST(Link, AMessageTooLongForTheReaderIsCutButReportsItsLength) {
  kmx::Mailbox box{};
  box.length = 100;
  uint8_t out[8];
  EXPECT_EQ(kmx::fetch_message(box, out, sizeof out), 100u);
  box.length = 0xFFFFFFFFu;  // a lying sender: nothing is read past the box
  EXPECT_EQ(kmx::fetch_message(box, out, sizeof out), 0xFFFFFFFFu);
}

}  // namespace

namespace {

// Looks stop after a run of misses, for a rest of waits, and one look then
// tries again: a hit ends the run of misses; a miss after a rest rests again.
TEST(LookStreak, RestsAfterARunOfMissesAndTriesAgain) {
  using kmx::LookStreak;
  constexpr int kRun = LookStreak::kMissesToRest;
  constexpr int kRest = LookStreak::kRestWaits;
  struct Step {
    const char* what;
    int misses;     // looks that find nothing, each after due()
    bool then_hit;  // and then one look that finds it
    int resting;    // then how many waits are not due
  };
  const Step steps[] = {
      {"misses short of a run, then a hit", kRun - 1, true, 0},
      {"the hit started the count again", kRun - 1, false, 0},
      {"one more miss completes the run", 1, false, kRest},
      {"after the rest a miss rests again", 1, false, kRest},
      {"after the rest a hit keeps looking", 0, true, 0},
      {"and misses count from zero again", kRun - 1, false, 0},
  };
  LookStreak s;
  for (const Step& step : steps) {
    for (int i = 0; i < step.misses; ++i) {
      ASSERT_TRUE(s.due()) << step.what;
      s.looked(false);
    }
    if (step.then_hit) {
      ASSERT_TRUE(s.due()) << step.what;
      s.looked(true);
    }
    for (int i = 0; i < step.resting; ++i) ASSERT_FALSE(s.due()) << step.what << " " << i;
  }
}

}  // namespace

namespace {

// How many waits in a row are not due from here (the rest still to go);
// the first due one is taken too.
int rest_left(kmx::LookStreak& s) {
  int n = 0;
  while (!s.due() && n <= 2 * kmx::LookStreak::kLongestRest) ++n;
  return n;
}

// A late look rests at once; each late look after it twice as long, up to
// the longest rest; a run of looks in time forgets the late ones, a shorter
// run does not; and a plain miss after a late rest rests the plain rest.
TEST(LookStreak, ALateLookRestsAtOnceAndLongerEachTimeUntilLooksAreInTime) {
  using kmx::LookStreak;
  constexpr int kFirst = LookStreak::kFirstLateRest;
  enum class Look { Late, Hit, Miss };
  struct Step {
    const char* what;
    Look look;
    int times;
    int rest;  // the waits not due after them
  };
  const Step steps[] = {
      {"a late look", Look::Late, 1, kFirst},
      {"another late one", Look::Late, 1, 2 * kFirst},
      {"and another", Look::Late, 1, 4 * kFirst},
      {"late ones up to the longest rest", Look::Late, 8, LookStreak::kLongestRest},
      {"a plain miss after a late rest", Look::Miss, 1, LookStreak::kRestWaits},
      {"a short run in time", Look::Hit, LookStreak::kRestWaits - 1, 0},
      {"keeps the late rests", Look::Late, 1, LookStreak::kLongestRest},
      {"a whole run in time", Look::Hit, LookStreak::kRestWaits, 0},
      {"forgets them", Look::Late, 1, kFirst},
  };
  LookStreak s;
  for (const Step& step : steps) {
    for (int i = 0; i < step.times; ++i) {
      if (step.look == Look::Late) {
        s.came_late();
        if (i + 1 < step.times) rest_left(s);
        continue;
      }
      ASSERT_TRUE(s.due()) << step.what;
      s.looked(step.look == Look::Hit);
    }
    EXPECT_EQ(rest_left(s), step.rest) << step.what;
  }
}

}  // namespace
