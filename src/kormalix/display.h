// The displays through which the user sees the machine and types keys.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kormalix/host_layer.h"
#include "kormalix/keys.h"

namespace kmx {

class MachineMemory;

class Display {
 public:
  virtual ~Display() = default;

  // Shows the machine's screen as it stands. Called whenever a request
  // arrives from the debugger.
  virtual void repaint(const MachineMemory& m) = 0;

  // The debugger waits for a key: blocks until one is typed. Returns
  // nothing when the session ends (a closed window, a key script that ran
  // out, end of input, a signal to the host; the reason is in why()), and
  // also, with closed() still false, when `watch_fd` (if not -1) becomes
  // readable or hangs up: the host watches the debugger's socket there, so
  // that a debugger that died is noticed without a key.
  virtual std::optional<Key> wait_key(const MachineMemory& m, int watch_fd) = 0;

  // While the target runs: keys typed so far, waiting up to timeout_ms for
  // the first one, or until `fd` (if not -1) is readable. An ended session
  // shows as closed().
  virtual std::vector<Key> poll_keys(const MachineMemory& m, int timeout_ms, int fd) = 0;

  // The next key for the debugger when it is already there (typed ahead,
  // held down, next in a key script) and `wanted` takes it: it is then the
  // caller's. Nothing, without waiting, otherwise; a key script's command
  // or capture is no key.
  virtual std::optional<Key> take_waiting_key(const std::function<bool(const Key&)>& wanted) {
    (void)wanted;
    return std::nullopt;
  }
  // False when no key can come for a running target any more (a key script
  // whose next word is not a key for it); a person can always type.
  virtual bool keys_may_come() const { return true; }

  virtual bool closed() const = 0;
  virtual std::string why() const = 0;

  // The host's own lines. Each call replaces what the last one gave; the
  // next repaint draws them. A display without room for the panel keeps
  // it for a capture (headless panel:FILE) or ignores it.
  //
  // The context panel, beside the debugger's 80 columns, top to bottom:
  // at most panel_size() rows of panel_size() columns.
  virtual void set_panel(std::vector<HostLine> lines) { (void)lines; }
  // Lines over the bottom rows of the screen (the command line and short
  // answers), the last line on the screen's last row; with `page`, the
  // lines take the whole display instead (a long answer, the panel shown
  // full-screen). Empty: the debugger's screen alone, exactly as it is.
  virtual void set_overlay(std::vector<HostLine> lines, bool page) {
    (void)lines;
    (void)page;
  }
  // The room beside the debugger's screen for the panel: columns and rows,
  // {0, 0} when there is none (a terminal narrower than 80 + 40 columns,
  // --panel=off). A page takes page_size().
  struct Size {
    int columns = 0;
    int rows = 0;
    bool operator==(const Size&) const = default;
  };
  virtual Size panel_size() const { return {}; }
  virtual Size page_size() const { return {80, 50}; }
  // The user wants the panel (not --panel=off): where it has no room
  // beside the screen, Tab shows it as a page.
  virtual bool panel_on() const { return false; }
  // The command of a key script's ":COMMAND" word: the key that wait_key
  // gave for it is ':', and this is the command's text (without the colon)
  // until the next wait_key. Nothing for a ':' that a person typed.
  virtual std::optional<std::string> scripted_command() { return std::nullopt; }

  // Non-zero when something the display was asked to do could not be done
  // (a capture that could not be written): the host's exit status when the
  // session otherwise ends with 0.
  virtual int exit_status() const { return 0; }
};

}  // namespace kmx
