// The host's request server: it answers the debugger's requests over the
// request link in the machine, with the backend that runs the target and
// the display that shows the screen and takes the keys.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kormalix/backend.h"
#include "kormalix/commands/console.h"
#include "kormalix/display.h"
#include "kormalix/machine_memory.h"
#include "kormalix/panel/panel.h"
#include "kormalix/unique_fd.h"
#include "machine/block.h"
#include "machine/protocol.h"

namespace kmx {

// The debugger as the request server sees it: the host's end of the
// request link, the debugger's output, and its end. DebuggerProcess is the
// real one; tests play the debugger in the same process.
class DebuggerEnd {
 public:
  virtual ~DebuggerEnd() = default;
  virtual int socket() const = 0;     // the host's end of the request link's socket
  virtual int stdout_fd() const = 0;  // non-blocking; -1 when there is none
  virtual int stderr_fd() const = 0;  // non-blocking; -1 when there is none
  virtual int wait() = 0;             // waits for the debugger to end: its wait status
  virtual void kill_now() = 0;
};

// What the host says when the target waits for input that the key script
// cannot give (`where`: the backend's words for the wait).
std::string no_key_left_message(const std::string& where);

// What every run that the display serves shares (the way to --start, the
// debugger's requests): the keys typed for the target, the break key
// apart, and the end when the target waits for input that no key can come
// for.
class DisplayRunControl : public RunControl {
 public:
  explicit DisplayRunControl(Display& d) : display_(d) {}
  std::vector<Key> take_keys() override { return std::exchange(typed_, {}); }
  bool ending() const override { return ending_; }
  bool input_wanted(const std::string& where) override;
  // Where the target waited for input that could not come, if it did.
  const std::string& stuck() const { return stuck_; }

 protected:
  // The display's keys while the target runs (see Display::poll_keys):
  // true when the break key was among them.
  bool take_display_keys(const MachineMemory& m, int timeout_ms, int fd);

  Display& display_;
  std::vector<Key> typed_;
  bool ending_ = false;

 private:
  std::string stuck_;
};

class Session {
 public:
  // `log`, when not null, gets one line per request.
  Session(MachineMemory& m, Backend& b, Display& d, DebuggerEnd& debugger, FILE* log = nullptr)
      : machine_(m), backend_(b), display_(d), debugger_(debugger), log_(log), console_(b) {}

  // The host's command line: the options the target was started with
  // (run and restart take the same way to the start; their --break places
  // are breakpoints 1..N) and the --ex commands, run at the first key
  // read. False, with `error`, when a place cannot be set.
  bool set_commands(const BackendOptions& start, std::vector<std::string> ex, std::string& error);

  // Serves requests until the debugger ends or the session is closed.
  // Returns the host's exit status: the debugger's own, 128 + the signal
  // that ended the debugger or the host, 1 for a debugger that broke the
  // protocol or a target that waits for input none can give (a key script
  // that has run out), 0 when the display ended the session.
  int serve();
  // What the debugger wrote to its standard error (the first kStderrKept bytes).
  static constexpr size_t kStderrKept = 64 * 1024;
  std::string collected_stderr() const { return stderr_text_; }
  // Why the session ended, when it was not the debugger's own choice.
  std::string end_message() const { return end_message_; }

 private:
  enum class Next { Request, Gone, Signal, Fault };
  Next next_request(Request& rq, size_t& received);
  bool post_reply(const Reply& rp);
  bool handle(const Request& rq, Reply& rp);
  void int66(const Request& rq, Reply& rp);
  void fill(StateBlock& b, bool everything);
  bool inside_instruction_at_eip(uint32_t address);
  int wait_set();
  void drain_debugger_output();
  void teletype(char c);
  // The context panel for the stop, where the display has room for it:
  // built once a stop (panel_due_), before the display's repaint.
  void show_panel();
  // The command line (commands.cpp of the session): the debugger's next
  // key, after the host's own keys and commands; false when the session
  // ends.
  bool next_key();
  void push_key(Key k);
  // The debugger's next key for a trace's reply (kmx::carry_key), when the
  // display already has one that the key filter would pass untouched.
  uint32_t carry_next_key();
  bool prompt();
  void run_command(const std::string& line);
  bool show_answer(const std::string& line, const commands::Outcome& o);
  void clear_overlay();
  // A host message over the bottom rows until the next key (and in the
  // panel's answers).
  void tell(const std::string& words);
  // A key that goes no further: the host's words for why, seen at once.
  void refuse_key(const std::string& why);
  // An answer kept for the panel: the last kAnswersKept of them.
  void keep_answer(const std::string& line);
  // What the panel is told of the stop besides the machine's state.
  panel::StopContext stop_context() const;
  // The panel in place of the whole screen until a key: false when the
  // session ends meanwhile.
  bool show_panel_page();
  using Backwards = commands::Outcome::Back;
  static std::optional<Backwards> backwards_key(Key k);
  // The debugger's moving request served backwards, as `back` asks.
  uint32_t backwards(Backwards back, RunControl& rc);
  // A run or go-to under the breakpoint rules: a stop that a condition or
  // an ignore count passes over is resumed at once.
  uint32_t settle(uint32_t result, RunControl& rc, const std::function<uint32_t()>& again);
  std::string restart_target();
  void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  MachineMemory& machine_;
  Backend& backend_;
  Display& display_;
  DebuggerEnd& debugger_;
  FILE* log_;
  std::deque<uint8_t> key_bytes_;
  uint32_t last_result_ = kStopOrdinary;
  std::string stderr_text_;
  std::string end_message_;
  uint32_t debugger_bell_ = 0;  // the debugger's doorbell at the last request taken
  UniqueFd wait_set_;           // what a running target's waits watch besides the display
  bool ending_ = false;         // a request ended because the session ends
  std::string stuck_;           // why: the target waits for input that cannot come
  panel::Panel panel_;
  bool panel_due_ = true;  // the target moved (or the host changed it) since the panel was built

  commands::Console console_;
  std::optional<BackendOptions> start_;
  std::deque<std::string> ex_;             // --ex commands not yet run
  bool answer_shown_ = false;              // an answer is over the screen until the next key
  std::optional<uint32_t> serve_run_to_;   // the debugger's next go-to is this run to (until, finish)
  // The debugger's next moving request is served backwards (Shift+F7,
  // Shift+F8, Shift+F9, the reverse-* commands).
  Backwards serve_backwards_ = Backwards::No;
  bool serve_refresh_ = false;             // its next refresh puts the data window back (a state edit's Right)
  std::vector<std::string> answers_;       // the last answers, oldest first
  std::string stop_words_;                 // the host's words for the last stop
  // The debugger's next key read is its stop message's (after every run,
  // and a trace or go-to that did not end as asked) or a view's: the key
  // it takes only puts the message or the view away.
  bool message_wait_ = false;
};

}  // namespace kmx
