// Helpers for tests that drive the real programs: running a process with a
// time limit, temporary folders, waiting for an event, processes and
// symbols, and screen dumps read back into cells.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// For a test (gtest) that needs what this machine lacks: skipped, with
// `why`, but failed in CI (the variable CI set), whose machines install all
// that the tests need, so that CI never passes without having run it.
#define VXL_SKIP_UNLESS_CI(why)                            \
  do {                                                     \
    if (std::getenv("CI") != nullptr) FAIL() << (why);     \
    GTEST_SKIP() << (why);                                 \
  } while (0)

namespace vxltest {

struct RunResult {
  int status = -1;           // exit status, or 128 + signal
  bool timed_out = false;
  std::string out;           // standard output
  std::string err;           // standard error
};

struct RunOptions {
  std::map<std::string, std::string> env;  // added to the environment
  std::filesystem::path cwd;               // empty: the test's own
  std::chrono::milliseconds timeout{20000};
  std::optional<std::string> input;        // standard input (else /dev/null)
};

// Runs argv[0] (a path) with the arguments; kills it at the time limit.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // Writes a file in the folder and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);

// Polls until pred() holds, every `interval`; false once `limit` is over.
// A test waits for the event it needs with this, never for a fixed time.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::milliseconds(15000),
                std::chrono::milliseconds interval = std::chrono::milliseconds(10));

// The wait status of the child `pid` once it ended (reaped) within
// `limit`; nullopt when it still runs then.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit);
// A wait status as a shell tells it: the exit status, or 128 + the signal.
int exit_code(int wait_status);

// The number in a file that another process writes, once it is there (its
// default value if it never comes within wait_until's limit).
template <typename T>
T read_number(const std::filesystem::path& p) {
  T v{};
  wait_until([&] {
    std::ifstream in(p);
    return static_cast<bool>(in >> v);
  });
  return v;
}

// The file's text, or nothing when there is no file (yet).
std::string read_or_empty(const std::filesystem::path& p);

// The processes whose parent is `pid`, from /proc.
std::vector<pid_t> children_of(pid_t pid);
// The file name of the program that process `pid` runs ("" when gone).
std::string exe_name(pid_t pid);
// The line of /proc/PID/stat ("" when gone), and its state letter: R, S,
// t (a ptrace stop), Z... ('?' when gone).
std::string stat_of(pid_t pid);
char state_of(pid_t pid);
// Sleeping in read(2) (i386 call 3, the native targets' ABI), not stopped
// by a tracer.
bool in_read(pid_t pid);
// Waits until process `pid` is gone or a zombie (so ended, reaped or not);
// false when it is still alive at the limit.
bool gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// The address of `name` in the symbol table of the program at `path` (nm);
// throws std::runtime_error when there is none.
uint32_t symbol(const std::string& path, const std::string& name);
// An address as the debugger shows it: eight upper-case hex digits.
std::string hex(uint32_t v);

// A text dump read back: rows of 80 cells, each a character (as UTF-8) and
// an attribute.
struct Screen {
  std::vector<std::vector<std::string>> chars;
  std::vector<std::vector<uint8_t>> attrs;
  size_t rows() const { return chars.size(); }
  // The text of row y from column x, n cells long.
  std::string text(int x, int y, int n) const;
  // The whole row as text.
  std::string row(int y) const { return text(0, y, 80); }
  uint8_t attr(int x, int y) const { return attrs.at(static_cast<size_t>(y)).at(static_cast<size_t>(x)); }
};

// Throws std::runtime_error when the text is not a well-formed dump.
Screen parse_dump(const std::string& dump);
Screen load_dump(const std::filesystem::path& p);

}  // namespace vxltest
