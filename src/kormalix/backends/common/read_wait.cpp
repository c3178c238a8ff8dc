/*
 * Tells from outside whether a process sleeps in a read of its terminal. The line of
 * /proc/PID/syscall gives the call and its descriptor, and the link /proc/PID/fd/N tells what that
 * descriptor is open on. InputWatch then asks for two such looks in a row before it consults the
 * RunControl.
 */
#include "kormalix/backends/common/read_wait.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "kormalix/backends/common/constants.h"
#include "kormalix/backends/common/input_wait.h"
#include "kormalix/unique_fd.h"

namespace kmx::common {

ReadCalls host_read_calls() { return {SYS_read, SYS_readv, SYS_pread64}; }

std::optional<ReadCall> read_call(std::string_view syscall_line, const ReadCalls& calls) {
  const std::optional<BlockedCall> c = parse_blocked_call(syscall_line);
  if (!c || (c->number != calls.read && c->number != calls.readv && c->number != calls.pread)) return std::nullopt;
  return ReadCall{static_cast<int32_t>(c->args[0]), c->pc};
}

std::string terminal_read_wait(int pid, const std::string& terminal, const ReadCalls& calls, bool pc_is_eip) {
  if (pid <= 0) return {};
  const std::string proc = "/proc/" + std::to_string(pid);
  UniqueFd fd(open((proc + "/syscall").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  char buf[512];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  const std::optional<ReadCall> r = read_call(std::string_view(buf, static_cast<size_t>(n)), calls);
  if (!r) return {};
  std::error_code ec;
  // The descriptor's number proves nothing, since 0 may be a pipe or a file: only a link equal to
  // the terminal's path counts.
  const auto link = std::filesystem::read_symlink(proc + "/fd/" + std::to_string(r->fd), ec);
  if (ec || link.string() != terminal) return {};
  std::string where = "a read of its terminal, fd " + std::to_string(r->fd);
  if (pc_is_eip) {
    char at[16];
    std::snprintf(at, sizeof at, "%08lXh", static_cast<unsigned long>(r->pc & 0xFFFFFFFFu));
    where += std::string(", at EIP ") + at;
  }
  return where;
}

bool InputWatch::cannot_come(RunControl& rc, const std::function<std::string()>& where) {
  const auto now = std::chrono::steady_clock::now();
  // Callers may ask as often as they like; between looks the answer is false and the count stays.
  if (now - looked_ < std::chrono::milliseconds(kLookMs)) return false;
  looked_ = now;
  const std::string w = where();
  // One look that finds no read starts the count again.
  waits_ = w.empty() ? 0 : waits_ + 1;
  return waits_ >= 2 && rc.input_wanted(w);
}

}  // namespace kmx::common
