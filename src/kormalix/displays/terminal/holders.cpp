#include "kormalix/displays/terminal/holders.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <curses.h>
#include <term.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "kormalix/displays/terminal/crash_restore.h"

// term.h defines macros named after terminfo capabilities (columns, lines,
// ...); none of them is used below and they clash with ordinary names.
#undef columns
#undef lines

namespace kmx::terminal {

namespace {

std::runtime_error failure(const std::string& what, int err) { return std::runtime_error(what + ": " + std::strerror(err)); }

}  // namespace

// ---------------------------------------------------------------------------
// Streams and the screen.

void FileCloser::operator()(FILE* f) const { std::fclose(f); }

File open_stream(int fd, const char* mode) {
  const int copy = dup(fd);
  if (copy < 0) throw failure("cannot open the terminal", errno);
  File f(fdopen(copy, mode));
  if (!f) {
    const int e = errno;
    ::close(copy);
    throw failure("cannot open the terminal", e);
  }
  return f;
}

void ScreenEnder::operator()(SCREEN* s) const {
  set_term(s);
  endwin();
  delscreen(s);
}

// ---------------------------------------------------------------------------
// The terminal's modes.

SavedModes::SavedModes(int fd) {
  if (tcgetattr(fd, &saved_) != 0) throw std::runtime_error("cannot read the terminal's modes");
  fd_ = fd;
}

SavedModes::~SavedModes() {
  if (fd_ >= 0) tcsetattr(fd_, TCSANOW, &saved_);
}

SavedModes::SavedModes(SavedModes&& o) noexcept : fd_(std::exchange(o.fd_, -1)), saved_(o.saved_) {}

SavedModes& SavedModes::operator=(SavedModes&& o) noexcept {
  std::swap(fd_, o.fd_);
  std::swap(saved_, o.saved_);
  return *this;
}

// ---------------------------------------------------------------------------
// Window size changes. The pipe is global because the signal handler
// writes to it.

namespace {

int g_winch_pipe[2] = {-1, -1};

void on_winch(int) {
  const int saved = errno;
  const char b = 1;
  [[maybe_unused]] ssize_t n = write(g_winch_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

ResizeSignal ResizeSignal::take() {
  ResizeSignal r;
  if (pipe2(g_winch_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot make a pipe for resizes");
  r.pipe_ = true;
  struct sigaction sa {};
  sa.sa_handler = on_winch;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGWINCH, &sa, &r.old_) != 0) throw failure("cannot take the window size signal", errno);
  r.handler_ = true;
  return r;
}

ResizeSignal::~ResizeSignal() {
  if (handler_) sigaction(SIGWINCH, &old_, nullptr);
  if (!pipe_) return;
  for (int& fd : g_winch_pipe) {
    ::close(fd);
    fd = -1;
  }
}

ResizeSignal::ResizeSignal(ResizeSignal&& o) noexcept
    : pipe_(std::exchange(o.pipe_, false)), handler_(std::exchange(o.handler_, false)), old_(o.old_) {}

ResizeSignal& ResizeSignal::operator=(ResizeSignal&& o) noexcept {
  std::swap(pipe_, o.pipe_);
  std::swap(handler_, o.handler_);
  std::swap(old_, o.old_);
  return *this;
}

int ResizeSignal::fd() const { return g_winch_pipe[0]; }

bool ResizeSignal::changed() const {
  char buf[64];
  bool resized = false;
  while (read(g_winch_pipe[0], buf, sizeof buf) > 0) resized = true;
  return resized;
}

// ---------------------------------------------------------------------------
// The crash hook.

namespace {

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

// What puts the terminal back: normal colours, the main screen, the cursor,
// the cursor keys' normal mode.
std::string exit_sequence() {
  std::string s;
  append_cap(s, "sgr0");
  append_cap(s, "rmcup");
  append_cap(s, "cnorm");
  append_cap(s, "rmkx");
  return s;
}

}  // namespace

CrashRestore::CrashRestore(int fd, const termios& saved) : armed_(true) { arm_crash_restore(fd, saved, exit_sequence()); }

CrashRestore::~CrashRestore() {
  if (armed_) disarm_crash_restore();
}

CrashRestore::CrashRestore(CrashRestore&& o) noexcept : armed_(std::exchange(o.armed_, false)) {}

CrashRestore& CrashRestore::operator=(CrashRestore&& o) noexcept {
  std::swap(armed_, o.armed_);
  return *this;
}

// ---------------------------------------------------------------------------
// The frame buffer.

namespace {

// dup2 fails with EBUSY while another thread opens a descriptor.
bool point(int from, int to) {
  for (;;) {
    if (dup2(from, to) >= 0) return true;
    if (errno != EINTR && errno != EBUSY) return false;
  }
}

}  // namespace

FrameBuffer FrameBuffer::make() {
  FrameBuffer b;
  b.mem_.reset(memfd_create("kormalix-frame", MFD_CLOEXEC));
  if (!b.mem_) throw failure("cannot make a buffer for the screen", errno);
  return b;
}

bool FrameBuffer::gather(int fd, int original, const std::function<void()>& draw, std::string& out) {
  if (!mem_ || lseek(mem_.get(), 0, SEEK_SET) != 0 || ftruncate(mem_.get(), 0) != 0 || !point(mem_.get(), fd)) {
    draw();  // straight to the terminal, as the library writes it
    return true;
  }
  draw();
  if (!point(original, fd)) return false;
  // fd shared the buffer's offset: it ends where the frame ends.
  const off_t size = lseek(mem_.get(), 0, SEEK_CUR);
  if (size <= 0) return true;
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(size));
  size_t got = 0;
  while (got < static_cast<size_t>(size)) {
    const ssize_t n = pread(mem_.get(), out.data() + start + got, static_cast<size_t>(size) - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(start + got);
  return true;
}

}  // namespace kmx::terminal
