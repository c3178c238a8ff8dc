// A session of the real host (test backend, headless) and the real debugger:
// a state file, a key script, the screens it dumped and the requests the
// host served.
#pragma once

#include <string>
#include <vector>

#include "support.h"

namespace screentest {

struct Play {
  vxltest::RunResult result;
  std::vector<vxltest::Screen> shots;  // one for each "@" of the script, in order
  std::vector<std::string> dumps;      // the same shots as the text dumps the host wrote
  std::vector<std::string> requests;   // the INT 66h requests after registration: refresh, trace, goto, run, show
};

// Runs a session. In `keys`, each word "@" takes a dump of the screen when
// the debugger next waits for a key; the other words are key names as the
// headless display reads them.
Play play(const std::string& state, const std::string& keys);

// Cells of one row as text and as a string of two hexadecimal digits a cell.
std::string attrs(const vxltest::Screen& s, int x, int y, int n);

// The whole screen as text, for comparing two screens in one assertion.
std::string text(const vxltest::Screen& s);

}  // namespace screentest
