/*
 * Separates a terminal's answers from typed bytes and wraps frames for synchronised output.
 * read_query_answers() keeps no state between calls, so an answer cut off in one read is
 * recognised only if its rest is passed again ahead of the new bytes.
 */
#include "kormalix/displays/terminal/frames.h"

namespace kmx::terminal {

namespace {

constexpr std::string_view kBegin = "\033[?2026h", kEnd = "\033[?2026l";

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

QueryAnswers read_query_answers(std::string_view in) {
  QueryAnswers a;
  size_t i = 0;
  while (i < in.size()) {
    if (!in.substr(i).starts_with("\033[?")) {
      a.rest += in[i++];
      continue;
    }
    // Parameters (digits and ';'), then '$' 'y' or 'c'.
    size_t j = i + 3;
    while (j < in.size() && (digit(in[j]) || in[j] == ';')) ++j;
    // For an answer of ESC [ ? 2026 ; 2 $ y this is "2026;2", without the three bytes of prefix.
    const std::string_view params = in.substr(i + 3, j - i - 3);
    if (j < in.size() && in[j] == 'c') {
      a.finished = true;
      i = j + 1;
    } else if (j + 1 < in.size() && in[j] == '$' && in[j + 1] == 'y') {
      // Set or reset, the terminal knows the mode; other reports are dropped without touching the
      // flag.
      if (params == "2026;1" || params == "2026;2") a.synchronised = true;
      i = j + 2;
    } else {
      // Not an answer (or one cut off): kept as it came.
      a.rest += in[i++];
    }
  }
  return a;
}

std::string framed(std::string_view frame, bool synchronised) {
  if (frame.empty()) return {};
  if (!synchronised) return std::string(frame);
  std::string out;
  out.reserve(kBegin.size() + frame.size() + kEnd.size());
  out += kBegin;
  out += frame;
  out += kEnd;
  return out;
}

}  // namespace kmx::terminal
