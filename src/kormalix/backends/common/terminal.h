// The target's terminal: a pseudo-terminal that the host owns, whose output
// libvterm keeps as a virtual screen, with a log of the output lines beside
// it. The two give the first two views of the target's screen.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kormalix/keys.h"
#include "kormalix/unique_fd.h"

struct VTerm;
struct VTermScreen;

namespace kmx::common {

// A text cell in the PC's form: a code page 437 character and an attribute.
struct Cell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
};

// Unicode to code page 437; '?' for what it cannot show.
uint8_t cp437_from_unicode(char32_t c);

class Terminal {
 public:
  static constexpr int kRows = 50;
  static constexpr int kCols = 80;
  static constexpr size_t kLogLines = 1000;

  // Without a pty (for tests of the screen and the log): feed() only.
  explicit Terminal(bool with_pty = true);  // throws std::system_error
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int master() const { return master_.get(); }
  const std::string& slave_path() const { return slave_path_; }

  // Reads all the output that is waiting (never blocks). False once the
  // terminal has no writer left and nothing more will come.
  bool pump();
  // Takes output as if the target had written it.
  void feed(std::string_view bytes);
  // Sends a key to the target's input, as an xterm sends it; a key let go
  // (Key::Press::Up) sends nothing.
  void type(Key k);

  // View 0: the screen as it stands, rows x kCols cells.
  std::vector<Cell> screen(int rows) const;
  // View 1: the last lines of the output, oldest first, rows x kCols cells.
  std::vector<Cell> last_lines(int rows) const;
  // The last lines of the output as UTF-8-free text (for messages).
  std::string tail_text(size_t lines) const;

 private:
  void log_byte(uint8_t b);
  void log_char(char32_t c);
  void end_line();
  static void output_cb(const char* s, size_t len, void* user);

  UniqueFd master_;
  std::string slave_path_;
  struct FreeVTerm {
    void operator()(VTerm* vt) const;
  };
  std::unique_ptr<VTerm, FreeVTerm> vt_;  // owns the screen vs_ points into
  VTermScreen* vs_ = nullptr;

  // The output log: complete lines and the line being written.
  std::deque<std::string> lines_;
  std::string line_;
  size_t column_ = 0;
  enum class Esc { None, Start, Csi, String, StringEsc } esc_ = Esc::None;
  char32_t utf8_ = 0;
  int utf8_left_ = 0;
};

}  // namespace kmx::common
