#include "kormalix/displays/headless/headless.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "kormalix/displays/headless/capture_file.h"
#include "kormalix/machine_memory.h"
#include "kormalix/panel/text.h"
#include "kormalix/screen/screen.h"
#include "kormalix/signals.h"

namespace kmx {

namespace {

// A word that is neither a key name nor one character. A number or a word
// of text is not typed as its characters (a script must keep "F10" and
// "F1 0" apart), so for one that does not look like a key name (those start
// with a capital) the message says how to type it.
std::invalid_argument unknown_key(const std::string& word) {
  std::string m = "key script: unknown key '" + word + "'";
  if (word.size() > 1 && !(word[0] >= 'A' && word[0] <= 'Z')) {
    std::string spelled;
    for (char c : word.substr(0, 8)) spelled += (spelled.empty() ? "" : " ") + std::string(1, c);
    m += "; a word is a key name or one character, so type it one character a word: '" + spelled + (word.size() > 8 ? " ..." : "") + "'";
  }
  return std::invalid_argument(m);
}

}  // namespace

std::vector<std::string> script_words(const std::string& script) {
  std::vector<std::string> words;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  for (size_t i = 0; i < script.size();) {
    if (blank(script[i])) {
      ++i;
      continue;
    }
    std::string w;
    const bool command = script[i] == ':' && i + 1 < script.size() && !blank(script[i + 1]);
    for (; i < script.size() && !blank(script[i]); ++i) {
      if (command && script[i] == '\\' && i + 1 < script.size()) ++i;
      w += script[i];
    }
    words.push_back(std::move(w));
  }
  return words;
}

std::deque<ScriptItem> parse_key_script(const std::string& script) {
  std::deque<ScriptItem> items;
  for (const std::string& word : script_words(script)) {
    if (word.size() > 1 && word[0] == ':') {
      items.push_back({ScriptItem::Kind::Command, key_for_char(':'), word.substr(1)});
    } else if (word.starts_with("dump:") && word.size() > 5) {
      items.push_back({ScriptItem::Kind::Dump, {}, word.substr(5)});
    } else if (word.starts_with("panel:") && word.size() > 6) {
      items.push_back({ScriptItem::Kind::Panel, {}, word.substr(6)});
    } else if (word.starts_with("png:") && word.size() > 4) {
      items.push_back({ScriptItem::Kind::Png, {}, word.substr(4)});
    } else if (word.size() > 1 && word[0] == '>') {
      const auto k = key_by_name(word.substr(1));
      if (!k) throw unknown_key(word.substr(1));
      items.push_back({ScriptItem::Kind::RunKey, *k, {}});
    } else {
      const auto k = key_by_name(word);
      if (!k) throw unknown_key(word);
      items.push_back({ScriptItem::Kind::Key, *k, {}});
    }
  }
  return items;
}

namespace {

class HeadlessDisplay final : public Display {
 public:
  // The panel is built only for a script that captures it: nobody sees it
  // otherwise, and a stop then costs what it costs without it.
  HeadlessDisplay(std::deque<ScriptItem> items, bool panel)
      : items_(std::move(items)),
        panel_room_(panel && std::any_of(items_.begin(), items_.end(), [](const ScriptItem& i) { return i.kind == ScriptItem::Kind::Panel; })) {}

  void repaint(const MachineMemory&) override {}

  std::optional<Key> wait_key(const MachineMemory& m, int) override {
    command_.reset();
    if (closed_) return std::nullopt;
    captures(m);
    if (closed_) return std::nullopt;
    if (signal_pending()) return close("the host was asked to stop");
    if (items_.empty()) return close("key script ended; session closed");
    if (items_.front().kind == ScriptItem::Kind::RunKey) {
      // A mistake of the script's: the session ends as a failed one.
      mistaken_ = true;
      return close("key script: a key for a running target came while the debugger waits for a key");
    }
    const Key k = items_.front().key;
    if (items_.front().kind == ScriptItem::Kind::Command) command_ = items_.front().path;
    items_.pop_front();
    return k;
  }

  std::optional<Key> take_waiting_key(const std::function<bool(const Key&)>& wanted) override {
    if (closed_ || items_.empty() || items_.front().kind != ScriptItem::Kind::Key || !wanted(items_.front().key)) return std::nullopt;
    const Key k = items_.front().key;
    items_.pop_front();
    return k;
  }

  std::optional<std::string> scripted_command() override { return std::exchange(command_, std::nullopt); }
  // The lines are kept, not drawn: dump: and png: capture the machine's
  // 80 x 50 cells alone.
  void set_overlay(std::vector<HostLine> lines, bool page) override {
    overlay_ = std::move(lines);
    overlay_page_ = page;
  }

  std::vector<Key> poll_keys(const MachineMemory&, int timeout_ms, int fd) override {
    if (!closed_ && !items_.empty() && items_.front().kind == ScriptItem::Kind::RunKey) {
      const Key k = items_.front().key;
      items_.pop_front();
      return {k};
    }
    if (signal_pending()) {
      close("the host was asked to stop");
      return {};
    }
    if (timeout_ms != 0) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {signal_fd(), POLLIN, 0}};
      ::poll(fds, 2, timeout_ms);
    }
    return {};
  }

  void set_panel(std::vector<HostLine> lines) override { panel_ = std::move(lines); }
  Size panel_size() const override { return panel_room_ ? kHeadlessPanel : Size{}; }

  bool keys_may_come() const override { return !items_.empty() && items_.front().kind == ScriptItem::Kind::RunKey; }
  bool closed() const override { return closed_; }
  std::string why() const override { return why_; }
  int exit_status() const override { return failed_captures_ || mistaken_ ? 1 : 0; }

 private:
  std::nullopt_t close(std::string why) {
    closed_ = true;
    why_ = std::move(why);
    return std::nullopt;
  }

  void captures(const MachineMemory& m) {
    while (!items_.empty() && (items_.front().kind == ScriptItem::Kind::Dump || items_.front().kind == ScriptItem::Kind::Png ||
                               items_.front().kind == ScriptItem::Kind::Panel)) {
      const ScriptItem item = items_.front();
      items_.pop_front();
      bool ok;
      if (item.kind == ScriptItem::Kind::Dump) {
        ok = write_capture(item.path, text_dump(m));
      } else if (item.kind == ScriptItem::Kind::Panel) {
        ok = write_capture(item.path, panel::panel_text(panel_));
      } else {
        ok = write_png(item.path, render(m));
      }
      // A capture that cannot be written is reported at once and the
      // script goes on; the session then ends with status 1 (as a shell
      // script's failed command is reported and counted, not fatal).
      if (!ok) {
        std::fprintf(stderr, "kormalix: cannot write %s: %s\n", item.path.c_str(), std::strerror(errno));
        failed_captures_ = true;
      }
    }
  }

  std::deque<ScriptItem> items_;
  bool panel_room_;
  std::vector<HostLine> panel_;
  std::optional<std::string> command_;  // the command of the ':' just given
  std::vector<HostLine> overlay_;
  bool overlay_page_ = false;
  bool closed_ = false;
  bool failed_captures_ = false;
  bool mistaken_ = false;  // the script went wrong
  std::string why_;
};

}  // namespace

std::unique_ptr<Display> make_headless_display(const std::string& script, bool panel) {
  return std::make_unique<HeadlessDisplay>(parse_key_script(script), panel);
}

}  // namespace kmx
