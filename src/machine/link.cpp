// The request link's messages: mailboxes and doorbells in the machine, wake
// bytes on the socket (see link.h for the rules both sides keep).
#include "machine/link.h"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "machine/look_streak.h"

namespace kmx {

namespace {

uint32_t load(const uint32_t& w) { return __atomic_load_n(&w, __ATOMIC_SEQ_CST); }

// How this process watches, decided once from the processors it may use.
WatchWay this_watch_way() {
  static const WatchWay way = [] {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return watch_way_for(sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0);
  }();
  return way;
}

long microseconds_since(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000000L + (now.tv_nsec - start.tv_nsec) / 1000;
}

enum class Watched { Rung, Missed, Late };

// Watches `bell` for up to `us` microseconds, reading memory only, and
// giving way between reads when `way` says so: the clock is then read
// after every yield, which may have let the other side, or other work,
// run for a while.
Watched watch(const uint32_t& bell, uint32_t seen, unsigned us, WatchWay way) {
  if (load(bell) != seen) return Watched::Rung;
  if (us == 0) return Watched::Missed;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  if (way == WatchWay::GiveWay) {
    for (long before = 0;;) {
      if (sched_yield() != 0) return Watched::Missed;
      const long after = microseconds_since(start);
      if (after - before > kLateYield.count()) return Watched::Late;
      if (__atomic_load_n(&bell, __ATOMIC_ACQUIRE) != seen) return Watched::Rung;
      if (after >= static_cast<long>(us)) return Watched::Missed;
      before = after;
    }
  }
  for (;;) {
    for (int k = 0; k < 64; ++k) {
      if (__atomic_load_n(&bell, __ATOMIC_ACQUIRE) != seen) return Watched::Rung;
      __builtin_ia32_pause();
    }
    if (microseconds_since(start) >= static_cast<long>(us)) return Watched::Missed;
  }
}

// Reads the wake byte meant for this wait: Rung when it came, else why not.
// Without `block` an empty socket gives Other.
Awaited read_wake_byte(int socket, bool block) {
  uint8_t b[2];
  ssize_t n;
  do {
    n = recv(socket, b, sizeof b, block ? 0 : MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Awaited::Other;
  if (n <= 0) return Awaited::HungUp;
  if (n != 1 || b[0] != kWakeByte) return Awaited::Fault;
  return Awaited::Rung;
}

// The wait ends without the socket's help: take the `asleep` word back, or,
// when a sender claimed it first, read the byte it sends.
Awaited wake_up(uint32_t& asleep, int socket) {
  if (__atomic_exchange_n(&asleep, 0u, __ATOMIC_SEQ_CST) != 0) return Awaited::Rung;
  return read_wake_byte(socket, true);
}

}  // namespace

bool post_message(Mailbox& box, const void* message, size_t n, uint32_t& bell, uint32_t& peer_asleep, int socket) {
  const size_t length = std::min(n, sizeof box.bytes);
  std::memcpy(box.bytes, message, length);
  __atomic_store_n(&box.length, static_cast<uint32_t>(length), __ATOMIC_RELEASE);
  __atomic_add_fetch(&bell, 1u, __ATOMIC_SEQ_CST);
  if (load(peer_asleep) == 0 || __atomic_exchange_n(&peer_asleep, 0u, __ATOMIC_SEQ_CST) == 0) return true;
  ssize_t r;
  do {
    r = send(socket, &kWakeByte, 1, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  return r == 1;
}

WatchWay watch_way_for(int processors) { return processors == 1 ? WatchWay::GiveWay : WatchWay::Spin; }

unsigned reply_watch_us() {
  static const unsigned us = [] {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 4 ? 400u : 50u;
  }();
  return us;
}

Awaited await_message(const uint32_t& bell, uint32_t seen, uint32_t& asleep, int socket, unsigned spin_us, int other_fd) {
  return await_message_watching(bell, seen, asleep, socket, spin_us, this_watch_way(), other_fd);
}

Awaited await_message_watching(const uint32_t& bell, uint32_t seen, uint32_t& asleep, int socket, unsigned spin_us, WatchWay way,
                               int other_fd) {
  // Each side of a link waits in one thread of its own.
  thread_local LookStreak watches;
  if (load(bell) != seen) return Awaited::Rung;
  if (spin_us > 0 && watches.due()) {
    const Watched w = watch(bell, seen, spin_us, way);
    if (w == Watched::Late) {
      watches.came_late();
    } else {
      watches.looked(w == Watched::Rung);
    }
    if (load(bell) != seen) return Awaited::Rung;
  }
  for (;;) {
    __atomic_store_n(&asleep, 1u, __ATOMIC_SEQ_CST);
    if (load(bell) != seen) return wake_up(asleep, socket);
    pollfd fds[2] = {{socket, POLLIN, 0}, {other_fd, POLLIN, 0}};
    const int r = ::poll(fds, other_fd >= 0 ? 2 : 1, -1);
    if (r < 0 && errno != EINTR) {
      wake_up(asleep, socket);
      return Awaited::HungUp;
    }
    if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      // A wake byte (its sender took the word back), the end of the link,
      // or no socket at all (its receive fails).
      const Awaited a = read_wake_byte(socket, false);
      if (a == Awaited::Other) continue;
      if (a != Awaited::Rung) __atomic_store_n(&asleep, 0u, __ATOMIC_SEQ_CST);
      // Woken with nothing posted: the byte of a sender that was held up
      // between its ring and its look at this word, which by then said
      // that this wait sleeps. The message comes later; sleep again.
      if (a == Awaited::Rung && load(bell) == seen) continue;
      return a;
    }
    if (r > 0 && other_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      const Awaited a = wake_up(asleep, socket);
      return a == Awaited::Rung && load(bell) == seen ? Awaited::Other : a;
    }
  }
}

size_t fetch_message(const Mailbox& box, void* out, size_t capacity) {
  const uint32_t length = __atomic_load_n(&box.length, __ATOMIC_ACQUIRE);
  std::memcpy(out, box.bytes, std::min<size_t>({length, capacity, sizeof box.bytes}));
  return length;
}

}  // namespace kmx
