// The system-call numbers of an i386 program, from the kernel's own table.
// An x86-64 build has the host's numbers under the same names (the C++
// library brings in <syscall.h>), so the 32-bit table is included by its
// own name and its numbers are taken here, at once: they are the i386 ones
// whichever table came first, the later one redefining the names without a
// word (a system header). The names __NR_* are not to be used after this;
// these constants are.
#pragma once

// Everything else first: a header that brings in the host's table after
// the 32-bit one would change the names before they are taken.
#include "kormalix/backends/common/read_wait.h"

#include <asm/unistd_32.h>

namespace kmx::common::linux_i386 {

inline constexpr long kRead = __NR_read;
inline constexpr long kReadv = __NR_readv;
inline constexpr long kPread = __NR_pread64;
inline constexpr long kOldSelect = __NR_select;  // one argument: a block of the five
inline constexpr long kSelect = __NR__newselect;
inline constexpr long kPselect6 = __NR_pselect6;
inline constexpr long kPselect6Time64 = __NR_pselect6_time64;
inline constexpr long kPoll = __NR_poll;
inline constexpr long kPpoll = __NR_ppoll;
inline constexpr long kPpollTime64 = __NR_ppoll_time64;
inline constexpr ReadCalls kReadCalls{kRead, kReadv, kPread};
static_assert(kRead == 3, "the host's table was taken for the 32-bit one");

}  // namespace kmx::common::linux_i386
