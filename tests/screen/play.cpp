/*
 * Runs one host session and collects what it leaves behind. play turns the "@" words of the script
 * into dump commands with numbered files, starts the host on the state file, then reads the dumps
 * and the request log back. All of these files live in a temporary directory that goes when play
 * returns, so Play holds their contents and not their paths. attrs and text turn a parsed screen
 * into strings for comparison.
 */
#include "play.h"

#include <cstdio>
#include <sstream>

namespace screentest {

Play play(const std::string& state, const std::string& keys) {
  vxltest::TempDir dir;
  std::string script;
  int shots = 0;
  std::istringstream words(keys);
  for (std::string w; words >> w;) {
    if (!script.empty()) script += ' ';
    script += w == "@" ? "dump:" + (dir / ("shot" + std::to_string(shots++) + ".txt")).string() : w;
  }
  Play p;
  p.result = vxltest::run({TESTHOST_PATH, "--machine=test", "--display=none", "--keys=" + script,
                           "--request-log=" + (dir / "log").string(), dir.write("s.state", state).string()},
                          {.cwd = dir.path(), .timeout = std::chrono::seconds(20)});
  for (int i = 0; i < shots; ++i) {
    const auto path = dir / ("shot" + std::to_string(i) + ".txt");
    // A session that ended early leaves its later dumps out; stopping at the first gap keeps
    // shots[i] the screen of the i-th "@", counted from 0.
    if (!std::filesystem::exists(path)) break;
    p.dumps.push_back(vxltest::read_file(path));
    p.shots.push_back(vxltest::parse_dump(p.dumps.back()));
  }
  std::istringstream log(std::filesystem::exists(dir / "log") ? vxltest::read_file(dir / "log") : "");
  for (std::string line; std::getline(log, line);)
    if (line.starts_with("refresh") || line.starts_with("trace") || line.starts_with("goto") ||
        line.starts_with("run") || line.starts_with("show"))
      p.requests.push_back(line);
  return p;
}

std::string attrs(const vxltest::Screen& s, int x, int y, int n) {
  std::string out;
  char hex[3];
  for (int i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", s.attr(x + i, y));
    out += hex;
  }
  return out;
}

std::string text(const vxltest::Screen& s) {
  std::string out;
  for (size_t y = 0; y < s.rows(); ++y) out += s.row(static_cast<int>(y)) + "\n";
  return out;
}

}  // namespace screentest
