// Helpers for tests that drive the real programs: running a process with a
// time limit, temporary folders, and screen dumps read back into cells.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// The processes whose parent is `pid`, from /proc.
std::vector<pid_t> children_of(pid_t pid);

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
