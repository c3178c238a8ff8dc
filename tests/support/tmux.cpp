/*
 * Drives a tmux server as a terminal under test and turns its screen into rows that can be set
 * against a headless dump. Each action is a tmux process of its own, started through vxltest::run
 * with the same socket, so the server holds the state between calls. The constructor starts that
 * server and the destructor ends it. text() and dump_text() trim blanks alike, and attributes()
 * and dump_attributes() both give PC attribute values.
 */
#include "tmux.h"

#include <sstream>
#include <stdexcept>

namespace dtest {

namespace {

std::string rstrip(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// PC colour of a terminal colour number (red = 1 there, blue = 1 here).
int pc_colour(int c) {
  // The table swaps bits 0 and 2 and keeps bit 3: terminal 3 (yellow) becomes 6, and 9 becomes 12.
  // A number outside 0 to 15 has no PC colour and gives -1.
  static const int map[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
  return c >= 0 && c < 16 ? map[c] : -1;
}

}  // namespace

std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and the quoting opened again: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

Tmux::Tmux(const vxltest::TempDir& dir, const std::string& command, int cols, int rows, const std::string& term) {
  // The folder must outlive this object: the destructor reaches the server through the socket in
  // it.
  socket_ = (dir / "tmux.sock").string();
  // Without the status line the program gets all the rows asked for, and with an escape time of 0
  // a lone Esc is passed on without waiting for a following key.
  const auto conf = dir.write("tmux.conf",
                              "set -g status off\n"
                              "set -g remain-on-exit on\n"
                              "set -g default-terminal " + term + "\n"
                              "set -g escape-time 0\n"
                              "set -g history-limit 0\n");
  const auto script = dir.write("pane.sh", "export TERM=" + term + " LANG=C.UTF-8 LC_ALL=C.UTF-8\n" + command + "\n");
  // With -d the client returns once the session exists. The server has by then become a daemon in
  // a session of its own, so the group kill at the end of run() does not reach it.
  const vxltest::RunResult r =
      vxltest::run({"/usr/bin/tmux", "-S", socket_, "-f", conf.string(), "new-session", "-d", "-s", "t", "-x",
                    std::to_string(cols), "-y", std::to_string(rows), "sh " + script.string()});
  if (r.status != 0) throw std::runtime_error("tmux did not start: " + r.err);
}

// Not through tmux(), which throws when the command fails, as it does if the server has already
// gone.
Tmux::~Tmux() { vxltest::run({"/usr/bin/tmux", "-S", socket_, "kill-server"}); }

std::string Tmux::tmux(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/tmux", "-S", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  const vxltest::RunResult r = vxltest::run(argv);
  // Needs at least one word in args, as the message names the command by the first.
  if (r.status != 0) throw std::runtime_error("tmux " + args.front() + " failed: " + r.err);
  return r.out;
}

void Tmux::keys(const std::vector<std::string>& names) {
  std::vector<std::string> args{"send-keys", "-t", "t"};
  args.insert(args.end(), names.begin(), names.end());
  tmux(args);
}

void Tmux::bytes(const std::string& raw) {
  std::vector<std::string> args{"send-keys", "-t", "t", "-H"};
  // Unsigned, or a byte such as E2h would be widened to FFFFFFE2h and cut to "ff" in the buffer.
  for (unsigned char c : raw) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", c);
    args.emplace_back(hex);
  }
  tmux(args);
}

void Tmux::resize(int cols, int rows) {
  tmux({"resize-window", "-t", "t", "-x", std::to_string(cols), "-y", std::to_string(rows)});
}

std::vector<std::string> Tmux::text() {
  std::vector<std::string> rows;
  for (const std::string& l : lines_of(tmux({"capture-pane", "-p", "-t", "t"}))) rows.push_back(rstrip(l));
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

std::vector<std::vector<int>> Tmux::attributes() {
  std::vector<std::vector<int>> rows;
  // The colours live outside the row loop: a row without a sequence at its start goes on with
  // those of the row above.
  int fg = 7, bg = 0;  // what a cell shows with the default colours
  bool bold = false;
  // -e writes colours as escape sequences and -N keeps trailing blanks, whose background counts
  // here.
  for (const std::string& l : lines_of(tmux({"capture-pane", "-p", "-e", "-N", "-t", "t"}))) {
    std::vector<int> row;
    for (size_t i = 0; i < l.size();) {
      if (l[i] == '\033' && i + 1 < l.size() && l[i + 1] == '[') {
        // The first letter ends a sequence; those ending in anything but m are skipped without
        // making a cell.
        const size_t end = l.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", i + 2);
        if (end == std::string::npos) break;
        if (l[end] == 'm') {
          std::vector<int> params;
          std::istringstream p(l.substr(i + 2, end - i - 2));
          for (std::string n; std::getline(p, n, ';');) params.push_back(n.empty() ? 0 : std::stoi(n));
          // A bare ESC [ m means a reset, the same as parameter 0.
          if (params.empty()) params.push_back(0);
          for (size_t k = 0; k < params.size(); ++k) {
            const int v = params[k];
            if (v == 0) fg = 7, bg = 0, bold = false;
            else if (v == 1) bold = true;
            else if (v == 22) bold = false;
            else if (v >= 30 && v <= 37) fg = pc_colour(v - 30);
            else if (v >= 90 && v <= 97) fg = pc_colour(v - 90 + 8);
            else if (v == 39) fg = 7;
            else if (v >= 40 && v <= 47) bg = pc_colour(v - 40);
            else if (v >= 100 && v <= 107) bg = pc_colour(v - 100 + 8);
            else if (v == 49) bg = 0;
            else if ((v == 38 || v == 48) && k + 2 < params.size() && params[k + 1] == 5) {
              (v == 38 ? fg : bg) = pc_colour(params[k + 2]);
              // Steps over the 5 and the colour number, which would otherwise be read as codes:
              // 38;5;12 sets the foreground to 9.
              k += 2;
            }
          }
        }
        i = end + 1;
        continue;
      }
      // One character: a lead byte and its continuation bytes.
      size_t n = 1;
      while (i + n < l.size() && (static_cast<unsigned char>(l[i + n]) & 0xC0) == 0x80) ++n;
      // Bold stands for the bright half of the foreground: 1;31;44 gives 4 + 8 = 12 on background
      // 1, so 1Ch. A colour without a PC equivalent makes the cell -1, which no dump value equals.
      const int f = bold && fg >= 0 && fg < 8 ? fg + 8 : fg;
      row.push_back(f < 0 || bg < 0 ? -1 : (bg << 4 | f));
      i += n;
    }
    rows.push_back(row);
  }
  return rows;
}

std::string Tmux::format(const std::string& f) {
  std::string s = tmux({"display-message", "-p", "-t", "t", f});
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

bool Tmux::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return vxltest::wait_until(pred, limit, std::chrono::milliseconds(40));
}

std::string host_pane_script(const vxltest::TempDir& dir, const std::string& host_and_args, const std::string& env) {
  // The inner sh writes its own process id and then becomes the host by exec, so host.pid is the
  // host's; "$0" is the first word of host_and_args and "$@" the rest. The exit status is saved
  // before stty can change $?, and is renamed into place last: once status exists it is complete,
  // and so is stty.after.
  return "cd " + sh_quote(dir.path().string()) +
         "\nstty -a > stty.before\n" + (env.empty() ? "" : "env " + env + " ") +
         "sh -c 'echo $$ > host.pid; exec \"$0\" \"$@\"' " + host_and_args +
         " 2> host.err\n"
         "echo $? > status.tmp; stty -a > stty.after; mv status.tmp status\n"
         "exec sleep 600\n";
}

std::string screen(Tmux& t) {
  std::string s;
  for (const std::string& row : t.text()) s += row + "\n";
  return s;
}

bool screen_has(Tmux& t, const std::string& text) {
  for (const std::string& row : t.text())
    if (row.find(text) != std::string::npos) return true;
  return false;
}

std::vector<std::string> dump_text(const std::string& dump) {
  std::vector<std::string> rows;
  for (const std::string& l : lines_of(dump)) {
    // The empty line ends the text half; the attribute rows follow it.
    if (l.empty()) break;
    rows.push_back(rstrip(l));
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

std::vector<std::vector<int>> dump_attributes(const std::string& dump) {
  std::vector<std::vector<int>> rows;
  bool past = false;
  for (const std::string& l : lines_of(dump)) {
    if (l.empty()) {
      past = true;
      continue;
    }
    if (!past) continue;
    std::vector<int> row;
    // Two hex digits a cell; an odd digit at the end is left out.
    for (size_t i = 0; i + 1 < l.size(); i += 2) row.push_back(std::stoi(l.substr(i, 2), nullptr, 16));
    rows.push_back(row);
  }
  return rows;
}

}  // namespace dtest
