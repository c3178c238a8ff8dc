/*
 * Runs programs under a deadline and looks at live processes through /proc, so that a test can act
 * on what a process really does. run() gives the child a process group of its own, gathers both
 * outputs through pipes and reaps the child before it returns; symbol() is built on it.
 * wait_until() is the polling loop under reap() and gone(), which only hand it a predicate. The
 * /proc readers treat a missing entry as a process that has ended, not as an error. Screen dumps
 * pass through utf8_cells() and parse_dump() into a Screen.
 */
#include "support.h"

#include "kormalix/backends/common/i386_system_calls.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vxltest {

namespace {

// The process group of a child the tests started (its own, by setpgid):
// never a pid of 0 or below, which would be the caller's group or every
// process the user may signal.
void kill_group(pid_t child) {
  if (child > 0) kill(-child, SIGKILL);
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  int out[2], err[2], in[2];
  // Close-on-exec keeps the pipe ends out of the program: dup2 below clears the flag on the copies
  // 0, 1 and 2 only. If the program inherited in[1], its own standard input would never reach end
  // of file.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child leaves with _exit, which runs none of the test's exit handlers and flushes no
    // stdio buffer copied by fork. The caller sees 126 for a folder that cannot be entered and 127
    // for a program that cannot be started.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The child's own group, set on both sides so that a kill of the group
  // never comes before the child has made it (its setpgid may come late).
  setpgid(pid, pid);
  // While the parent held a write end itself, reading the outputs would never come to end of file.
  close(out[1]);
  close(err[1]);
  close(in[0]);
  if (options.input) {
    const std::string& s = *options.input;
    [[maybe_unused]] ssize_t n = write(in[1], s.data(), s.size());
  }
  // End of input for the child; without options.input it reads end of file at once.
  close(in[1]);
  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      kill_group(pid);
      // Reaches the child even if it is not in a group of its own. The status then comes out as
      // 128 + 9 = 137, with timed_out set.
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data must be read too: the read returns 0, and that is what closes the
      // pipe and ends the loop.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll skips a negative descriptor, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  // Nothing the program started may outlive it: its group is killed once
  // it has ended but before it is reaped, while its pid (the group's id)
  // cannot yet be another process's.
  siginfo_t ended{};
  while (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  kill_group(pid);
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  r.status = exit_code(ws);
  return r;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vxltest-XXXXXX").string();
  // mkdtemp replaces the six X in the string itself, so tmpl holds the real name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code reports a failed removal there instead of throwing out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& text) const {
  const auto p = path_ / name;
  // The stream is a temporary: it is flushed and closed at the end of this statement, before
  // anyone gets the path.
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

std::vector<std::string> utf8_cells(const std::string& line) {
  std::vector<std::string> cells;
  for (size_t i = 0; i < line.size();) {
    const auto b = static_cast<unsigned char>(line[i]);
    // The lead byte tells the length: E2h gives 3, so the bytes E2 94 80 become one cell.
    const size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    cells.push_back(line.substr(i, n));
    i += n;
  }
  return cells;
}

}  // namespace

std::string Screen::text(int x, int y, int n) const {
  std::string s;
  const auto& row_cells = chars.at(static_cast<size_t>(y));
  for (int i = 0; i < n; ++i) s += row_cells.at(static_cast<size_t>(x + i));
  return s;
}

Screen parse_dump(const std::string& dump) {
  std::vector<std::string> lines;
  std::istringstream in(dump);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  size_t blank = 0;
  while (blank < lines.size() && !lines[blank].empty()) ++blank;
  // A dump is n text rows, an empty line and n attribute rows: 50 rows make 101 lines, with the
  // empty one at index 50.
  if (blank == lines.size() || lines.size() != 2 * blank + 1) throw std::runtime_error("not a screen dump");
  Screen s;
  for (size_t y = 0; y < blank; ++y) {
    auto cells = utf8_cells(lines[y]);
    const std::string& hex = lines[blank + 1 + y];
    if (cells.size() != 80 || hex.size() != 160) throw std::runtime_error("dump row of the wrong width");
    std::vector<uint8_t> attrs;
    // Two hex digits a cell: column 3 is at digits 6 and 7.
    for (size_t x = 0; x < 80; ++x) attrs.push_back(static_cast<uint8_t>(std::stoul(hex.substr(x * 2, 2), nullptr, 16)));
    s.chars.push_back(std::move(cells));
    s.attrs.push_back(std::move(attrs));
  }
  return s;
}

Screen load_dump(const std::filesystem::path& p) { return parse_dump(read_file(p)); }

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream st(e.path() / "stat");
    std::string line;
    std::getline(st, line);
    // The program's name stands in parentheses and may itself hold blanks or ")", so the fields
    // are counted from the last one. In "42 (a) b) S 7" the state is S and the parent 7. A process
    // that ended meanwhile gives an empty line and is passed over.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream w(line.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    w >> state >> ppid;
    if (ppid == pid) out.push_back(static_cast<pid_t>(std::stoi(n)));
  }
  return out;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit, std::chrono::milliseconds interval) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the clock, so pred runs at least once even with a limit of 0, and once more
    // after the last sleep.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(interval);
  }
}

std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
  std::optional<int> status;
  wait_until(
      [&] {
        int ws = 0;
        // waitpid gives 0 while the child runs and -1 when there is no such child; both go on
        // until the limit. Success consumes the status, so a second reap of the same child finds
        // nothing.
        if (waitpid(pid, &ws, WNOHANG) != pid) return false;
        status = ws;
        return true;
      },
      limit, std::chrono::milliseconds(5));
  return status;
}

int exit_code(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status); }

std::string read_or_empty(const std::filesystem::path& p) { return std::filesystem::exists(p) ? read_file(p) : std::string(); }

std::string exe_name(pid_t pid) {
  std::error_code ec;
  // An unreadable link gives an empty path, hence an empty name.
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

std::string stat_of(pid_t pid) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(st, line);
  return line;
}

char state_of(pid_t pid) {
  const std::string line = stat_of(pid);
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

bool in_read(pid_t pid) {
  std::ifstream sc("/proc/" + std::to_string(pid) + "/syscall");
  int nr = -1;
  // The file starts with the call's number only while the process is blocked; for a running one it
  // holds a word, the extraction fails and the answer is false. The state is checked as well
  // because a process stopped by a tracer can show the same number.
  return sc >> nr && nr == kmx::common::linux_i386::kRead && state_of(pid) == 'S';
}

bool gone(pid_t pid, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        const char state = state_of(pid);
        return state == '?' || state == 'Z' || state == 'X';
      },
      limit);
}

uint32_t symbol(const std::string& path, const std::string& name) {
  std::istringstream in(run({"/usr/bin/nm", path}).out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream w(line);
    std::string addr, type, n;
    // A defined symbol has three words, "08049000 T main"; an undefined one lacks the address, so
    // the third extraction fails and the line is skipped. If nm itself fails, no line matches and
    // the throw below is reached.
    if (w >> addr >> type >> n && n == name) return static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
  }
  throw std::runtime_error("no symbol " + name + " in " + path);
}

std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

}  // namespace vxltest
