// The session's key filter: the host's command line between the display's
// keys and the debugger's key queue.
#include <algorithm>

#include "kormalix/displays/overlay.h"
#include "kormalix/session.h"
#include "machine/scan_codes.h"

namespace kmx {

namespace {

constexpr char kPrompt[] = "(kmx) ";
constexpr int kScreenColumns = 80;
// An answer longer than this many lines takes a page of its own, as a view.
constexpr size_t kShortAnswer = 6;
// The answers the panel is given, the last ones.
constexpr size_t kAnswersKept = 12;

// The debugger's keys that move the target: F6 (go to the next
// instruction), F7, F8, F9.
bool moves_target(Key k) { return k.ascii == 0 && (k.scan == scan::F6 || k.scan == scan::F7 || k.scan == scan::F8 || k.scan == scan::F9); }

// A line of the overlay, filled to the screen's width in its attribute.
HostLine full_width(std::string text, uint8_t attr) {
  if (text.size() < kScreenColumns) text.resize(kScreenColumns, ' ');
  return {{std::move(text), attr}};
}

// The prompt with its cursor: the cell under the cursor in the screen's
// plain colours; a line longer than the row shows the part that holds
// the cursor.
HostLine prompt_line(const commands::LineEditor& e) {
  constexpr size_t kRoom = kScreenColumns - (sizeof kPrompt - 1) - 1;
  const std::string& whole = e.text();
  const size_t from = e.cursor() > kRoom ? e.cursor() - kRoom : 0;
  const std::string t = whole.substr(from, kRoom + 1);
  const size_t at = e.cursor() - from;
  HostLine l = {{kPrompt + t.substr(0, at), kHostPrompt}, {at < t.size() ? t.substr(at, 1) : std::string(" "), kHostPlain}};
  const size_t used = sizeof kPrompt - 1 + std::max(t.size(), at + 1);
  std::string rest = at < t.size() ? t.substr(at + 1) : std::string();
  if (used < kScreenColumns) rest.append(kScreenColumns - used, ' ');
  l.push_back({rest, kHostPrompt});
  return l;
}

}  // namespace

void Session::push_key(Key k) {
  if (k.ascii != 0) {
    key_bytes_.push_back(k.ascii);
  } else if (k.scan != 0) {  // Ctrl+Break has no bytes for the debugger
    key_bytes_.push_back(0);
    key_bytes_.push_back(k.scan);
  }
}

// Only a plain moving key is carried, and only when nothing of the host's
// waits for the key read: no key bytes or --ex command queued, no answer
// over the screen (a key puts it away), no stop message, no command's
// request to serve, a target that can move. The key read that the carried
// key saves would have passed it on untouched; the panel and the frame
// follow at the first key read that finds no key waiting, as frames wait
// for held keys anyway.
uint32_t Session::carry_next_key() {
  if (last_result_ != kStopOrdinary || message_wait_ || !key_bytes_.empty() || !ex_.empty() || answer_shown_ || serve_run_to_ ||
      serve_refresh_ || serve_backwards_ != Backwards::No || !backend_.cannot_move().empty())
    return 0;
  const std::optional<Key> k = display_.take_waiting_key([](const Key& key) { return key.press != Key::Press::Up && moves_target(key); });
  if (!k) return 0;
  return carry_key({2, {0, k->scan}});
}

void Session::clear_overlay() {
  if (!answer_shown_) return;
  answer_shown_ = false;
  display_.set_overlay({}, false);
}

bool Session::next_key() {
  for (;;) {
    while (!ex_.empty() && key_bytes_.empty()) {
      const std::string line = ex_.front();
      ex_.pop_front();
      run_command(line);
      if (display_.closed()) return false;
      show_panel();  // the panel shows the table and the answers
      display_.repaint(machine_);
    }
    if (!key_bytes_.empty()) return true;
    const std::optional<Key> k = display_.wait_key(machine_, debugger_.socket());
    if (!k) return false;
    if (answer_shown_) {
      clear_overlay();
      if (*k == kEsc) {  // Esc only puts the answer away
        display_.repaint(machine_);
        continue;
      }
    }
    if (k->ascii == ':' && k->press != Key::Press::Up) {
      if (const std::optional<std::string> line = display_.scripted_command()) {
        run_command(*line);
      } else if (!overlay_shows(machine_.video())) {
        // A view of the target's graphics: the prompt could not be seen, so
        // the key is the debugger's (it puts the view away).
        push_key(*k);
        return true;
      } else if (!prompt()) {
        return false;
      }
      show_panel();
      display_.repaint(machine_);
      continue;
    }
    if (!message_wait_ && k->press != Key::Press::Up) {
      // Shift+F7, F8, F9: the plain key to the debugger, the request it
      // makes for it served backwards; a machine that cannot go back says
      // why and the key goes no further.
      if (const std::optional<Backwards> back = backwards_key(*k)) {
        if (const std::string why = backend_.reverse_refusal(); !why.empty()) {
          refuse_key(why);
          continue;
        }
        serve_backwards_ = *back;
        push_key(extended_key(*back == Backwards::Trace ? scan::F7 : *back == Backwards::Step ? scan::F8 : scan::F9));
        return true;
      }
      // A target that cannot move keeps the debugger's screen as it is:
      // the host says why, and the key goes no further.
      if (moves_target(*k) && !backend_.cannot_move().empty()) {
        refuse_key(backend_.cannot_move());
        continue;
      }
      // Where the panel has no room beside the screen, Tab shows it in
      // place of everything until the next key, as a view (with
      // --panel=off the key is the debugger's, which has no command for it).
      if (*k == Key{'\t', 0x0F} && display_.panel_on() && display_.panel_size().columns <= 0) {
        if (!show_panel_page()) return false;
        continue;
      }
    }
    push_key(*k);
    if (!key_bytes_.empty()) return true;
  }
}

void Session::tell(const std::string& words) {
  display_.set_overlay({{{words, kHostMark}}, {}}, false);
  answer_shown_ = true;
  keep_answer(words);
  panel_due_ = true;
}

void Session::refuse_key(const std::string& why) {
  tell(why);
  show_panel();
  display_.repaint(machine_);
}

void Session::keep_answer(const std::string& line) {
  answers_.push_back(line);
  if (answers_.size() > kAnswersKept) answers_.erase(answers_.begin(), answers_.end() - static_cast<std::ptrdiff_t>(kAnswersKept));
}

std::optional<Session::Backwards> Session::backwards_key(Key k) {
  if (k.ascii != 0) return std::nullopt;
  if (k.scan == scan::ShiftF7) return Backwards::Trace;
  if (k.scan == scan::ShiftF8) return Backwards::Step;
  if (k.scan == scan::ShiftF9) return Backwards::Run;
  return std::nullopt;
}

bool Session::show_panel_page() {
  display_.set_overlay(panel_.build(backend_, stop_context(), display_.page_size()), true);
  display_.repaint(machine_);
  const std::optional<Key> k = display_.wait_key(machine_, debugger_.socket());
  display_.set_overlay({}, false);
  display_.repaint(machine_);
  return k.has_value() || !display_.closed();
}

bool Session::prompt() {
  commands::LineEditor& e = console_.editor();
  e.start();
  const auto complete = [this](std::string_view l) { return console_.complete(l); };
  for (;;) {
    std::vector<HostLine> lines;
    if (!e.choices().empty()) {
      std::string all;
      for (const std::string& c : e.choices()) all += (all.empty() ? "" : "  ") + c;
      lines.push_back(full_width(all, kHostPlain));
    }
    lines.push_back(prompt_line(e));
    display_.set_overlay(std::move(lines), false);
    display_.repaint(machine_);
    const std::optional<Key> k = display_.wait_key(machine_, debugger_.socket());
    if (!k) {
      display_.set_overlay({}, false);
      return false;
    }
    switch (e.key(*k, complete)) {
      case commands::LineEditor::Outcome::Editing: break;
      case commands::LineEditor::Outcome::Leave:
        display_.set_overlay({}, false);
        display_.repaint(machine_);
        return true;
      case commands::LineEditor::Outcome::Run: {
        display_.set_overlay({}, false);
        const std::string line = e.text();
        run_command(line);
        return !display_.closed();
      }
    }
  }
}

void Session::run_command(const std::string& line) {
  logf("command %s", line.c_str());
  const commands::Outcome o = console_.run(line);
  for (const std::string& l : o.lines) keep_answer(l);
  // A command's keys after the stop message's own, which the debugger
  // throws away: ':' is a key it has no command for.
  if (!o.keys.empty() && !backend_.cannot_move().empty()) {
    tell(backend_.cannot_move());  // nothing of the command moves the target
    return;
  }
  if (message_wait_ && key_bytes_.empty() && (!o.keys.empty() || o.refresh)) push_key(key_for_char(':'));
  for (const Key k : o.keys) push_key(k);
  if (o.back != Backwards::No) serve_backwards_ = o.back;
  if (o.run_to) serve_run_to_ = o.run_to;
  if (o.refresh) {
    push_key(extended_key(scan::Right));
    serve_refresh_ = true;
  }
  panel_due_ = true;
  show_answer(line, o);
}

bool Session::show_answer(const std::string& line, const commands::Outcome& o) {
  if (o.lines.empty() || (o.lines.size() == 1 && o.lines.front().empty())) return true;
  const uint8_t attr = o.error ? kHostError : kHostPlain;
  if (o.lines.size() <= kShortAnswer) {
    std::vector<HostLine> lines;
    lines.push_back(full_width(kPrompt + line, kHostDim));
    for (const std::string& l : o.lines) lines.push_back(full_width(l, attr));
    // The debugger's message stays seen on the bottom row: the one it
    // waits on now, or the stop of the move the command asked for.
    if (message_wait_ || !o.keys.empty()) lines.emplace_back();
    display_.set_overlay(std::move(lines), false);
    answer_shown_ = true;
    return true;
  }
  // A long answer pages like a view: a key shows the next page, Esc (or a
  // key on the last page) goes back to the debugger's screen.
  const Display::Size page = display_.page_size();
  const size_t rows = static_cast<size_t>(std::max(3, page.rows)) - 1;
  for (size_t from = 0; from < o.lines.size(); from += rows) {
    std::vector<HostLine> lines;
    for (size_t i = from; i < o.lines.size() && i < from + rows; ++i) lines.push_back({{o.lines[i], attr}});
    const bool last = from + rows >= o.lines.size();
    lines.push_back(full_width(last ? "(end: a key goes back)" : "(more: a key for the next page, Esc goes back)", kHostPrompt));
    display_.set_overlay(std::move(lines), true);
    display_.repaint(machine_);
    const std::optional<Key> k = display_.wait_key(machine_, debugger_.socket());
    if (!k || *k == kEsc) break;
  }
  display_.set_overlay({}, false);
  display_.repaint(machine_);
  return !display_.closed();
}

}  // namespace kmx
