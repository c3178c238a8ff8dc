// Whole frames to the terminal: the query for synchronised output (DEC
// private mode 2026, which a terminal answers through DECRQM when it holds
// its screen between `CSI ? 2026 h` and `CSI ? 2026 l`), what the terminal
// answers, and a frame wrapped for it. No terminal library here.
#pragma once

#include <string>
#include <string_view>

namespace kmx::terminal {

// Asked once at start: the mode report for 2026 (DECRQM), then the primary
// device attributes (DA1), which nearly every terminal answers; the answer
// to DA1 comes last, so that the wait ends at once also where the terminal
// does not know DECRQM.
inline constexpr std::string_view kSynchronisedQuery = "\033[?2026$p\033[c";

struct QueryAnswers {
  bool finished = false;      // the answer to DA1 came
  bool synchronised = false;  // the mode report for 2026 said 1 (set) or 2 (reset)
  std::string rest;           // every other byte, in order (keys typed meanwhile)
  friend bool operator==(const QueryAnswers&, const QueryAnswers&) = default;
};

// Reads the terminal's answers to kSynchronisedQuery out of what came from
// it: the mode report `CSI ? 2026 ; Ps $ y`, other mode reports (dropped)
// and the attributes `CSI ? ... c`. An answer cut off at the end stays in
// `rest` until more comes.
QueryAnswers read_query_answers(std::string_view in);

// The frame as it goes to the terminal: between the mode's set and reset
// where the terminal has it, else as it is; nothing for no frame.
std::string framed(std::string_view frame, bool synchronised);

}  // namespace kmx::terminal
