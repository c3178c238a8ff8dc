// A replayable session of the emulated PC: what a session took from
// outside, one event a line, so that the same image runs again to the same
// state bit for bit. The machine's runs are a function of its instruction
// count but for what the user and the real time add; each of those is an
// event at an instruction count here:
//
//   key N NAME          a key the debugger (or the host's command line) read,
//                       at instruction count N; `carried` for one taken
//                       ahead for a trace's reply (Display::take_waiting_key)
//   command TEXT        the command of a key script's ":TEXT" word, for the
//                       ':' key just before it
//   input N PLACE KEYS  keys typed for the target, given to it at count N
//   break N PLACE       the break key (or the session's end) stopped the
//                       request there
//   restart             the target was loaded again (its count starts anew)
//
// PLACE says where the machine looked: `tick` (a tick by instruction count
// during a run or trace), `slice` (a run's time slice ended: the replay
// stops the run at that very count), `sleep` (HLT or INT 16h sleeping:
// the round of its wait; `sleep-due` when the tick fell in the same round),
// `step` (a trace of a sleeping processor), `wait` (a wait for a key that
// no key could come for), `deliver` (between the deliveries of a kernel's
// exceptions to its own handlers). Sleeping ticks need no line: a round without an
// event is one the tick ended, as the replay assumes.
//
// The file starts with a format line and the image's SHA-256, then the
// options that shape the machine, and ends with the state the session
// ended in (`end N EAX EBX ECX EDX ESI EDI ESP EBP EIP EFLAGS`), without
// which the file is taken for a truncated one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kormalix/backend.h"
#include "kormalix/keys.h"

namespace kmx {

inline constexpr char kSessionFormat[] = "kormalix-session";
inline constexpr int kSessionVersion = 1;

// The SHA-256 of `bytes`, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const uint8_t> bytes);

// A key as a session file spells it: its script name where one names it
// exactly, else xAASS (ASCII and scan code in hexadecimal) with `d` or `u`
// for a press or a release.
std::string session_key_word(Key k);
std::optional<Key> parse_session_key_word(const std::string& word);

// Where the machine looked outside (see above).
enum class InputPlace : uint8_t { Tick, Slice, Sleep, SleepDue, Step, Wait, Deliver };

struct SessionEvent {
  enum class Kind : uint8_t { Key, Carried, Input, Break, Restart } kind = Kind::Key;
  uint64_t icount = 0;
  InputPlace place = InputPlace::Tick;
  std::vector<Key> keys;  // one for Key and Carried
  std::string text;       // Key: the command of a key script's ":TEXT" word
};

// The facts of the machine that a replay must find again.
struct SessionMachine {
  std::string image_sha256;
  std::string image_path;
  std::optional<std::string> data_sha256, data_path;
  std::optional<std::string> start;
  std::vector<std::string> breaks;
  std::vector<std::string> ex;
  bool magic_break = true;
  uint64_t history = 0;
};

struct SessionEnd {
  uint64_t icount = 0;
  Registers regs;
};

// The whole file, parsed or to be written.
struct SessionFile {
  SessionMachine machine;
  std::vector<SessionEvent> events;
  SessionEnd end;
};

// The file's text, and back: nullopt with `error` ("line 7: ...") for a
// file that is not one, of another version, truncated or corrupt.
std::string format_session(const SessionFile& f);
std::optional<SessionFile> parse_session(const std::string& text, std::string& error);

// The session as it goes: recorded into, or replayed from. The machine
// gives its inputs through record_input()/take_input(); the host's key side
// through the key functions. `count` is the machine's instruction count,
// set by the backend that serves the log.
class SessionLog {
 public:
  SessionLog() = default;  // recording
  explicit SessionLog(SessionFile replay) : file_(std::move(replay)), replay_(true) {}

  bool recording() const { return !replay_; }
  // A replay whose keys and inputs still come from the file: not once the
  // keys are done (finish_replay) or the replay went elsewhere; the user's
  // own keys and break key count again then.
  bool replaying() const { return replay_ && !done_; }
  bool is_replay() const { return replay_; }
  void finish_replay() { done_ = true; }
  const SessionFile& file() const { return file_; }
  SessionMachine& machine() { return file_.machine; }

  std::function<uint64_t()> count;
  uint64_t now() const { return count ? count() : 0; }

  // Recording.
  void record(SessionEvent e) { file_.events.push_back(std::move(e)); }
  void record_input(InputPlace p, std::vector<Key> keys) {
    record({SessionEvent::Kind::Input, now(), p, std::move(keys), {}});
  }
  void record_break(InputPlace p) { record({SessionEvent::Kind::Break, now(), p, {}, {}}); }
  // The file as it stands, ending in `end`.
  SessionFile finished(const SessionEnd& end) const {
    SessionFile f = file_;
    f.end = end;
    return f;
  }

  // Replaying: the machine's next input (Input or Break), if any is left.
  const SessionEvent* next_input() const { return next_of(input_pos_, true); }
  void take_input() { advance(input_pos_, true); }
  // The next input when it is for `place` at this very count.
  const SessionEvent* input_here(InputPlace p) const {
    const SessionEvent* e = next_input();
    return e && e->icount == now() && e->place == p ? e : nullptr;
  }
  // The debugger's next key, and the command that goes with it.
  const SessionEvent* next_key() const { return next_of(key_pos_, false); }
  // The command of the key just recorded.
  void record_command(std::string text) {
    if (!file_.events.empty()) file_.events.back().text = std::move(text);
  }
  void take_key() { advance(key_pos_, false); }
  bool keys_left() const { return next_key() != nullptr; }
  // The replay went off the recorded course: the rest of the log is not
  // used, and the words say where.
  void diverge(std::string words) {
    if (diverged_.empty()) diverged_ = std::move(words);
    input_pos_ = key_pos_ = file_.events.size();
    done_ = true;
  }
  const std::string& diverged() const { return diverged_; }

 private:
  static bool is_input(const SessionEvent& e) {
    return e.kind == SessionEvent::Kind::Input || e.kind == SessionEvent::Kind::Break || e.kind == SessionEvent::Kind::Restart;
  }
  const SessionEvent* next_of(size_t pos, bool input) const;
  void advance(size_t& pos, bool input);

  SessionFile file_;
  bool replay_ = false;
  bool done_ = false;
  size_t input_pos_ = 0, key_pos_ = 0;
  std::string diverged_;
};

// Writes `text` to `path` through a temporary file beside it and a rename,
// so that the file is either the old one or the whole new one; empty, or
// why not.
std::string write_file_atomically(const std::string& path, const std::string& text);

}  // namespace kmx
