// How a message gets from one side of the request link to the other.
//
// The sender puts the message in its mailbox in the machine and rings its
// doorbell; the receiver watches that doorbell for a few microseconds (an
// answer usually comes that fast) and then sleeps on the socket pair, having
// said so in its `asleep` word. A sender that finds the other side asleep
// claims the wake-up (it swaps the word back to 0) and sends one wake byte;
// a sleeper that finds the doorbell rung after it said it sleeps takes the
// word back itself, or, when the sender was first, reads the byte that is on
// its way. A sender held up between its ring and that look may find the word
// set by the next wait and wake it early; that wait reads the byte and
// sleeps again. So every wake byte is read by a wait that the word said
// sleeps, none is left over once a wait ends, and the socket is otherwise
// silent: readable only when the other side is gone.
//
// The socket therefore carries no message, only wake bytes; it is still the
// link itself: closing it (or dying) is how either side learns that the other
// has gone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/machine.h"

namespace kmx {

inline constexpr uint8_t kWakeByte = 'W';

// Puts `n` bytes in `box` as its message, rings `bell` and wakes the other
// side if it sleeps. False when the socket is gone.
bool post_message(Mailbox& box, const void* message, size_t n, uint32_t& bell, uint32_t& peer_asleep, int socket);

enum class Awaited {
  Rung,    // a message is in the other side's mailbox
  HungUp,  // the other side closed the link or is gone
  Other,   // `other_fd` became readable
  Fault,   // something other than a wake byte came on the socket
};

// How a wait watches the doorbell. Where the other side can run meanwhile
// on another processor, the watch spins on it (a pause between reads).
// On one processor alone (taskset, a container or a machine of one) a
// spin would take its time from the side that is to ring: the watch gives
// way (sched_yield) between reads instead, so that the other side runs at
// once and the answer is seen without a sleep and a wake-up through the
// kernel, which cost more than the yields.
enum class WatchWay { Spin, GiveWay };
// The way for a process that may use `processors` (0: not known).
WatchWay watch_way_for(int processors);

// Waits until `bell` has moved on from `seen`: watches it for `spin_us`
// microseconds, then sleeps on `socket` (and on `other_fd` unless it is -1).
// The watch's way is watch_way_for the processors of this process.
Awaited await_message(const uint32_t& bell, uint32_t seen, uint32_t& asleep, int socket, unsigned spin_us, int other_fd = -1);
// The same with the watch's way given.
Awaited await_message_watching(const uint32_t& bell, uint32_t seen, uint32_t& asleep, int socket, unsigned spin_us, WatchWay way,
                               int other_fd = -1);

// How long the debugger watches for the reply to a request before it
// sleeps: 400 us where it may use four processors or more (a trace through
// a remote stub takes 150 to 250 us, and waking a sleeping process costs
// tens of microseconds more), else 50 us, so that on a small machine the
// watch does not hold a processor that the target and its stub need.
unsigned reply_watch_us();

// Copies the message in `box` to `out` (no more than `capacity` bytes) and
// returns its length as the sender gave it, which the caller checks.
size_t fetch_message(const Mailbox& box, void* out, size_t capacity);

}  // namespace kmx
