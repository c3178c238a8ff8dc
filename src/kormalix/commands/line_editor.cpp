/*
 * Turns key presses into edits of one command line, with a cursor, a session history and Tab
 * completion. Each press goes through key(), which changes the text and tells the caller whether
 * to keep editing, run the line or leave. Enter leaves the text in place for the caller to read,
 * so start() must come before the next line.
 */
#include "kormalix/commands/line_editor.h"

#include <algorithm>

namespace kmx::commands {

namespace {

constexpr uint8_t kCtrlU = 21;

}  // namespace

void LineEditor::start() {
  text_.clear();
  cursor_ = 0;
  recalled_ = history_.size();
  draft_.clear();
  choices_.clear();
}

void LineEditor::recall(size_t at) {
  // The draft is saved only on stepping away from the typed line, before recalled_ moves, so going
  // further up cannot overwrite it with a history entry.
  if (recalled_ == history_.size()) draft_ = text_;
  recalled_ = at;
  text_ = at == history_.size() ? draft_ : history_[at];
  cursor_ = text_.size();
}

LineEditor::Outcome LineEditor::key(Key k, const Completer& complete) {
  if (k.press == Key::Press::Up) return Outcome::Editing;
  choices_.clear();
  if (k == kEsc || is_break(k)) return Outcome::Leave;
  if (k == kEnter) {
    // Empty lines and an immediate repeat of the last entry are not stored.
    if (!text_.empty() && (history_.empty() || history_.back() != text_)) history_.push_back(text_);
    recalled_ = history_.size();
    return Outcome::Run;
  }
  if (k == kBackspace) {
    if (cursor_ > 0) text_.erase(--cursor_, 1);
    return Outcome::Editing;
  }
  if (k.ascii == '\t') {
    const std::vector<std::string> c = complete(std::string_view(text_).substr(0, cursor_));
    if (c.empty()) return Outcome::Editing;
    std::string common = c.front();
    for (const std::string& s : c) {
      size_t n = 0;
      while (n < common.size() && n < s.size() && common[n] == s[n]) ++n;
      common.resize(n);
    }
    if (c.size() == 1) common += ' ';
    // With "br" typed and "break" and "breakpoint" offered, the common start "break" replaces
    // "br"; a second Tab adds nothing, so the choices are listed.
    if (common.size() > cursor_ && common.size() - cursor_ + text_.size() <= kMaxLength) {
      text_ = common + text_.substr(cursor_);
      cursor_ = common.size();
    } else if (c.size() > 1) {
      choices_ = c;
    }
    return Outcome::Editing;
  }
  if (k.ascii == kCtrlU) {
    text_.erase(0, cursor_);
    cursor_ = 0;
    return Outcome::Editing;
  }
  if (k.ascii >= 0x20 && k.ascii < 0x7F) {
    if (text_.size() >= kMaxLength) return Outcome::Editing;
    text_.insert(cursor_++, 1, static_cast<char>(k.ascii));
    return Outcome::Editing;
  }
  // Scan codes count only for keys without a character.
  if (k.ascii != 0) return Outcome::Editing;
  switch (k.scan) {
    case scan::Left: cursor_ = cursor_ > 0 ? cursor_ - 1 : 0; break;
    case scan::Right: cursor_ = std::min(cursor_ + 1, text_.size()); break;
    case scan::Home: cursor_ = 0; break;
    case scan::End: cursor_ = text_.size(); break;
    case scan::Delete:
      if (cursor_ < text_.size()) text_.erase(cursor_, 1);
      break;
    case scan::Up:
      if (recalled_ > 0) recall(recalled_ - 1);
      break;
    case scan::Down:
      if (recalled_ < history_.size()) recall(recalled_ + 1);
      break;
    default: break;
  }
  return Outcome::Editing;
}

}  // namespace kmx::commands
