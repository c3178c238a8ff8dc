/*
 * Greedy wrapping that carries the uncut remainder of a line from pass to pass.
 */
#include "kormalix/kernel/lines.h"

namespace kmx::kernel {

std::vector<std::string> wrap_lines(const std::vector<std::string>& lines, size_t width) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    std::string rest = line;
    std::string indent;
    // Room for at least two columns of text makes each pass consume something; widths 0 and 1
    // leave lines unwrapped.
    while (indent.size() + rest.size() > width && width > indent.size() + 1) {
      const size_t room = width - indent.size();
      size_t cut = rest.rfind(' ', room);
      if (cut == std::string::npos || cut == 0) cut = room;
      out.push_back(indent + rest.substr(0, cut));
      rest = rest.substr(rest[cut] == ' ' ? cut + 1 : cut);
      indent = "  ";
    }
    out.push_back(indent + rest);
  }
  return out;
}

}  // namespace kmx::kernel
