// The terminal given back when the host crashes: the saved modes put back
// and the terminal's exit sequences written, from the emergency hook of the
// fatal signals (signals.h).
#pragma once

#include <termios.h>

#include <string_view>

namespace kmx::terminal {

// From now on a crash writes exit_seq to fd and puts back the modes
// `saved` (the sequence is cut at a few hundred bytes).
void arm_crash_restore(int fd, const termios& saved, std::string_view exit_seq);
// The normal way out took over: a crash leaves the terminal alone.
void disarm_crash_restore();

}  // namespace kmx::terminal
