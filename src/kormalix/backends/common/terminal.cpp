/*
 * Carries the target's output to two readers, and the user's keys the other way. pump() drains the
 * pty's master into feed(), which gives the same bytes to libvterm for the screen and to
 * log_byte() for the line log; both keep their parser state between calls, so a chunk may end
 * inside an escape or UTF-8 sequence. type() has libvterm encode most keys, and the bytes come
 * back through output_cb() to the master. Both views hold code page 437 characters.
 */
#include "kormalix/backends/common/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "kormalix/screen/cp437.h"

namespace kmx::common {

namespace {

std::system_error sys_error(const char* what) { return std::system_error(errno, std::generic_category(), what); }

struct Reverse {
  std::array<std::pair<char32_t, uint8_t>, 256> map{};
  Reverse() {
    for (int c = 0; c < 256; ++c) map[static_cast<size_t>(c)] = {cp437_to_unicode(static_cast<uint8_t>(c)), static_cast<uint8_t>(c)};
    // Pairs sort by code point, then by byte, so a search for {c, 0} lands on the lowest byte that
    // shows c.
    std::sort(map.begin(), map.end());
  }
};

// The PC's colour numbers of the eight ANSI colours (red and blue swap
// places, yellow is the PC's brown).
constexpr uint8_t kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The sixteen PC colours, to find the nearest one of an RGB colour.
// clang-format off
constexpr uint8_t kPcRgb[16][3] = {
    {0, 0, 0},     {0, 0, 170},   {0, 170, 0},   {0, 170, 170},   {170, 0, 0},     {170, 0, 170},
    {170, 85, 0},  {170, 170, 170}, {85, 85, 85}, {85, 85, 255},  {85, 255, 85},   {85, 255, 255},
    {255, 85, 85}, {255, 85, 255}, {255, 255, 85}, {255, 255, 255}};
// clang-format on

uint8_t pc_colour(const VTermScreen* vs, VTermColor c, uint8_t fallback) {
  // Bit 3 is the bright bit in both numberings, so only the low three bits are mapped: bright red,
  // index 9, gives 4 | 8 = 12.
  if (VTERM_COLOR_IS_INDEXED(&c) && c.indexed.idx < 16) {
    const uint8_t i = c.indexed.idx;
    return static_cast<uint8_t>(kAnsiToPc[i & 7] | (i & 8));
  }
  vterm_screen_convert_color_to_rgb(vs, &c);
  if (!VTERM_COLOR_IS_RGB(&c)) return fallback;
  int best = 0;
  long best_d = -1;
  for (int i = 0; i < 16; ++i) {
    const long dr = c.rgb.red - kPcRgb[i][0], dg = c.rgb.green - kPcRgb[i][1], db = c.rgb.blue - kPcRgb[i][2];
    const long d = dr * dr + dg * dg + db * db;
    // The smallest squared distance wins, and a tie keeps the lower number. RGB (200, 0, 0) is 900
    // from colour 4 and 17475 from colour 12, so it becomes 4.
    if (best_d < 0 || d < best_d) best = i, best_d = d;
  }
  return static_cast<uint8_t>(best);
}

}  // namespace

uint8_t cp437_from_unicode(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return static_cast<uint8_t>(c);
  static const Reverse r;
  const auto it = std::lower_bound(r.map.begin(), r.map.end(), std::pair<char32_t, uint8_t>{c, 0});
  // Code point 0 is refused even if the table has it, and comes out as '?'.
  if (it != r.map.end() && it->first == c && c != 0) return it->second;
  return '?';
}

Terminal::Terminal(bool with_pty) {
  if (with_pty) {
    master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_) throw sys_error("cannot open a pseudo-terminal");
    if (grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0) throw sys_error("cannot set up the pseudo-terminal");
    char name[128];
    if (ptsname_r(master_.get(), name, sizeof name) != 0) throw sys_error("cannot name the pseudo-terminal");
    slave_path_ = name;
    winsize ws{};
    ws.ws_row = kRows;
    ws.ws_col = kCols;
    if (ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) throw sys_error("cannot set the pseudo-terminal's size");
    const int flags = fcntl(master_.get(), F_GETFL);
    // Non-blocking mode is what lets pump() stop at EAGAIN and output_cb() drop input instead of
    // hanging the host.
    if (flags < 0 || fcntl(master_.get(), F_SETFL, flags | O_NONBLOCK) != 0) throw sys_error("cannot set up the pseudo-terminal");
  }
  vt_.reset(vterm_new(kRows, kCols));
  if (!vt_) throw std::system_error(ENOMEM, std::generic_category(), "cannot make the virtual screen");
  vterm_set_utf8(vt_.get(), 1);
  // libvterm keeps this pointer and calls back for encoded keys and for its replies to the
  // target's queries, so the object must stay at its address.
  vterm_output_set_callback(vt_.get(), &Terminal::output_cb, this);
  vs_ = vterm_obtain_screen(vt_.get());
  // A libvterm screen has to be reset once before it is used.
  vterm_screen_reset(vs_, 1);
}

void Terminal::FreeVTerm::operator()(VTerm* vt) const { vterm_free(vt); }

