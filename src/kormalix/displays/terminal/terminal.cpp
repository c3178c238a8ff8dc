// The terminal display.
//
// The text screen is drawn cell by cell through ncurses: code page 437 as
// Unicode (line drawing as the terminal's alternate character set where the
// locale is not UTF-8), the 16 x 16 attribute colours through extended
// colour pairs, or 8 colours with bold for the bright foregrounds, or
// reverse video on a terminal without colours. A shadow of the cells last
// drawn keeps every repaint to the cells that changed, and ncurses sends
// only what differs from what the terminal shows: nothing is cleared per
// frame.
//
// Keys: terminfo's key strings first (keypad mode), then the sequences that
// xterm, rxvt, screen, tmux and the Linux console send for the same keys,
// then the Esc-digit fallback for function keys (key_input.h).
//
// The graphics modes are drawn with chafa: half and quarter blocks in true
// colour (or 256, 16 or 8 colours, as the terminal has them), or sixels
// where the terminal is known to draw them.
//
// The terminal is given back as it was on every way out: the destructor
// (normal end, and the stop signals, which end the session through
// signal_fd()), and an emergency hook for a crash that puts back the saved
// terminal modes and writes the terminal's exit sequences.
#include "kormalix/displays/terminal/terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chafa.h>
#include <curses.h>
#include <term.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kormalix/displays/key_input.h"
#include "kormalix/machine_memory.h"
#include "kormalix/screen/cp437.h"
#include "kormalix/screen/screen.h"
#include "kormalix/signals.h"

// term.h defines macros named after terminfo capabilities (columns, lines,
// ...); none of them is used below and they clash with ordinary names.
#undef columns
#undef lines

extern char** environ;

