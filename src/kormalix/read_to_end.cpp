/*
 * Gathers a descriptor's bytes in 64 KiB reads; what arrived before an error stays.
 */
#include "kormalix/read_to_end.h"

#include <unistd.h>

#include <cerrno>

namespace kmx {

int read_to_end(int fd, uint64_t limit, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
    // Counts bytes already in `out`; the excess stays too.
    if (out.size() > limit) return EFBIG;
  }
}

}  // namespace kmx