Terminal::~Terminal() = default;

void Terminal::output_cb(const char* s, size_t len, void* user) {
  auto* t = static_cast<Terminal*>(user);
  if (!t->master_) return;
  // The target's input: what does not fit now is dropped, like keys typed
  // into a full keyboard buffer.
  while (len > 0) {
    // A write may take only part of the bytes; the loop goes on with the rest.
    const ssize_t n = write(t->master_.get(), s, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s += n;
    len -= static_cast<size_t>(n);
  }
}

bool Terminal::pump() {
  if (!master_) return false;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(master_.get(), buf, sizeof buf);
    if (n > 0) {
      feed(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: nothing more now; EIO: no process holds the terminal open.
    return n < 0 && errno == EAGAIN;
  }
}

void Terminal::feed(std::string_view bytes) {
  vterm_input_write(vt_.get(), bytes.data(), bytes.size());
  for (const char c : bytes) log_byte(static_cast<uint8_t>(c));
}

void Terminal::type(Key k) {
  // A terminal has keys pressed, not keys let go: the window reports both,
  // and the press has typed the character already.
  if (k.press == Key::Press::Up) return;
  // A character takes precedence over the scan code. The four keys below go through libvterm
  // because the target can change what a terminal sends for a key, as newline mode does for Enter.
  if (k.ascii != 0) {
    if (k.ascii == 8) {
      vterm_keyboard_key(vt_.get(), VTERM_KEY_BACKSPACE, VTERM_MOD_NONE);
    } else if (k.ascii == 13) {
      vterm_keyboard_key(vt_.get(), VTERM_KEY_ENTER, VTERM_MOD_NONE);
    } else if (k.ascii == 27) {
      vterm_keyboard_key(vt_.get(), VTERM_KEY_ESCAPE, VTERM_MOD_NONE);
    } else if (k.ascii == 9) {
      vterm_keyboard_key(vt_.get(), VTERM_KEY_TAB, VTERM_MOD_NONE);
    } else {
      const char c = static_cast<char>(k.ascii);
      // Goes past libvterm, which would encode a byte from 80h up as two bytes of UTF-8.
      output_cb(&c, 1, this);  // control characters and code page 437 bytes as they are
    }
    return;
  }
  VTermKey key = VTERM_KEY_NONE;
  VTermModifier mod = VTERM_MOD_NONE;
  switch (k.scan) {
    // The two keys with a modifier that the PC's keyboard reports: the
    // terminal sends them as xterm does (CSI 1;5S, CSI 21;3~).
    case scan::CtrlF4:
      key = static_cast<VTermKey>(VTERM_KEY_FUNCTION(4));
      mod = VTERM_MOD_CTRL;
      break;
    case scan::AltF10:
      key = static_cast<VTermKey>(VTERM_KEY_FUNCTION(10));
      mod = VTERM_MOD_ALT;
      break;
    case scan::Up: key = VTERM_KEY_UP; break;
    case scan::Down: key = VTERM_KEY_DOWN; break;
    case scan::Left: key = VTERM_KEY_LEFT; break;
    case scan::Right: key = VTERM_KEY_RIGHT; break;
    case scan::Home: key = VTERM_KEY_HOME; break;
    case scan::End: key = VTERM_KEY_END; break;
    case scan::PgUp: key = VTERM_KEY_PAGEUP; break;
    case scan::PgDn: key = VTERM_KEY_PAGEDOWN; break;
    case scan::Insert: key = VTERM_KEY_INS; break;
    case scan::Delete: key = VTERM_KEY_DEL; break;
    default:
      // Counts on the scan codes of F1 to F10 being consecutive: scan::F1 + 4 gives function key
      // 5.
      if (k.scan >= scan::F1 && k.scan <= scan::F10) key = static_cast<VTermKey>(VTERM_KEY_FUNCTION(k.scan - scan::F1 + 1));
      break;
  }
  if (key != VTERM_KEY_NONE) vterm_keyboard_key(vt_.get(), key, mod);
}

std::vector<Cell> Terminal::screen(int rows) const {
  // Cells start as blanks in attribute 07h, which is what rows past kRows and cells that libvterm
  // does not give keep.
  std::vector<Cell> out(static_cast<size_t>(rows) * kCols);
  for (int y = 0; y < rows && y < kRows; ++y)
    for (int x = 0; x < kCols; ++x) {
      VTermScreenCell c{};
      if (vterm_screen_get_cell(vs_, VTermPos{y, x}, &c) == 0) continue;
      uint8_t fg = VTERM_COLOR_IS_DEFAULT_FG(&c.fg) ? 7 : pc_colour(vs_, c.fg, 7);
      uint8_t bg = VTERM_COLOR_IS_DEFAULT_BG(&c.bg) ? 0 : pc_colour(vs_, c.bg, 0);
      // Bold brightens the foreground before the swap, so reversed text carries the bright bit in
      // its background: bold red on black goes from 0Ch to C0h.
      if (c.attrs.bold && fg < 8) fg = static_cast<uint8_t>(fg | 8);
      if (c.attrs.reverse) std::swap(fg, bg);
      Cell& cell = out[static_cast<size_t>(y) * kCols + static_cast<size_t>(x)];
      const char32_t ch = c.chars[0];
      // libvterm gives 0 for an empty cell and all ones for the right half of a wide character;
      // both show as a blank. Combining characters after chars[0] are left out.
      cell.ch = ch == 0 || ch == 0xFFFFFFFFu ? ' ' : cp437_from_unicode(ch);
      cell.attr = static_cast<uint8_t>((bg & 0x0F) << 4 | (fg & 0x0F));
    }
  return out;
}

std::vector<Cell> Terminal::last_lines(int rows) const {
  std::vector<Cell> out(static_cast<size_t>(rows) * kCols);
  std::vector<const std::string*> shown;
  const bool partial = !line_.empty();
  const size_t want = static_cast<size_t>(rows) - (partial ? 1 : 0);
  const size_t first = lines_.size() > want ? lines_.size() - want : 0;
  for (size_t i = first; i < lines_.size(); ++i) shown.push_back(&lines_[i]);
  if (partial) shown.push_back(&line_);
  for (size_t y = 0; y < shown.size() && y < static_cast<size_t>(rows); ++y)
    for (size_t x = 0; x < shown[y]->size() && x < kCols; ++x) out[y * kCols + x].ch = static_cast<uint8_t>((*shown[y])[x]);
  return out;
}

std::string Terminal::tail_text(size_t n) const {
  std::string text;
  // The unfinished line is not counted in n, so the text can have n + 1 lines.
  const size_t first = lines_.size() > n ? lines_.size() - n : 0;
  for (size_t i = first; i < lines_.size(); ++i) text += lines_[i] + "\n";
  if (!line_.empty()) text += line_ + "\n";
  for (char& c : text)
    if (static_cast<uint8_t>(c) >= 0x80) c = '?';
  return text;
}

// The log keeps the printable text of the output line by line: escape
// sequences are left out, a carriage return goes back to the start of the
// line (so a progress line keeps only its last state), backspace one
// column back, a tab to the next multiple of eight, and a line longer than
// the screen is wrapped.
void Terminal::log_byte(uint8_t b) {
  // Bytes inside an escape sequence are used up here, before the UTF-8 and control handling, so
  // none of them reaches the log.
  switch (esc_) {
    case Esc::Start:
      if (b == '[')
        esc_ = Esc::Csi;
      else if (b == ']' || b == 'P' || b == '_' || b == '^' || b == 'X')
        esc_ = Esc::String;
      else if (b >= 0x20 && b <= 0x2F) {
      }  // intermediates: the final byte follows
      else
        esc_ = Esc::None;
      return;
    case Esc::Csi:
      if (b >= 0x40 && b <= 0x7E) esc_ = Esc::None;
      return;
    case Esc::String:
      if (b == 0x07)
        esc_ = Esc::None;
      else if (b == 0x1B)
        esc_ = Esc::StringEsc;
      return;
    // Only ESC followed by a backslash ends the string; after any other byte it goes on.
    case Esc::StringEsc: esc_ = b == '\\' ? Esc::None : Esc::String; return;
    case Esc::None: break;
  }
  if (utf8_left_ > 0) {
    if ((b & 0xC0) == 0x80) {
      utf8_ = utf8_ << 6 | (b & 0x3F);
      if (--utf8_left_ == 0) log_char(utf8_);
      return;
    }
    // The sequence broke off: a replacement character stands for it, and the byte at hand is then
    // handled afresh below.
    utf8_left_ = 0;
    log_char(0xFFFD);
  }
  if (b >= 0xC0 && b < 0xF8) {
    utf8_left_ = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    // Keeps the lead byte's payload bits. E2 94 80 starts as 2 with two bytes left, becomes 94h,
    // then 2500h, a horizontal line.
    utf8_ = b & (0x3F >> utf8_left_);
    return;
  }
  if (b >= 0x80) {
    log_char(0xFFFD);
    return;
  }
  switch (b) {
    case 0x1B: esc_ = Esc::Start; return;
    case '\n': end_line(); return;
    // Nothing is erased: later characters overwrite from column 0, and the tail of a longer line
    // stays.
    case '\r': column_ = 0; return;
    case '\b':
      if (column_ > 0) --column_;
      return;
    case '\t':
      // Writes at least one blank, so a tab at column 8 goes on to 16.
      do log_char(' ');
      while (column_ % 8 != 0);
      return;
    default:
      if (b >= 0x20 && b != 0x7F) log_char(b);
      return;
  }
}

void Terminal::log_char(char32_t c) {
  // Wraps only when a further character comes, so a line of exactly kCols characters and its
  // newline make one log line, with no empty one after it.
  if (column_ >= kCols) end_line();
  const char ch = static_cast<char>(cp437_from_unicode(c));
  // column_ is never past the line's end, so appending always lands at column_.
  if (column_ < line_.size())
    line_[column_] = ch;
  else
    line_.push_back(ch);
  ++column_;
}

void Terminal::end_line() {
  lines_.push_back(std::exchange(line_, {}));
  column_ = 0;
  while (lines_.size() > kLogLines) lines_.pop_front();
}

}  // namespace kmx::common