namespace kmx {

namespace {

// ---------------------------------------------------------------------------
// Crash restore: state the emergency hook reads. Written before the hook is
// added and cleared before it is removed.

int g_tty_fd = -1;
termios g_saved_termios{};
char g_exit_seq[512];
size_t g_exit_len = 0;

void emergency_restore() {
  if (g_tty_fd < 0) return;
  size_t done = 0;
  while (done < g_exit_len) {
    const ssize_t n = write(g_tty_fd, g_exit_seq + done, g_exit_len - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  tcsetattr(g_tty_fd, TCSANOW, &g_saved_termios);
}

// Appends a terminfo string without its padding ("$<5>").
void append_cap(std::string& out, const char* name) {
  const char* s = tigetstr(name);
  if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return;
  for (; *s != 0; ++s) {
    if (s[0] == '$' && s[1] == '<') {
      const char* end = std::strchr(s, '>');
      if (end != nullptr) {
        s = end;
        continue;
      }
    }
    out += *s;
  }
}

// ---------------------------------------------------------------------------
// Window size changes: a self-pipe, so that a resize wakes a wait at once.

int g_winch_pipe[2] = {-1, -1};

void on_winch(int) {
  const int saved = errno;
  const char b = 1;
  [[maybe_unused]] ssize_t n = write(g_winch_pipe[1], &b, 1);
  errno = saved;
}

// ---------------------------------------------------------------------------
// Colours.

// PC colour numbers (blue = 1, red = 4) to curses colour numbers (red = 1,
// blue = 4); bit 3 (bright) stays.
constexpr short kCursesColour[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};

enum class ColourModel { Sixteen, Eight, None };

// ---------------------------------------------------------------------------
// Characters where the locale is not UTF-8: the line drawing set through
// the alternate character set, letters without their accents.

// Alternate character set letters for codes B3h to DAh.
constexpr std::string_view kAcsLines = "xuuukkuxkjjjkmvwtqntttmlvwtqnvvwwmmllnnjl";
// Base letters of codes 80h to 9Bh and A0h to A5h.
constexpr std::string_view kPlain80 = "CueaaaaceeeiiiAAEaAooouuyOUc";
constexpr std::string_view kPlainA0 = "aiounN";

// ---------------------------------------------------------------------------
// Alternative key sequences: what common terminals send where their
// terminfo entry (or the one TERM names) says otherwise.

struct AltSequence {
  const char* seq;
  int code;
};

constexpr int F(int n) { return KEY_F0 + n; }

const AltSequence kAltSequences[] = {
    // F1-F4: xterm's application keypad, vt220/rxvt/PuTTY, the Linux console.
    {"\033OP", F(1)}, {"\033OQ", F(2)}, {"\033OR", F(3)}, {"\033OS", F(4)},
    {"\033[11~", F(1)}, {"\033[12~", F(2)}, {"\033[13~", F(3)}, {"\033[14~", F(4)},
    {"\033[[A", F(1)}, {"\033[[B", F(2)}, {"\033[[C", F(3)}, {"\033[[D", F(4)}, {"\033[[E", F(5)},
    // F5-F10: the same in every one of them.
    {"\033[15~", F(5)}, {"\033[17~", F(6)}, {"\033[18~", F(7)}, {"\033[19~", F(8)},
    {"\033[20~", F(9)}, {"\033[21~", F(10)},
    // Ctrl+F4 and Alt+F10 as xterm sends them.
    {"\033[1;5S", F(28)}, {"\033[21;3~", F(58)},
    // Arrows in normal and application cursor mode.
    {"\033[A", KEY_UP}, {"\033[B", KEY_DOWN}, {"\033[C", KEY_RIGHT}, {"\033[D", KEY_LEFT},
    {"\033OA", KEY_UP}, {"\033OB", KEY_DOWN}, {"\033OC", KEY_RIGHT}, {"\033OD", KEY_LEFT},
    // Home and End: xterm (both modes), vt220/screen/tmux/Linux, rxvt.
    {"\033[H", KEY_HOME}, {"\033OH", KEY_HOME}, {"\033[1~", KEY_HOME}, {"\033[7~", KEY_HOME},
    {"\033[F", KEY_END}, {"\033OF", KEY_END}, {"\033[4~", KEY_END}, {"\033[8~", KEY_END},
    // The editing keys.
    {"\033[5~", KEY_PPAGE}, {"\033[6~", KEY_NPAGE}, {"\033[2~", KEY_IC}, {"\033[3~", KEY_DC},
};

std::optional<Key> key_from_code(int code) {
  if (code >= F(1) && code <= F(10)) return extended_key(static_cast<uint8_t>(scan::F1 + (code - F(1))));
  switch (code) {
    case F(28): return extended_key(scan::CtrlF4);
    case F(58): return extended_key(scan::AltF10);
    case KEY_UP: return extended_key(scan::Up);
    case KEY_DOWN: return extended_key(scan::Down);
    case KEY_LEFT: return extended_key(scan::Left);
    case KEY_RIGHT: return extended_key(scan::Right);
    case KEY_HOME: case KEY_A1: case KEY_FIND: return extended_key(scan::Home);
    case KEY_END: case KEY_C1: case KEY_SELECT: case KEY_LL: return extended_key(scan::End);
    case KEY_PPAGE: case KEY_A3: return extended_key(scan::PgUp);
    case KEY_NPAGE: case KEY_C3: return extended_key(scan::PgDn);
    case KEY_IC: return extended_key(scan::Insert);
    case KEY_DC: return extended_key(scan::Delete);
    case KEY_BACKSPACE: return Key{8, 0x0E};
    case KEY_ENTER: return Key{'\r', 0x1C};
    case KEY_BREAK: return kCtrlBreak;
    default: return std::nullopt;
  }
}

std::optional<Key> key_from_char(wint_t c) {
  if (c == '\r' || c == '\n') return Key{'\r', 0x1C};
  if (c == 127) return Key{8, 0x0E};
  if (c < 0x80) return key_for_char(static_cast<uint8_t>(c));
  if (const auto cp = unicode_to_cp437(static_cast<char32_t>(c))) return Key{*cp, 0};
  return std::nullopt;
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

unsigned text_rows(const VideoState& v) { return v.rows >= 1 && v.rows <= kTextRowsMax ? v.rows : 25; }

bool graphics_mode(const VideoState& v) { return v.mode == kMode13h || v.mode == kModeVesa110h; }

struct Cell {
  uint8_t c = 0;
  uint8_t a = 0;
  bool valid = false;
};

// ---------------------------------------------------------------------------

class TerminalDisplay final : public Display {
 public:
  TerminalDisplay();
  ~TerminalDisplay() override;
  TerminalDisplay(const TerminalDisplay&) = delete;
  TerminalDisplay& operator=(const TerminalDisplay&) = delete;

  void repaint(const MachineMemory& m) override;
  std::optional<Key> wait_key(const MachineMemory& m, int watch_fd) override;
  std::vector<Key> poll_keys(const MachineMemory& m, int timeout_ms, int fd) override;
  bool closed() const override { return closed_; }
  std::string why() const override { return why_; }

 private:
  void open_terminal();
  void set_up_colours();
  void define_alternative_keys();
  void build_exit_sequence();
  void close(std::string why) {
    if (!closed_) why_ = std::move(why);
    closed_ = true;
  }

  // Waits for input up to timeout_ms (-1: no limit) or until extra_fd is
  // readable; typed keys land in keys_.
  void pump(int timeout_ms, int extra_fd);
  void read_keys();
  void take(Key k);
  void handle_resize();
  void invalidate();

  void draw_text(const MachineMemory& m);
  void draw_notice(unsigned rows_needed);
  void put_cell(unsigned x, unsigned y, uint8_t c, uint8_t a);
  void draw_picture(const MachineMemory& m);

  int in_fd_ = -1, out_fd_ = -1;
  int own_fd_ = -1;  // /dev/tty when standard input or output is not the terminal
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  SCREEN* screen_ = nullptr;
  struct sigaction old_winch_ {};
  bool utf8_ = true;
  ColourModel colours_ = ColourModel::None;

  std::array<Cell, kTextCols * kTextRowsMax> shadow_{};
  const MachineMemory* machine_ = nullptr;
  bool notice_ = false;   // the too-small notice is on the screen
  bool clipped_ = false;  // the user chose to go on in a terminal too small
  bool picture_ = false;  // a graphics picture is on the screen
  Picture last_picture_;
  int picture_cols_ = 0, picture_rows_ = 0;

  EscFallback esc_;
  std::vector<Key> keys_;
  bool closed_ = false;
  std::string why_;
};

TerminalDisplay::TerminalDisplay() {
  open_terminal();
  add_emergency_hook(&emergency_restore);
}

void TerminalDisplay::open_terminal() {
  if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
    in_fd_ = STDIN_FILENO;
    out_fd_ = STDOUT_FILENO;
  } else {
    own_fd_ = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (own_fd_ < 0) throw std::runtime_error("the terminal display needs a terminal, and there is none");
    in_fd_ = out_fd_ = own_fd_;
  }
  if (tcgetattr(in_fd_, &g_saved_termios) != 0) throw std::runtime_error("cannot read the terminal's modes");

  // A resize must wake the waits, so the host takes SIGWINCH itself (ncurses
  // then leaves it alone) and tells ncurses the new size.
  if (g_winch_pipe[0] < 0 && pipe2(g_winch_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    throw std::runtime_error("cannot make a pipe for resizes");
  struct sigaction sa {};
  sa.sa_handler = on_winch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &sa, &old_winch_);

  std::setlocale(LC_CTYPE, "");
  utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;

  // ncurses keeps its own buffers over duplicates of the descriptors.
  in_ = fdopen(dup(in_fd_), "r");
  out_ = fdopen(dup(out_fd_), "w");
  if (in_ == nullptr || out_ == nullptr) throw std::runtime_error("cannot open the terminal");
  screen_ = newterm(nullptr, out_, in_);
  if (screen_ == nullptr) {
    const char* term = std::getenv("TERM");
    throw std::runtime_error(std::string("cannot use the terminal (TERM=") + (term != nullptr ? term : "") + ")");
  }
  set_term(screen_);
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
  if (std::getenv("ESCDELAY") == nullptr) set_escdelay(60);
  set_up_colours();
  define_alternative_keys();
  build_exit_sequence();
  g_tty_fd = out_fd_;
  wnoutrefresh(stdscr);
  doupdate();
}

// Pair 0 is light grey on black (assume_default_colors), the attribute 07h;
// the pair of an attribute is its background times 16 (or 8) plus its
// foreground with the bits of light grey flipped, so that 07h lands on 0 and
// the terminal needs no pair beyond 255 (or 63).
void TerminalDisplay::set_up_colours() {
  colours_ = ColourModel::None;
  if (!has_colors() || start_color() != OK) return;
  assume_default_colors(COLOR_WHITE, COLOR_BLACK);
  if (COLORS >= 16 && COLOR_PAIRS >= 256) {
    for (int bg = 0; bg < 16; ++bg)
      for (int fg = 0; fg < 16; ++fg)
        if (bg * 16 + (fg ^ 7) != 0) init_extended_pair(bg * 16 + (fg ^ 7), kCursesColour[fg], kCursesColour[bg]);
    colours_ = ColourModel::Sixteen;
  } else if (COLORS >= 8 && COLOR_PAIRS >= 64) {
    for (int bg = 0; bg < 8; ++bg)
      for (int fg = 0; fg < 8; ++fg)
        if (bg * 8 + (fg ^ 7) != 0) init_pair(static_cast<short>(bg * 8 + (fg ^ 7)), kCursesColour[fg], kCursesColour[bg]);
    colours_ = ColourModel::Eight;
  }
}

void TerminalDisplay::define_alternative_keys() {
  for (const AltSequence& a : kAltSequences)
    if (key_defined(a.seq) == 0) define_key(a.seq, a.code);
}

void TerminalDisplay::build_exit_sequence() {
  std::string s;
  append_cap(s, "sgr0");
  append_cap(s, "rmcup");
  append_cap(s, "cnorm");
  append_cap(s, "rmkx");
  const size_t n = std::min(s.size(), sizeof g_exit_seq);
  std::memcpy(g_exit_seq, s.data(), n);
  g_exit_len = n;
}

TerminalDisplay::~TerminalDisplay() {
  g_tty_fd = -1;
  remove_emergency_hook(&emergency_restore);
  if (screen_ != nullptr) {
    if (picture_) {
      // The picture was written past ncurses: reset the colours it left.
      write_all(out_fd_, "\033[0m");
    }
    endwin();
    delscreen(screen_);
  }
  if (out_ != nullptr) std::fclose(out_);
  if (in_ != nullptr) std::fclose(in_);
  tcsetattr(in_fd_, TCSANOW, &g_saved_termios);
  sigaction(SIGWINCH, &old_winch_, nullptr);
  if (own_fd_ >= 0) ::close(own_fd_);
}

void TerminalDisplay::invalidate() {
  for (Cell& c : shadow_) c.valid = false;
}

// ---------------------------------------------------------------------------
// Drawing.

void TerminalDisplay::repaint(const MachineMemory& m) {
  machine_ = &m;
  if (closed_) return;
  handle_resize();
  if (graphics_mode(m.video())) {
    draw_picture(m);
    return;
  }
  if (picture_) {
    picture_ = false;
    last_picture_ = {};
    write_all(out_fd_, "\033[0m");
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
      const uint8_t c = m.text_char(x, y), a = m.text_attr(x, y);
      if (s.valid && s.c == c && s.a == a) continue;
      s = {c, a, true};
      if (y < shown_rows && x < shown_cols) {
        put_cell(x, y, m.glyph_blank(c) ? ' ' : c, a);
        changed = true;
      }
    }
  }
  if (changed) {
    wnoutrefresh(stdscr);
    doupdate();
  }
}

void TerminalDisplay::put_cell(unsigned x, unsigned y, uint8_t c, uint8_t a) {
  const unsigned fg = a & 15, bg = a >> 4;
  attr_t attrs = A_NORMAL;
  int pair = 0;
  switch (colours_) {
    case ColourModel::Sixteen:
      pair = static_cast<int>(bg * 16 + (fg ^ 7));
      break;
    case ColourModel::Eight:
      pair = static_cast<int>((bg & 7) * 8 + ((fg & 7) ^ 7));
      if (fg & 8) attrs |= A_BOLD;
      break;
    case ColourModel::None:
      if (fg == bg) c = ' ';
      if (bg != 0) attrs |= A_REVERSE;
      if (fg & 8) attrs |= A_BOLD;
      break;
  }
  wchar_t wc[2] = {L' ', 0};
  if (c == ' ' || c == 0) {
    wc[0] = L' ';
  } else if (utf8_) {
    wc[0] = static_cast<wchar_t>(cp437_to_unicode(c));
  } else if (c >= 0x20 && c < 0x7F) {
    wc[0] = c;
  } else if (c >= 0xB3 && c <= 0xDA) {
    wc[0] = kAcsLines[c - 0xB3];
    attrs |= A_ALTCHARSET;
  } else if (c >= 0xB0 && c <= 0xB2) {
    wc[0] = 'a';  // checker board
    attrs |= A_ALTCHARSET;
  } else if (c >= 0xDB && c <= 0xDF) {
    wc[0] = '0';  // block
    attrs |= A_ALTCHARSET;
  } else if (c >= 0x80 && c <= 0x9B) {
    wc[0] = kPlain80[c - 0x80];
  } else if (c >= 0xA0 && c <= 0xA5) {
    wc[0] = kPlainA0[c - 0xA0];
  } else {
    wc[0] = '?';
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
  wnoutrefresh(stdscr);
  doupdate();
}

void TerminalDisplay::draw_picture(const MachineMemory& m) {
  Picture pic = render(m);
  if (picture_ && pic.width == last_picture_.width && pic.height == last_picture_.height &&
      pic.pixels == last_picture_.pixels && picture_cols_ == COLS && picture_rows_ == LINES)
    return;
  if (!picture_) {
    // Start from a clear screen that ncurses knows about.
    notice_ = false;
    werase(stdscr);
    wnoutrefresh(stdscr);
    doupdate();
    invalidate();
  }
  picture_ = true;
  picture_cols_ = COLS;
  picture_rows_ = LINES;
  if (pic.width == 0 || pic.height == 0 || COLS <= 0 || LINES <= 0) {
    last_picture_ = std::move(pic);
    return;
  }

  ChafaTermInfo* info = chafa_term_db_detect(chafa_term_db_get_default(), environ);
  const char* colorterm = std::getenv("COLORTERM");
  const bool truecolour =
      colorterm != nullptr && (std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0);
  // Sixels only where the terminal is known to draw them, and never through
  // a multiplexer, which would not pass them on.
  const bool sixels = chafa_term_info_have_seq(info, CHAFA_TERM_SEQ_BEGIN_SIXELS) && std::getenv("TMUX") == nullptr &&
                      std::getenv("STY") == nullptr;

  gint w = COLS, h = LINES;
  chafa_calc_canvas_geometry(static_cast<gint>(pic.width), static_cast<gint>(pic.height), &w, &h, 0.5f, TRUE, FALSE);
  w = std::max(w, 1);
  h = std::max(h, 1);

  ChafaCanvasConfig* config = chafa_canvas_config_new();
  chafa_canvas_config_set_geometry(config, w, h);
  ChafaSymbolMap* symbols = nullptr;
  if (sixels) {
    chafa_canvas_config_set_pixel_mode(config, CHAFA_PIXEL_MODE_SIXELS);
    chafa_canvas_config_set_canvas_mode(config, CHAFA_CANVAS_MODE_TRUECOLOR);
  } else {
    chafa_canvas_config_set_pixel_mode(config, CHAFA_PIXEL_MODE_SYMBOLS);
    ChafaCanvasMode mode = CHAFA_CANVAS_MODE_INDEXED_8;
    if (truecolour) mode = CHAFA_CANVAS_MODE_TRUECOLOR;
    else if (COLORS >= 256) mode = CHAFA_CANVAS_MODE_INDEXED_240;
    else if (COLORS >= 16) mode = CHAFA_CANVAS_MODE_INDEXED_16;
    chafa_canvas_config_set_canvas_mode(config, mode);
    symbols = chafa_symbol_map_new();
    chafa_symbol_map_add_by_tags(symbols, static_cast<ChafaSymbolTags>(CHAFA_SYMBOL_TAG_SPACE | CHAFA_SYMBOL_TAG_SOLID |
                                                                       CHAFA_SYMBOL_TAG_HALF | CHAFA_SYMBOL_TAG_QUAD));
    chafa_canvas_config_set_symbol_map(config, symbols);
  }
  ChafaCanvas* canvas = chafa_canvas_new(config);

  std::vector<uint8_t> rgba(size_t{pic.width} * pic.height * 4);
  for (size_t i = 0; i < pic.pixels.size(); ++i) {
    rgba[i * 4 + 0] = static_cast<uint8_t>(pic.pixels[i] >> 16);
    rgba[i * 4 + 1] = static_cast<uint8_t>(pic.pixels[i] >> 8);
    rgba[i * 4 + 2] = static_cast<uint8_t>(pic.pixels[i]);
    rgba[i * 4 + 3] = 0xFF;
  }
  chafa_canvas_draw_all_pixels(canvas, CHAFA_PIXEL_RGBA8_UNASSOCIATED, rgba.data(), static_cast<gint>(pic.width),
                               static_cast<gint>(pic.height), static_cast<gint>(pic.width * 4));
  GString* printed = chafa_canvas_print(canvas, info);

  // Each row goes to its own place: the picture is centred and nothing
  // depends on how the terminal treats a newline.
  const int left = std::max(0, (COLS - w) / 2), top = std::max(0, (LINES - h) / 2);
  std::string out;
  auto move_to = [&](int row, int col) {
    const char* s = tiparm(cursor_address, row, col);
    if (s != nullptr) out += s;
  };
  const std::string_view text(printed->str, printed->len);
  if (sixels) {
    move_to(top, left);
    out += text;
  } else {
    size_t at = 0;
    for (int row = 0; at <= text.size() && row < h; ++row) {
      const size_t nl = text.find('\n', at);
      const std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      move_to(top + row, left);
      out += line;
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
  }
  out += "\033[0m";
  write_all(out_fd_, out);

  g_string_free(printed, TRUE);
  chafa_canvas_unref(canvas);
  if (symbols != nullptr) chafa_symbol_map_unref(symbols);
  chafa_canvas_config_unref(config);
  chafa_term_info_unref(info);
  last_picture_ = std::move(pic);
}

void TerminalDisplay::handle_resize() {
  char buf[64];
  bool resized = false;
  while (read(g_winch_pipe[0], buf, sizeof buf) > 0) resized = true;
  if (!resized) return;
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
  for (;;) {
    wint_t ch = 0;
    const int r = wget_wch(stdscr, &ch);
    if (r == ERR) break;
    std::optional<Key> k;
    if (r == KEY_CODE_YES) {
      k = key_from_code(static_cast<int>(ch));
    } else if (ch == 27) {
      // An Esc that ncurses could not match with anything it knows. When
      // '[' or 'O' came with it, it is a sequence of a key that no table
      // names: it is dropped, not typed as text.
      wint_t next = 0;
      const int r2 = wget_wch(stdscr, &next);
      if (r2 == OK && (next == '[' || next == 'O')) {
        wint_t c = 0;
        while (wget_wch(stdscr, &c) == OK && !(c >= 0x40 && c <= 0x7E && !(next == '[' && c == '['))) {
        }
        continue;
      }
      std::vector<Key> out;
      esc_.key(key_for_char(27), now_ms(), out);
      if (r2 == KEY_CODE_YES) {
        if (const auto k2 = key_from_code(static_cast<int>(next))) esc_.key(*k2, now_ms(), out);
      } else if (r2 == OK) {
        if (const auto k2 = key_from_char(next)) esc_.key(*k2, now_ms(), out);
      }
      for (Key o : out) take(o);
      continue;
    } else {
      k = key_from_char(ch);
    }
    if (!k) continue;
    std::vector<Key> out;
    esc_.key(*k, now_ms(), out);
    for (Key o : out) take(o);
  }
  std::vector<Key> out;
  esc_.tick(now_ms(), out);
  for (Key o : out) take(o);
}

void TerminalDisplay::pump(int timeout_ms, int extra_fd) {
  const int64_t deadline = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
  for (;;) {
    read_keys();
    handle_resize();
    if (!keys_.empty() || closed_) return;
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
    const int esc_wait = esc_.wait_ms(now);
    if (esc_wait >= 0 && (wait < 0 || esc_wait < wait)) wait = esc_wait;
    pollfd fds[4] = {{in_fd_, POLLIN, 0}, {signal_fd(), POLLIN, 0}, {g_winch_pipe[0], POLLIN, 0}, {extra_fd, POLLIN, 0}};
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

std::optional<Key> TerminalDisplay::wait_key(const MachineMemory& m, int watch_fd) {
  machine_ = &m;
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

std::vector<Key> TerminalDisplay::poll_keys(const MachineMemory& m, int timeout_ms, int fd) {
  machine_ = &m;
  if (keys_.empty() && !closed_) pump(std::max(timeout_ms, 0), fd);
  std::vector<Key> out;
  out.swap(keys_);
  return out;
}

}  // namespace

std::unique_ptr<Display> make_terminal_display() { return std::make_unique<TerminalDisplay>(); }

}  // namespace kmx
