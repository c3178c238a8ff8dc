// What the terminal display holds of the C libraries and the process, each
// given back by its owner, so that a display whose constructor fails half
// way leaves nothing behind: the streams and the screen of ncurses, the
// terminal's modes as they were, the window size signal and its pipe, and
// the crash hook that gives the terminal back, and the buffer that gathers a
// frame.
#pragma once

#include <signal.h>
#include <termios.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "kormalix/unique_fd.h"

struct screen;  // ncurses' SCREEN

namespace kmx::terminal {

struct FileCloser {
  void operator()(FILE* f) const;
};
using File = std::unique_ptr<FILE, FileCloser>;

// A stream of its own over a duplicate of fd, for ncurses to keep its
// buffers in. Throws std::runtime_error.
File open_stream(int fd, const char* mode);

// The ncurses screen: ended (the terminal's modes and screen as ncurses
// found them) and freed.
struct ScreenEnder {
  void operator()(screen* s) const;
};
using Screen = std::unique_ptr<screen, ScreenEnder>;

// The terminal's modes as they were, put back at the end.
class SavedModes {
 public:
  SavedModes() = default;
  // Reads the modes of fd; throws std::runtime_error when it cannot.
  explicit SavedModes(int fd);
  ~SavedModes();
  SavedModes(const SavedModes&) = delete;
  SavedModes& operator=(const SavedModes&) = delete;
  SavedModes(SavedModes&& o) noexcept;
  SavedModes& operator=(SavedModes&& o) noexcept;
  const termios& modes() const { return saved_; }

 private:
  int fd_ = -1;
  termios saved_{};
};

// Window size changes: SIGWINCH taken for the holder's lifetime, its
// handler writing to a pipe so that a resize wakes a poll() at once. The
// pipe is made before the handler is installed and closed after it is gone;
// the handler before it comes back. One at a time in the process.
class ResizeSignal {
 public:
  ResizeSignal() = default;
  // Throws std::runtime_error when the pipe or the handler cannot be had.
  static ResizeSignal take();
  ~ResizeSignal();
  ResizeSignal(const ResizeSignal&) = delete;
  ResizeSignal& operator=(const ResizeSignal&) = delete;
  ResizeSignal(ResizeSignal&& o) noexcept;
  ResizeSignal& operator=(ResizeSignal&& o) noexcept;

  // Readable once the size changed.
  int fd() const;
  // Whether the size changed since the last call; empties the pipe.
  bool changed() const;

 private:
  bool pipe_ = false;     // the pipe is this holder's
  bool handler_ = false;  // the handler is installed, `old_` saved
  struct sigaction old_ {};
};

// The crash hook that gives the terminal back (crash_restore.h), armed
// while the holder lives: the modes `saved` put back on fd and the exit
// sequences of the current terminfo entry (normal colours, the main
// screen, the cursor, the cursor keys' normal mode) written to it.
class CrashRestore {
 public:
  CrashRestore() = default;
  CrashRestore(int fd, const termios& saved);
  ~CrashRestore();
  CrashRestore(const CrashRestore&) = delete;
  CrashRestore& operator=(const CrashRestore&) = delete;
  CrashRestore(CrashRestore&& o) noexcept;
  CrashRestore& operator=(CrashRestore&& o) noexcept;

 private:
  bool armed_ = false;
};

// What the terminal library writes for one frame, gathered in memory (a
// memfd) so that the frame goes to the terminal in one write: the library
// writes to its own descriptor as it pleases, and that descriptor points at
// the buffer while the frame is drawn.
class FrameBuffer {
 public:
  FrameBuffer() = default;
  // Throws std::runtime_error when the memory cannot be had.
  static FrameBuffer make();

  // Runs draw() with `fd` pointing at the buffer, then at `original` (a
  // descriptor of the file `fd` was) again, and appends what was written to
  // `out`. False when fd could not be given back (what is written to it
  // then is lost); what was drawn before a failure to gather went out as
  // it was written.
  bool gather(int fd, int original, const std::function<void()>& draw, std::string& out);

 private:
  UniqueFd mem_;
};

}  // namespace kmx::terminal
