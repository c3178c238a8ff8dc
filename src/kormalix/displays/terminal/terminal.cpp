// The terminal display: the machine's screen in the terminal the host runs
// in, through ncurses, and the keys typed there. What it holds of the
// terminal and the process lives beside it (holders.h), and so does what
// needs no drawing: the key sequences of common terminals and their decoder
// (key_sequences.h), ncurses' key codes (curses_keys.h), the attributes'
// colours (colours.h), code page 437 where the locale is not UTF-8
// (glyphs.h), the pictures of the graphics modes (picture.h, chafa) and the
// state a crash needs to give the terminal back (crash_restore.h).
//
// The text screen is drawn cell by cell: code page 437 as Unicode (line
// drawing as the terminal's alternate character set where the locale is
// not UTF-8), in the colours of the terminal's colour model. A shadow of
// the cells last drawn keeps every repaint to the cells that changed, and
// ncurses sends only what differs from what the terminal shows: nothing is
// cleared per frame.
//
// Frames: what ncurses writes for one is gathered (holders.h) and goes to
// the terminal in one write, between the set and reset of synchronised
// output (DEC mode 2026) where the terminal answers, at start, that it has
// the mode (frames.h); the question waits at most kQueryWaitMs for the
// answer and is answered sooner by nearly every terminal. A frame is not
// drawn while keys wait to be read: a key held down (F7 repeating) moves the
// debugger as fast as it goes, and the terminal is sent the state it is in
// once the keys are taken, never a backlog of frames.
//
// Keys: terminfo's key strings first (keypad mode), then the sequences that
// xterm, rxvt, screen, tmux and the Linux console send for the same keys,
// then the Esc-digit fallback for function keys (key_input.h), which is
// the debugger's only: while the target runs, keys reach it as typed.
//
// The terminal is given back as it was on every way out: the destructor
// (normal end, and the stop signals, which end the session through
// signal_fd()), and an emergency hook for a crash that puts back the saved
// terminal modes and writes the terminal's exit sequences.
#include "kormalix/displays/terminal/terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <curses.h>
#include <term.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kormalix/displays/terminal/colours.h"
#include "kormalix/displays/terminal/curses_keys.h"
#include "kormalix/displays/terminal/frames.h"
#include "kormalix/displays/terminal/glyphs.h"
#include "kormalix/displays/terminal/holders.h"
#include "kormalix/displays/terminal/key_sequences.h"
#include "kormalix/displays/terminal/picture.h"
#include "kormalix/displays/key_input.h"
#include "kormalix/displays/overlay.h"
#include "kormalix/machine_memory.h"
#include "kormalix/panel/text.h"
#include "kormalix/screen/cp437.h"
#include "kormalix/screen/screen.h"
#include "kormalix/signals.h"
#include "kormalix/unique_fd.h"

// term.h defines macros named after terminfo capabilities (columns, lines,
// ...); none of them is used below and they clash with ordinary names.
#undef columns
#undef lines

