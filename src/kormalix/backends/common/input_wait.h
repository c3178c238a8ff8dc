// Whether a program blocked in a system call waits for input from its
// terminal alone, with nothing else that could end the wait: a read of the
// terminal, or a poll or select family call whose every descriptor is the
// terminal, watched for input, with no timeout. A wait with a timeout ends
// by itself, and one that also watches another descriptor may end by it:
// neither is taken for a wait for input.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kmx::common {

// A line of /proc/PID/syscall: the call's number, its six arguments, the
// stack pointer and the program counter. Nothing when the process is
// running or not in a system call.
struct BlockedCall {
  long number = -1;
  uint32_t args[6] = {};
  uint32_t pc = 0;
};
std::optional<BlockedCall> parse_blocked_call(std::string_view line);

// What the rule asks of the process: its memory (false when not all of it
// could be read) and whether a descriptor of it is its terminal.
struct ProcessLooks {
  std::function<bool(uint32_t address, std::span<uint8_t> out)> read;
  std::function<bool(int fd)> is_terminal;
};

// Where the call waits for input from the terminal ("a poll of its
// terminal, fd 0, with no timeout, at EIP 0804A0B2h"), or empty.
std::string terminal_input_wait(const BlockedCall& call, const ProcessLooks& look);

}  // namespace kmx::common
