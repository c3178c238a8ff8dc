// What a stub's stop reply means for the debugger: the kind of stop, the
// signal in the host's numbers, and for a signal the processor exception
// that raised it (the stop reason), judged from the bytes of the code. The
// stub tells nothing of the fault beyond the signal, so its si_code is
// guessed as a kernel would have set it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <optional>
#include <string>

#include "kormalix/backends/remote/points.h"

namespace kmx::remote {

// The remote protocol's signal numbers (GDB's own) as the host's, and back.
int host_signal(int gdb_signal);
int gdb_signal(int host_signal);

enum class StopKind {
  Signal,  // the target stopped with a signal (SIGTRAP for a step or a breakpoint)
  Exited,  // it exited (sig: the exit status)
  Killed,  // a signal ended it
  Break,   // the break we asked for
  Gone,    // the stub went away
};

struct Stop {
  StopKind kind = StopKind::Signal;
  int sig = 0;           // the host's signal number (Exited: the exit status)
  bool swbreak = false;  // the stub says a breakpoint stopped it (swbreak or hwbreak)
  std::string thread;    // the thread that stopped, as the stub names it ("thread:" of a T reply), or empty
  std::optional<WatchKey> watch;  // a watchpoint made the stop: its key
};

// An 'S', 'T', 'W' or 'X' reply; `interrupted`: we sent the break, so a
// SIGINT (or no signal, as some stubs answer 03h) is that break. Throws
// ProtocolError for an empty, malformed or unknown reply.
Stop parse_stop(const std::string& reply, bool interrupted);

// The length of the breakpoint instruction at `code`: 1 for INT3 (CCh), 2
// for INT 3 (CDh 03h), 0 for any other.
size_t breakpoint_instruction_length(std::span<const uint8_t> code);

// A signal stop as the debugger reports it.
struct SignalStop {
  // Where EIP is to be: after the program's own INT3 or INT 3, where a
  // stub that reports swbreak has backed EIP up by one (onto the INT3, or
  // into INT 3): the trap leaves EIP after the instruction, as the
  // processor does; else where it is.
  uint32_t eip = 0;
  int code = 0;                  // the si_code a kernel would have given
  std::array<uint8_t, 16> at{};  // the code at that EIP
  std::array<uint8_t, 2> before{};  // the two bytes before it
  uint32_t reason = 0;           // the stop reason (common::stop_for_signal)
};
// Reads memory of the target (FFh where it cannot).
using ReadMemory = std::function<void(uint32_t address, std::span<uint8_t> out)>;
SignalStop translate_signal(const Stop& stop, uint32_t eip, const ReadMemory& read);

}  // namespace kmx::remote
