// A terminal for tests: a private tmux server with one window of a given
// size that runs a command, read back with capture-pane.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support.h"

namespace dtest {

class Tmux {
 public:
  // Starts `command` (run by sh) in a window of cols x rows with TERM set
  // to `term`. The window stays after the command ends.
  Tmux(const vxltest::TempDir& dir, const std::string& command, int cols, int rows,
       const std::string& term = "tmux-256color");
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // tmux send-keys with the words as tmux key names.
  void keys(const std::vector<std::string>& names);
  // Bytes typed as they are (send-keys -H).
  void bytes(const std::string& raw);
  void resize(int cols, int rows);

  // The screen as text, one string per row without trailing blanks.
  std::vector<std::string> text();
  // The screen's cell attributes as a PC attribute byte each, from the
  // colours that the terminal was told (16-colour terminals).
  std::vector<std::vector<int>> attributes();
  // A tmux format for the pane, e.g. "#{alternate_on}".
  std::string format(const std::string& f);

  // vxltest::wait_until, polling less often: a look at the screen is a
  // tmux process.
  static bool wait_for(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(15000));

 private:
  std::string tmux(const std::vector<std::string>& args);
  std::string socket_;
};

// The script of a pane that runs a host (`host_and_args`, words for sh):
// the terminal's modes before and after (stty.before, stty.after), the
// host's process id (host.pid), its standard error (host.err) and, written
// last, its exit status (status), each a file of `dir`; the pane then stays,
// as a shell would after the host. `env`: arguments of env(1) for the host
// ("-u TERM", "ESCDELAY=400").
std::string host_pane_script(const vxltest::TempDir& dir, const std::string& host_and_args, const std::string& env = "");

// The screen as one text, a row a line; whether any row holds `text`.
std::string screen(Tmux& t);
bool screen_has(Tmux& t, const std::string& text);

// The rows of a headless text dump, without trailing blanks, and its
// attribute rows.
std::vector<std::string> dump_text(const std::string& dump);
std::vector<std::vector<int>> dump_attributes(const std::string& dump);

// Single-quotes a word for sh.
std::string sh_quote(const std::string& s);

}  // namespace dtest
