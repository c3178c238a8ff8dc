// The headless display: no screen, keys from a script, and captures of the
// screen as text dumps and PNG screenshots. For tests and scripts.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kormalix/display.h"

namespace kmx {

// A key script: words separated by blanks. A word is a key name (see
// key_by_name) or a single character, typed when the debugger next waits
// for a key; ">NAME", a key typed while the target runs (the break key
// ">Ctrl+C" stops a run); "dump:PATH", a text dump, and "png:PATH", a PNG
// screenshot, of the screen at the moment the debugger next waits for a key;
// "panel:PATH", the context panel's text then (one line a row, trailing
// blanks cut); ":COMMAND", a command of the host's command line, typed as
// ':' with the command given by scripted_command() (a backslash keeps the
// next character, a blank among them, in the word: ":break\ main").
struct ScriptItem {
  enum class Kind { Key, RunKey, Dump, Png, Panel, Command } kind;
  Key key{};
  std::string path;
};

// Throws std::invalid_argument naming the word that is not understood.
std::deque<ScriptItem> parse_key_script(const std::string& script);
// The words of a key script: split at blanks, a word of the command line
// (":...") with the shell's backslash.
std::vector<std::string> script_words(const std::string& script);

// With `panel`, a script with a panel: word has room for a panel of
// kHeadlessPanel (a fixed size, so that captures are alike on every
// machine); without one there is no panel to build.
std::unique_ptr<Display> make_headless_display(const std::string& script, bool panel = true);
inline constexpr Display::Size kHeadlessPanel{80, 50};

// Writes the picture as a PNG file; false (with errno set) when it cannot.
bool write_png(const std::string& path, const struct Picture& pic);

}  // namespace kmx
