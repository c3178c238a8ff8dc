/*
 * Loads source files on demand and cuts out the lines to show. line and around both go through
 * file, which tries the possible folders in turn and keeps the outcome in files_, including a
 * failure. read_source does the loading and source_text_lines the splitting, so tabs are already
 * expanded in what is kept.
 */
#include "kormalix/panel/source.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace kmx::panel {

namespace {

// A file larger than this is no source to show (a device, a huge log).
constexpr off_t kMaxSourceBytes = 16 << 20;

std::optional<std::vector<std::string>> read_source(const std::string& path) {
  struct stat st;
  // The file is checked before it is opened, because opening or reading something like a pipe
  // could block.
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSourceBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return source_text_lines(text.str());
}

}  // namespace

std::vector<std::string> source_text_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string l;
  for (const char c : text) {
    if (c == '\n') {
      lines.push_back(std::move(l));
      l.clear();
    } else if (c == '\t') {
      // Fills up to the next multiple of 8: after 3 characters it adds 5 blanks, at a multiple of
      // 8 a full 8.
      l.append(8 - l.size() % 8, ' ');
    } else if (c != '\r') {
      l += c;
    }
  }
  // Keeps a last line without its newline, while a text that ends in a newline gets no extra empty
  // line.
  if (!l.empty()) lines.push_back(std::move(l));
  return lines;
}

void SourceFiles::look_beside(std::string program_path) {
  const size_t slash = program_path.rfind('/');
  beside_ = slash == std::string::npos ? std::string(".") : program_path.substr(0, slash);
  // What was found or missed with the old folder may no longer hold. This also ends the life of
  // the pointers that file has returned.
  files_.clear();
}

const std::vector<std::string>* SourceFiles::file(const SourcePlace& place) {
  const std::string key = place.path + '\n' + place.file;
  auto it = files_.find(key);
  if (it == files_.end()) {
    std::optional<std::vector<std::string>> f = read_source(place.path);
    if (!f && !beside_.empty() && !place.file.empty()) f = read_source(beside_ + "/" + place.file);
    if (!f && !place.file.empty()) f = read_source(place.file);
    // A miss is stored as well, so a missing file is not searched for at every stop. Later
    // insertions into a map leave the returned pointer valid.
    it = files_.emplace(key, std::move(f)).first;
  }
  return it->second ? &*it->second : nullptr;
}

std::optional<std::string> SourceFiles::line(const SourcePlace& place) {
  const std::vector<std::string>* f = file(place);
  if (f == nullptr || place.line <= 0 || static_cast<size_t>(place.line) > f->size()) return std::nullopt;
  return (*f)[static_cast<size_t>(place.line) - 1];
}

std::vector<HostLine> SourceFiles::around(const SourcePlace& place, int rows) {
  std::vector<HostLine> out;
  const std::vector<std::string>* f = file(place);
  if (f == nullptr || rows <= 0 || place.line <= 0 || static_cast<size_t>(place.line) > f->size()) return out;
  const int n = static_cast<int>(f->size());
  int first = std::max(1, place.line - (rows - 1) / 2);
  const int last = std::min(n, first + rows - 1);
  first = std::max(1, last - rows + 1);
  for (int i = first; i <= last; ++i) {
    const bool current = i == place.line;
    std::string number = std::to_string(i);
    if (number.size() < 5) number.insert(0, 5 - number.size(), ' ');
    out.push_back({{current ? "=>" : "  ", kHostMark}, {number + "  ", current ? kHostMark : kHostDim},
                   {(*f)[static_cast<size_t>(i) - 1], current ? kHostMark : kHostPlain}});
  }
  return out;
}

}  // namespace kmx::panel
