#include "kormalix/displays/terminal/crash_restore.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kormalix/signals.h"

namespace kmx::terminal {

namespace {

// Global because the hook runs inside a signal handler: it has no object to
// reach, may not allocate, and reads only these plain values. They are
// written before the hook is added, and the descriptor is cleared before it
// is removed.
int g_tty_fd = -1;
termios g_saved_termios{};
char g_exit_seq[512];
size_t g_exit_len = 0;

void emergency_restore() {
  if (g_tty_fd < 0) return;
  size_t done = 0;
  while (done < g_exit_len) {
    const ssize_t n = write(g_tty_fd, g_exit_seq + done, g_exit_len - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  tcsetattr(g_tty_fd, TCSANOW, &g_saved_termios);
}

}  // namespace

void arm_crash_restore(int fd, const termios& saved, std::string_view exit_seq) {
  g_saved_termios = saved;
  g_exit_len = std::min(exit_seq.size(), sizeof g_exit_seq);
  std::memcpy(g_exit_seq, exit_seq.data(), g_exit_len);
  g_tty_fd = fd;
  add_emergency_hook(&emergency_restore);
}

void disarm_crash_restore() {
  g_tty_fd = -1;
  remove_emergency_hook(&emergency_restore);
}

}  // namespace kmx::terminal
