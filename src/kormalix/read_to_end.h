// Reading a file, a pipe or a FIFO to its end.
#pragma once

#include <cstdint>
#include <string>

namespace kmx {

// Appends what `fd` gives to `out` up to its end, at most `limit` bytes
// (beyond them: EFBIG). 0, or the errno of the failure.
int read_to_end(int fd, uint64_t limit, std::string& out);

}  // namespace kmx