namespace kmx {

namespace {

using terminal::Glyph;

// The alternate character set's character for a line drawing glyph.
const cchar_t* wacs(Glyph g) {
  switch (g) {
    case Glyph::VLine: return WACS_VLINE;
    case Glyph::HLine: return WACS_HLINE;
    case Glyph::ULCorner: return WACS_ULCORNER;
    case Glyph::URCorner: return WACS_URCORNER;
    case Glyph::LLCorner: return WACS_LLCORNER;
    case Glyph::LRCorner: return WACS_LRCORNER;
    case Glyph::LTee: return WACS_LTEE;
    case Glyph::RTee: return WACS_RTEE;
    case Glyph::TTee: return WACS_TTEE;
    case Glyph::BTee: return WACS_BTEE;
    case Glyph::Plus: return WACS_PLUS;
    case Glyph::Board: return WACS_CKBOARD;
    case Glyph::Block: return WACS_BLOCK;
    case Glyph::Letter: break;
  }
  return nullptr;
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// How long the start waits for the terminal to answer the question for
// synchronised output (a terminal on this machine answers within a few
// milliseconds; one across a slow link is drawn without the mode).
constexpr int kQueryWaitMs = 200;

bool graphics_mode(const VideoState& v) { return v.mode == kMode13h || v.mode == kModeVesa110h; }

struct Cell {
  uint8_t c = 0;
  uint8_t a = 0;
  bool valid = false;
};

class TerminalDisplay final : public Display {
 public:
  explicit TerminalDisplay(bool panel);
  ~TerminalDisplay() override;
  TerminalDisplay(const TerminalDisplay&) = delete;
  TerminalDisplay& operator=(const TerminalDisplay&) = delete;

  void repaint(const MachineMemory& m) override;
  std::optional<Key> wait_key(const MachineMemory& m, int watch_fd) override;
  std::vector<Key> poll_keys(const MachineMemory& m, int timeout_ms, int fd) override;
  std::optional<Key> take_waiting_key(const std::function<bool(const Key&)>& wanted) override;
  bool closed() const override { return closed_; }
  std::string why() const override { return why_; }
  void set_panel(std::vector<HostLine> lines) override;
  Size panel_size() const override { return panel_on_ ? terminal_panel_size(COLS, LINES) : Size{}; }
  bool panel_on() const override { return panel_on_; }
  void set_overlay(std::vector<HostLine> lines, bool page) override;

 private:
  void open_terminal();
  void set_up_colours();
  void ask_for_synchronised_output();
  void close(std::string why) {
    if (!closed_) why_ = std::move(why);
    closed_ = true;
  }

  // Waits for input up to timeout_ms (-1: no limit) or until extra_fd is
  // readable; typed keys land in keys_.
  void pump(int timeout_ms, int extra_fd);
  void read_keys();
  void take(Key k);
  // Keys for a running target (poll_keys) pass the Esc-digit fallback by.
  void set_running(bool running);
  void handle_resize();
  void invalidate();

  bool keys_waiting();
  void draw(const MachineMemory& m);
  // Sends one frame: `before_` (bytes written past ncurses), what ncurses
  // writes for the changes of stdscr, then `after`, in one write.
  void present(std::string_view after = {});
  void draw_text(const MachineMemory& m);
  void draw_notice(unsigned rows_needed);
  void put_cell(unsigned x, unsigned y, uint8_t c, uint8_t a);
  // The panel's lines at columns 80 on, into stdscr (what changed goes
  // out with the frame); true when anything was drawn.
  bool draw_panel();
  void draw_picture(const MachineMemory& m);
  // The host's lines over the text screen: the cells they cover are drawn
  // from them, and drawn again from the machine once they are gone.
  bool overlay_covers(unsigned x, unsigned y) const;
  bool draw_overlay(unsigned shown_rows, unsigned shown_cols);
  void put_host_cell(unsigned x, unsigned y, char32_t ch, uint8_t a);

  // In the order they are taken; given back the other way round.
  UniqueFd own_fd_;  // /dev/tty when standard input or output is not the terminal
  int in_fd_ = -1, out_fd_ = -1;
  terminal::SavedModes saved_modes_;
  terminal::ResizeSignal resize_;
  terminal::File in_, out_;
  terminal::Screen screen_;
  terminal::CrashRestore crash_restore_;
  bool utf8_ = true;
  terminal::ColourModel colours_ = terminal::ColourModel::None;
  terminal::FrameBuffer frames_;
  bool synchronised_ = false;  // the terminal has synchronised output
  std::string before_;         // the next frame's start
  bool frame_due_ = false;     // a repaint waits for the keys to be taken

  std::array<Cell, kTextCols * kTextRowsMax> shadow_{};
  std::vector<HostLine> overlay_lines_;
  bool overlay_page_ = false;
  std::vector<std::optional<OverlayCell>> overlay_;  // laid out for overlay_rows_ (0: due again)
  unsigned overlay_rows_ = 0;
  const MachineMemory* machine_ = nullptr;
  bool notice_ = false;   // the too-small notice is on the screen
  bool clipped_ = false;  // the user chose to go on in a terminal too small
  bool picture_ = false;  // a graphics picture is on the screen
  Picture last_picture_;
  int picture_cols_ = 0, picture_rows_ = 0;

  bool panel_on_;
  std::vector<HostLine> panel_;
  bool panel_due_ = false;  // the panel's lines changed, or the screen was cleared, since they were drawn

  terminal::KeyDecoder decoder_;
  std::vector<Key> keys_;
  bool closed_ = false;
  std::string why_;
};

TerminalDisplay::TerminalDisplay(bool panel) : panel_on_(panel) {
  open_terminal();
  crash_restore_ = terminal::CrashRestore(out_fd_, saved_modes_.modes());
}

// A terminal type that cannot show the screen is refused before anything
// is drawn: with no TERM, with no terminfo entry for it, or with one that
// cannot place the cursor (dumb, a printing terminal) the frame would land
// anywhere. The entry is looked up and freed again; newterm loads its own.
void check_terminal_type(int fd) {
  const char* term = std::getenv("TERM");
  const std::string name = term != nullptr ? term : "";
  const std::string advice = "; set TERM to the terminal's type (xterm-256color, screen, linux, ...) or choose --display=window";
  if (name.empty()) throw std::runtime_error("TERM is not set, so the terminal's type is unknown" + advice);
  int err = 0;
  if (setupterm(name.c_str(), fd, &err) != OK) {
    if (err == -1) throw std::runtime_error("TERM=" + name + ": the terminfo database cannot be found" + advice);
    throw std::runtime_error("TERM=" + name + ": no terminfo entry for this terminal type" + advice);
  }
  char cup_name[] = "cup", hc_name[] = "hc", gn_name[] = "gn";
  const char* cup = tigetstr(cup_name);
  const bool places_cursor = cup != nullptr && cup != reinterpret_cast<char*>(-1) && tigetflag(hc_name) <= 0 && tigetflag(gn_name) <= 0;
  del_curterm(cur_term);
  if (!places_cursor)
    throw std::runtime_error("TERM=" + name + ": this terminal type cannot place the cursor, so the screen cannot be drawn" + advice);
}

void TerminalDisplay::open_terminal() {
  if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
    in_fd_ = STDIN_FILENO;
    out_fd_ = STDOUT_FILENO;
  } else {
    own_fd_.reset(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!own_fd_) throw std::runtime_error("the terminal display needs a terminal, and there is none");
    in_fd_ = out_fd_ = own_fd_.get();
  }
  saved_modes_ = terminal::SavedModes(in_fd_);
  check_terminal_type(out_fd_);

  // A resize must wake the waits, so the host takes SIGWINCH itself (ncurses
  // then leaves it alone) and tells ncurses the new size.
  resize_ = terminal::ResizeSignal::take();

  std::setlocale(LC_CTYPE, "");
  utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;

  // ncurses keeps its own buffers over duplicates of the descriptors.
  in_ = terminal::open_stream(in_fd_, "r");
  out_ = terminal::open_stream(out_fd_, "w");
  screen_.reset(newterm(nullptr, out_.get(), in_.get()));
  if (!screen_) {
    const char* term = std::getenv("TERM");
    throw std::runtime_error(std::string("cannot use the terminal (TERM=") + (term != nullptr ? term : "") + ")");
  }
  set_term(screen_.get());
  raw();  // Ctrl+C arrives as a key (the break key), no signals from the keyboard
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);
  intrflush(stdscr, FALSE);
  leaveok(stdscr, TRUE);
  idlok(stdscr, FALSE);
  typeahead(-1);  // never leave an update half done because a key came
  curs_set(0);
  // How long ncurses waits for the rest of an escape sequence after Esc:
  // ESCDELAY when the user sets it (ncurses reads it, for slow links),
  // else 25 ms, which a terminal's sequence, written at once, never needs,
  // so that an Esc alone reaches a running target within 50 ms.
  if (std::getenv("ESCDELAY") == nullptr) set_escdelay(25);
  set_up_colours();
  terminal::define_sequence_keys();
  frames_ = terminal::FrameBuffer::make();
  wnoutrefresh(stdscr);
  doupdate();
  ask_for_synchronised_output();
}

// Asked in raw mode before ncurses reads anything; bytes that are not an
// answer (keys typed meanwhile) go back to ncurses' input as they came.
void TerminalDisplay::ask_for_synchronised_output() {
  if (!write_all(out_fd_, terminal::kSynchronisedQuery)) return;
  std::string in;
  terminal::QueryAnswers answers;
  const int64_t deadline = now_ms() + kQueryWaitMs;
  for (int64_t now = now_ms(); now < deadline && !signal_pending(); now = now_ms()) {
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {signal_fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(deadline - now));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (fds[0].revents & POLLIN) == 0) break;
    char buf[256];
    const ssize_t got = ::read(in_fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    in.append(buf, static_cast<size_t>(got));
    answers = terminal::read_query_answers(in);
    if (answers.finished) break;
  }
  answers = terminal::read_query_answers(in);
  synchronised_ = answers.synchronised;
  for (auto c = answers.rest.rbegin(); c != answers.rest.rend(); ++c) ungetch(static_cast<unsigned char>(*c));
}

// Pair 0 is light grey on black (assume_default_colors), the attribute 07h
// (colours.h).
void TerminalDisplay::set_up_colours() {
  colours_ = terminal::ColourModel::None;
  if (!has_colors() || start_color() != OK) return;
  assume_default_colors(COLOR_WHITE, COLOR_BLACK);
  const terminal::ColourModel model = terminal::colour_model(COLORS, COLOR_PAIRS);
  for (const terminal::PairColours& p : terminal::colour_pairs(model)) {
    if (model == terminal::ColourModel::Sixteen)
      init_extended_pair(p.pair, p.fg, p.bg);
    else
      init_pair(static_cast<short>(p.pair), p.fg, p.bg);
  }
  colours_ = model;
}

// The members give everything back, in the reverse order of taking it.
TerminalDisplay::~TerminalDisplay() {
  // The picture was written past ncurses: reset the colours it left.
  if (picture_) write_all(out_fd_, "\033[0m");
}

void TerminalDisplay::invalidate() {
  for (Cell& c : shadow_) c.valid = false;
  panel_due_ = true;
  overlay_rows_ = 0;  // the host's lines are drawn again too
}

// ---------------------------------------------------------------------------
// Drawing.

void TerminalDisplay::repaint(const MachineMemory& m) {
  machine_ = &m;
  if (closed_) return;
  if (keys_waiting()) {
    frame_due_ = true;
    return;
  }
  draw(m);
}

// Keys taken and not yet given out, or bytes from the terminal not yet read.
bool TerminalDisplay::keys_waiting() {
  if (!keys_.empty()) return true;
  pollfd in{in_fd_, POLLIN, 0};
  return ::poll(&in, 1, 0) > 0 && (in.revents & POLLIN) != 0;
}

void TerminalDisplay::present(std::string_view after) {
  std::string frame = std::move(before_);
  before_.clear();
  const bool given_back = frames_.gather(fileno(out_.get()), out_fd_, [] {
    wnoutrefresh(stdscr);
    doupdate();
  }, frame);
  if (!given_back) {
    close(std::string("cannot write to the terminal: ") + std::strerror(errno));
    return;
  }
  frame += after;
  if (!write_all(out_fd_, terminal::framed(frame, synchronised_)))
    close(std::string("cannot write to the terminal: ") + std::strerror(errno));
}

void TerminalDisplay::draw(const MachineMemory& m) {
  frame_due_ = false;
  handle_resize();
  if (graphics_mode(m.video())) {
    draw_picture(m);
    return;
  }
  if (picture_) {
    picture_ = false;
    last_picture_ = {};
    before_ += "\033[0m";
    clearok(curscr, TRUE);  // ncurses does not know what the picture left
    werase(stdscr);
    invalidate();
  }
  draw_text(m);
}

void TerminalDisplay::draw_text(const MachineMemory& m) {
  const unsigned rows = text_rows(m.video());
  const unsigned cols = static_cast<unsigned>(std::max(COLS, 0));
  const unsigned lines = static_cast<unsigned>(std::max(LINES, 0));
  if ((cols < kTextCols || lines < rows) && !clipped_) {
    draw_notice(rows);
    return;
  }
  if (notice_) {
    notice_ = false;
    werase(stdscr);
    invalidate();
  }
  bool changed = false;
  const unsigned shown_rows = std::min(rows, lines), shown_cols = std::min(kTextCols, cols);
  const bool overlay_due = overlay_rows_ != rows;
  if (overlay_due) {
    overlay_ = lay_out_overlay(overlay_lines_, overlay_page_, rows);
    overlay_rows_ = rows;
  }
  for (unsigned y = 0; y < kTextRowsMax; ++y) {
    for (unsigned x = 0; x < kTextCols; ++x) {
      Cell& s = shadow_[y * kTextCols + x];
      if (y >= rows) {
        // Rows that a shorter text mode does not use show as blank.
        if (!s.valid || s.c != 0 || s.a != 0) {
          s = {0, 0, true};
          if (y < lines && x < cols) put_cell(x, y, ' ', 0x07);
          changed = true;
        }
        continue;
      }
      if (overlay_covers(x, y)) {
        s.valid = false;  // the machine's cell is drawn again when the overlay goes
        continue;
      }
      const uint8_t c = m.text_char(x, y), a = m.text_attr(x, y);
      if (s.valid && s.c == c && s.a == a) continue;
      s = {c, a, true};
      if (y < shown_rows && x < shown_cols) {
        put_cell(x, y, m.glyph_blank(c) ? ' ' : c, a);
        changed = true;
      }
    }
  }
  if (draw_panel()) changed = true;
  if (overlay_due && draw_overlay(shown_rows, shown_cols)) changed = true;
  if (changed) present();
}

void TerminalDisplay::set_panel(std::vector<HostLine> lines) {
  if (lines == panel_) return;
  panel_ = std::move(lines);
  panel_due_ = true;
}

// Each row's spans from column 80, the rest of the row blank; ncurses
// sends only the cells that differ from what the terminal shows.
bool TerminalDisplay::draw_panel() {
  const Size room = panel_size();
  if (!panel_due_ || room.columns <= 0) return false;
  panel_due_ = false;
  for (int y = 0; y < room.rows; ++y) {
    unsigned x = kTextCols;
    const unsigned end = kTextCols + static_cast<unsigned>(room.columns);
    if (static_cast<size_t>(y) < panel_.size())
      for (const HostSpan& sp : panel_[static_cast<size_t>(y)])
        for (const char32_t c : panel::code_points(sp.text)) {
          if (x >= end) break;
          const std::optional<uint8_t> cp = c < 0x20 ? std::optional<uint8_t>(' ') : unicode_to_cp437(c);
          put_cell(x++, static_cast<unsigned>(y), cp.value_or('?'), sp.attr);
        }
    for (; x < end; ++x) put_cell(x, static_cast<unsigned>(y), ' ', kHostPlain);
  }
  return true;
}

void TerminalDisplay::set_overlay(std::vector<HostLine> lines, bool page) {
  if (lines == overlay_lines_ && page == overlay_page_) return;
  overlay_lines_ = std::move(lines);
  overlay_page_ = page;
  overlay_rows_ = 0;  // laid out at the next draw, for the rows the mode has
}

bool TerminalDisplay::overlay_covers(unsigned x, unsigned y) const {
  const size_t i = size_t{y} * kTextCols + x;
  return i < overlay_.size() && overlay_[i].has_value();
}

bool TerminalDisplay::draw_overlay(unsigned shown_rows, unsigned shown_cols) {
  bool drawn = false;
  for (unsigned y = 0; y < shown_rows; ++y)
    for (unsigned x = 0; x < shown_cols; ++x)
      if (overlay_covers(x, y)) {
        const OverlayCell& c = *overlay_[size_t{y} * kTextCols + x];
        put_host_cell(x, y, c.ch, c.attr);
        drawn = true;
      }
  return drawn;
}

// A cell of the host's lines: a code point rather than a code page 437
// character, in the same colours as the machine's cells.
void TerminalDisplay::put_host_cell(unsigned x, unsigned y, char32_t ch, uint8_t a) {
  if (ch < 0x80) {
    put_cell(x, y, static_cast<uint8_t>(ch), a);
    return;
  }
  if (!utf8_) {
    put_cell(x, y, unicode_to_cp437(ch).value_or('?'), a);
    return;
  }
  const terminal::CellStyle style = terminal::cell_style(colours_, a);
  attr_t attrs = A_NORMAL;
  if (style.bold) attrs |= A_BOLD;
  if (style.reverse) attrs |= A_REVERSE;
  int pair = style.pair;
  wchar_t wc[CCHARW_MAX] = {style.blank ? L' ' : static_cast<wchar_t>(ch), 0};
  cchar_t cc;
  setcchar(&cc, wc, attrs, 0, &pair);
  mvwadd_wch(stdscr, static_cast<int>(y), static_cast<int>(x), &cc);
}

void TerminalDisplay::put_cell(unsigned x, unsigned y, uint8_t c, uint8_t a) {
  const terminal::CellStyle style = terminal::cell_style(colours_, a);
  attr_t attrs = A_NORMAL;
  if (style.bold) attrs |= A_BOLD;
  if (style.reverse) attrs |= A_REVERSE;
  if (style.blank) c = ' ';
  int pair = style.pair;
  wchar_t wc[CCHARW_MAX] = {L' ', 0};
  if (c == ' ' || c == 0) {
    wc[0] = L' ';
  } else if (utf8_) {
    wc[0] = static_cast<wchar_t>(cp437_to_unicode(c));
  } else if (const terminal::Fallback f = terminal::fallback_glyph(c); f.glyph == Glyph::Letter) {
    wc[0] = static_cast<wchar_t>(f.letter);
  } else {
    attr_t acs_attrs = 0;
    short acs_pair = 0;
    if (getcchar(wacs(f.glyph), wc, &acs_attrs, &acs_pair, nullptr) == ERR) {
      wc[0] = L'?';
      wc[1] = 0;
    }
    attrs |= acs_attrs & A_ALTCHARSET;
  }
  cchar_t cc;
  setcchar(&cc, wc, attrs, 0, &pair);
  mvwadd_wch(stdscr, static_cast<int>(y), static_cast<int>(x), &cc);
}

void TerminalDisplay::draw_notice(unsigned rows_needed) {
  werase(stdscr);
  const std::string lines[] = {
      "The debugger's screen needs a terminal of 80 x " + std::to_string(rows_needed) + ";",
      "this one is " + std::to_string(COLS) + " x " + std::to_string(LINES) + ".",
      "",
      "Make the terminal larger (or its font smaller),",
      "or press Enter to go on with a clipped view.",
  };
  const int n = static_cast<int>(std::size(lines));
  const int top = std::max(0, (LINES - n) / 2);
  for (int i = 0; i < n && top + i < LINES; ++i) {
    const int len = static_cast<int>(lines[i].size());
    const int left = std::max(0, (COLS - len) / 2);
    mvwaddnstr(stdscr, top + i, left, lines[i].c_str(), std::max(0, COLS - left));
  }
  notice_ = true;
  invalidate();
  present();
}

void TerminalDisplay::draw_picture(const MachineMemory& m) {
  Picture pic = render(m);
  if (picture_ && pic.width == last_picture_.width && pic.height == last_picture_.height && pic.pixels == last_picture_.pixels &&
      picture_cols_ == COLS && picture_rows_ == LINES)
    return;
  if (!picture_) {
    // Start from a clear screen that ncurses knows about.
    notice_ = false;
    werase(stdscr);
    invalidate();
  }
  picture_ = true;
  picture_cols_ = COLS;
  picture_rows_ = LINES;
  if (pic.width == 0 || pic.height == 0 || COLS <= 0 || LINES <= 0) {
    last_picture_ = std::move(pic);
    present();
    return;
  }

  const terminal::PrintedPicture printed = terminal::print_picture(pic, COLS, LINES, COLORS, utf8_);

  // Each row goes to its own place, the picture centred.
  const int left = std::max(0, (COLS - printed.cols) / 2), top = std::max(0, (LINES - printed.rows) / 2);
  std::string out;
  for (size_t row = 0; row < printed.row_text.size(); ++row) {
    const char* move_to = tiparm(cursor_address, top + static_cast<int>(row), left);
    if (move_to != nullptr) out += move_to;
    out += printed.row_text[row];
  }
  out += "\033[0m";
  present(out);
  last_picture_ = std::move(pic);
}

void TerminalDisplay::handle_resize() {
  if (!resize_.changed()) return;
  winsize ws{};
  if (ioctl(out_fd_, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return;
  resize_term(ws.ws_row, ws.ws_col);
  clearok(curscr, TRUE);
  werase(stdscr);
  invalidate();
  notice_ = false;
  if (picture_) last_picture_ = {};
  if (machine_ != nullptr && !closed_) repaint(*machine_);
}

// ---------------------------------------------------------------------------
// Keys.

void TerminalDisplay::take(Key k) {
  if (notice_) {
    // The screen cannot be seen: keys would act blindly. Enter chooses the
    // clipped view; Ctrl+C still breaks a running target.
    if (k.ascii == '\r') {
      clipped_ = true;
      if (machine_ != nullptr) repaint(*machine_);
      return;
    }
    if (k != kCtrlC) return;
  }
  keys_.push_back(k);
}

void TerminalDisplay::read_keys() {
  std::vector<Key> out;
  for (;;) {
    wint_t ch = 0;
    const int r = wget_wch(stdscr, &ch);
    if (r == ERR) break;
    if (r == KEY_CODE_YES) {
      if (const auto k = terminal::key_for_curses_code(static_cast<int>(ch))) decoder_.key(*k, now_ms(), out);
    } else {
      decoder_.character(static_cast<char32_t>(ch), now_ms(), out);
    }
  }
  decoder_.flush(now_ms(), out);
  for (Key o : out) take(o);
}

void TerminalDisplay::pump(int timeout_ms, int extra_fd) {
  const int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
  for (;;) {
    read_keys();
    handle_resize();
    if (!keys_.empty() || closed_) return;
    // The keys are taken: the latest state goes out before the wait.
    if (frame_due_ && machine_ != nullptr) draw(*machine_);
    if (signal_pending()) {
      close("stopped by signal " + std::to_string(pending_signal()));
      return;
    }
    int wait = -1;
    const int64_t now = now_ms();
    if (deadline >= 0) {
      if (now >= deadline) return;
      wait = static_cast<int>(deadline - now);
    }
    const int esc_wait = decoder_.wait_ms(now);
    if (esc_wait >= 0 && (wait < 0 || esc_wait < wait)) wait = esc_wait;
    pollfd fds[4] = {{in_fd_, POLLIN, 0}, {signal_fd(), POLLIN, 0}, {resize_.fd(), POLLIN, 0}, {extra_fd, POLLIN, 0}};
    const int n = ::poll(fds, extra_fd >= 0 ? 4 : 3, wait);
    if (n < 0 && errno != EINTR) {
      close(std::string("cannot wait for keys: ") + std::strerror(errno));
      return;
    }
    if (n > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) {
      close("the terminal went away");
      return;
    }
    if (n > 0 && (fds[0].revents & POLLHUP) != 0) {
      read_keys();
      close("the terminal went away");
      return;
    }
    if (extra_fd >= 0 && n > 0 && fds[3].revents != 0) {
      read_keys();
      return;
    }
  }
}

void TerminalDisplay::set_running(bool running) {
  std::vector<Key> out;
  decoder_.fallback(!running, out);
  for (Key k : out) take(k);
}

std::optional<Key> TerminalDisplay::wait_key(const MachineMemory& m, int watch_fd) {
  machine_ = &m;
  set_running(false);
  while (keys_.empty() && !closed_) {
    pump(-1, watch_fd);
    if (keys_.empty() && watch_fd >= 0) {
      pollfd w{watch_fd, POLLIN, 0};
      if (::poll(&w, 1, 0) > 0) return std::nullopt;
    }
  }
  if (!keys_.empty()) {
    const Key k = keys_.front();
    keys_.erase(keys_.begin());
    return k;
  }
  return std::nullopt;
}

// What has been typed is read without a wait and without a frame: the
// frame follows at the key read that finds no key.
std::optional<Key> TerminalDisplay::take_waiting_key(const std::function<bool(const Key&)>& wanted) {
  if (closed_) return std::nullopt;
  read_keys();
  if (keys_.empty() || !wanted(keys_.front())) return std::nullopt;
  const Key k = keys_.front();
  keys_.erase(keys_.begin());
  return k;
}

std::vector<Key> TerminalDisplay::poll_keys(const MachineMemory& m, int timeout_ms, int fd) {
  machine_ = &m;
  set_running(true);
  if (keys_.empty() && !closed_) pump(std::max(timeout_ms, 0), fd);
  std::vector<Key> out;
  out.swap(keys_);
  return out;
}

}  // namespace

Display::Size terminal_panel_size(int cols, int lines) {
  if (cols < static_cast<int>(kTextCols) + kPanelMinColumns || lines < static_cast<int>(kTextRowsMax)) return {};
  return {cols - static_cast<int>(kTextCols), static_cast<int>(kTextRowsMax)};
}

std::unique_ptr<Display> make_terminal_display(bool panel) { return std::make_unique<TerminalDisplay>(panel); }

}  // namespace kmx
