// A backend for tests: it runs nothing, and plays back the states that a
// state file describes, one state for each request that moves the target.
//
// State file, one command a line ('#' starts a comment):
//   reg NAME=HEX ...        eax ebx ecx edx esi edi esp ebp eip eflags
//   mem ADDR HEX HEX ...    bytes of memory from ADDR (others read as 00)
//   fill ADDR COUNT HEX     COUNT bytes of the value HEX from ADDR
//   sys NAME=HEX ...        sys_type heap_base heap_top heap_cur file_base
//   mode HEX                the display mode field
//   irqs HEX                interrupt lines reported at the next request
//   data HEX                the data window's address at start
//   result HEX              the stop reason of the request that reaches this state
//   sym NAME HEX            a symbol of the target (resolve, describe)
//   watch N                 the stop that reaches this state is watchpoint N's
//   frame HEX               a frame of the backtrace from this state, innermost first
//   step                    the lines after it form the state reached by the
//                           next trace, go to or run; states build on each other
// After the last state every request stops with the last state's result.
// Addresses below 1000h cannot be read (try_read_memory) or written.
// Register and memory edits change the current state; restart goes back
// to the first state as the file gave it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kormalix/backend.h"

namespace kmx {

std::unique_ptr<Backend> make_test_backend(const BackendOptions& options);
// What a test backend was asked to do, one line a call that changes the
// machine: "breakpoints 401000 401005", "watchpoints W500000:4",
// "run", "run_to 401005", "set eip 401000", "write 500000 05",
// "restart".
std::vector<std::string> test_backend_calls(Backend& b);

}  // namespace kmx
