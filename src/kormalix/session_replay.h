// The debugger's keys in a replayable session (backends/pc/session_log.h):
// recorded as the display gives them, each at the machine's instruction
// count, or, in a replay, given from the log until its keys are done and
// from the display itself after that, so that the user goes on from the
// replayed state.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kormalix/backends/pc/session_log.h"
#include "kormalix/display.h"

namespace kmx {

// `inner` outlives the result. `handover` is called once, when a replay's
// keys are done, before the display's own first key.
std::unique_ptr<Display> session_display(Display& inner, SessionLog& log, std::function<void()> handover);

// --replay-session=FILE: the file read and checked against the image (and
// data file) of `bo`; the options that shaped the machine then are put
// into `bo` and `ex`. Empty, or why the session cannot be replayed (a
// usage error).
std::string open_replay(const std::string& path, BackendOptions& bo, std::vector<std::string>& ex, std::optional<SessionLog>& log);
// --save-session=PATH: a log that records, with the machine's facts of
// `bo`; empty, or why not (PATH's folder cannot be written).
std::string open_recording(const std::string& path, const BackendOptions& bo, const std::vector<std::string>& ex, std::optional<SessionLog>& log);
// The recorded session, ended in `end`, written to `path` whole or not at
// all: empty, or why not.
std::string save_recording(const SessionLog& log, const std::string& path, const SessionEnd& end);
// How a replay ended, against the recorded end: true when in the same
// state, with the words for the user.
bool replay_verdict(const SessionLog& log, const SessionEnd& now, std::string& words);

}  // namespace kmx
