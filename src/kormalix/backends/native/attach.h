// Attaching to a program that runs already (`kormalix --attach=PID`): what
// the native backend shows of a process that keeps its own terminal. The
// seizing and the letting go are Tracee's (attach.cpp).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "kormalix/backends/common/terminal.h"

namespace kmx::native {

using common::Cell;
using common::Terminal;

// The one line that views 0 and 1 show instead of the program's screen:
// where its standard output goes (from /proc/PID/fd/1), at most 80 columns.
std::string attached_output_line(pid_t pid);

// A screen of `rows` rows with `line` on the first.
std::vector<Cell> one_line_view(const std::string& line, int rows);

}  // namespace kmx::native
