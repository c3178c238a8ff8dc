// The panel's Stop section: why the target stopped, in words the user knows.
#pragma once

#include <cstdint>
#include <string>

namespace kmx::panel {

// The host's words for the stop when it made them (a breakpoint or a
// watchpoint of the command line), else the machine's (a signal, how the
// program ended), else the stop reason's: the processor exception's name,
// "breakpoint trap", "debug trap", "stopped where asked" (a step or a
// go-to that ended as asked), "break key", a signal's name ("SIGABRT") for
// a signal that no exception explains, and for the end of the program
// `ended` (Backend::end_description) or "the program ended".
std::string stop_words(uint32_t result, const std::string& host_words, const std::string& machine_words, const std::string& ended);

}  // namespace kmx::panel
