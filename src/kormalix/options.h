// The host's command line: its options, then the target and the target's
// own arguments.
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kormalix/backend.h"

namespace kmx {

// The exit status of a command line that cannot be used.
inline constexpr int kUsageError = 2;

// The machine that --core selects: its target the core file, its one
// argument the program.
inline constexpr char kCoreMachine[] = "core";

// The machine that records a run and replays it with its own record and
// replay (--record, --replay): QEMU's.
inline constexpr char kRecordingMachine[] = "qemu";

struct Options {
  std::string machine;              // --machine; empty: the first backend
  std::string display;              // --display; empty: the default display
  std::optional<std::string> keys;  // --keys
  std::string keys_file;            // --keys-file; "-": standard input
  std::optional<std::string> data;  // --data
  std::optional<std::string> stdin_file;  // --stdin
  std::string debugger;             // --debugger; empty: vextrel beside the host
  std::string request_log;          // --request-log; empty: none

  std::optional<std::string> start;  // --start=WHERE; none: the program's entry point
  std::vector<std::string> breaks;   // --break=WHERE, each time it is given

  std::vector<std::string> ex;       // --ex=COMMAND, each: the host's commands at the first screen, in order
  std::string panel;                 // --panel: off, right; empty: right where there is room

  int attach = 0;                   // --attach: the running process to debug instead of a target
  std::optional<std::string> connect;  // --connect
  std::string stub;                    // --stub
  std::optional<std::string> boot;     // --boot: disk or floppy (qemu)
  std::optional<std::string> core;     // --core: a core file to read; the target, when given, is its program
  // Kernel debugging (qemu).
  std::string catch_what;  // --catch: "exceptions"; empty: none caught
  std::string magic_break;  // --magic-break: on, off; empty: on
  // Going backwards (the emulated PC): the bytes its history of checkpoints
  // may take (--history=SIZE, 0: none).
  std::optional<std::string> history_text;
  uint64_t history = uint64_t{256} << 20;
  // A replayable session (the emulated PC): the file it is saved to at the
  // end (--save-session=FILE), or the one it is replayed from
  // (--replay-session=FILE); empty: neither.
  std::string save_session;
  std::string replay_session;
  // QEMU's record and replay (qemu): the log of the run to write or to replay.
  std::optional<std::string> record;  // --record=FILE
  std::optional<std::string> replay;  // --replay=FILE
  std::string target;
  std::vector<std::string> args;
  bool help = false;
  bool version = false;
};

// Options come before the target; everything after the target is its own.
// Each option with a value takes it as --name=VALUE or as the next word.
// False, with `error` saying why, when the command line cannot be used.
bool parse_options(int argc, const char* const* argv, Options& o, std::string& error);

// Why the options cannot go with machine `m` (an option another machine
// takes, two that exclude each other, a target that the stub holds), or
// empty when they can. The command line's other faults are
// parse_options()'s.
std::string machine_refusal(const Options& o, const BackendEntry& m);

// The bytes of --history=SIZE: a number with an optional K, M or G (or KiB,
// MiB, GiB: powers of 1024); nullopt when it is not one.
std::optional<uint64_t> parse_history_size(const std::string& s);

// The --help text, naming the backends (the first is the default) and the
// displays.
void usage(FILE* out, std::span<const BackendEntry> backends);

}  // namespace kmx
