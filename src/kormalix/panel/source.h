// Source files as the panel shows them: read once and kept, looked for
// where the line information says (the compiler's directory joined), then
// beside the program, then in the current directory (gdb's $cdir:$cwd).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kormalix/backend.h"
#include "kormalix/host_layer.h"

namespace kmx::panel {

class SourceFiles {
 public:
  // The folder of the program, where its sources are looked for second.
  void look_beside(std::string program_path);
  // Line `place.line` of the place's file, tabs expanded; nothing when the
  // file or the line is not there.
  std::optional<std::string> line(const SourcePlace& place);
  // The lines around the place's, current one marked "=>" (kHostMark), at
  // most `rows`; empty when the file is not found.
  std::vector<HostLine> around(const SourcePlace& place, int rows);

 private:
  const std::vector<std::string>* file(const SourcePlace& place);
  std::string beside_;
  std::map<std::string, std::optional<std::vector<std::string>>> files_;  // by the place's path and name
};

// The lines of a text as the panel shows them: tabs to the next column of
// 8, carriage returns dropped.
std::vector<std::string> source_text_lines(const std::string& text);

}  // namespace kmx::panel
