// The command line's editing: the keys of a shell's line (Backspace,
// Delete, Left/Right, Home/End, Ctrl+U), the session's history on Up and
// Down, and Tab completion.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kormalix/keys.h"

namespace kmx::commands {

class LineEditor {
 public:
  enum class Outcome { Editing, Run, Leave };
  // The longest line it takes; keys beyond it are refused.
  static constexpr size_t kMaxLength = 512;
  // What Tab offers for the line up to the cursor: whole lines that
  // begin as it does.
  using Completer = std::function<std::vector<std::string>(std::string_view)>;

  // A fresh, empty line; the history stays.
  void start();
  // One key. Run: the line is complete (text()) and joins the history;
  // Leave: Esc (or the break key) gave it up.
  Outcome key(Key k, const Completer& complete);

  const std::string& text() const { return text_; }
  size_t cursor() const { return cursor_; }
  // What the last Tab offered when it could not choose: shown under the line.
  const std::vector<std::string>& choices() const { return choices_; }
  const std::vector<std::string>& history() const { return history_; }

 private:
  void recall(size_t at);

  std::string text_;
  size_t cursor_ = 0;
  std::vector<std::string> history_;
  size_t recalled_ = 0;  // history_.size(): the line being typed
  std::string draft_;    // the line being typed while an earlier one is shown
  std::vector<std::string> choices_;
};

}  // namespace kmx::commands
