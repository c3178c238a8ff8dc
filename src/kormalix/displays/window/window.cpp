// The window display, built as the module kormalix-window.so that the host
// loads when a window is asked for (window.h); the host's own code that it
// uses comes from the executable that loads it.
//
// The screen is the picture that the headless screenshots show (render():
// the text screen from the loaded font, 640 x 400; mode 13h through the
// DAC; mode 110h from its 5:5:5 pixels), drawn into the window's surface at
// the largest whole scale that fits, centred on black. The window's close
// button ends the session as the quit key would end it.
//
// Keys: printable characters from SDL's text input (so the keyboard layout
// and Shift are the system's), the other keys from key events, mapped to the
// PC's key bytes.
//
// For tests without a person at the window, KORMALIX_WINDOW_SCRIPT holds
// words that are fed through SDL's event queue, one each time the debugger
// waits for a key: the key names of the headless key scripts, "close" (the
// close button), "U+XXXX" (that character as text input) and
// "capture:PATH" (the window's pixels of the debugger's screen, read back
// from its surface, written as a PNG before the next word; "capture-panel:PATH"
// those of the panel beside it); ">KEY" is a key typed
// while the target runs (">close" the close button then), fed when a
// running request looks for keys (as in the headless scripts, one that
// comes while the debugger waits for a key ends the session with an error).
#include "kormalix/displays/window/window.h"

#include <poll.h>

#include <SDL.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "kormalix/displays/headless/headless.h"
#include "kormalix/displays/key_input.h"
#include "kormalix/displays/overlay.h"
#include "kormalix/machine_memory.h"
#include "kormalix/panel/screen_view.h"
#include "kormalix/screen/cp437.h"
#include "kormalix/screen/screen.h"
#include "kormalix/signals.h"

namespace kmx {

namespace {

constexpr int kSliceMs = 10;  // how often a wait looks at the signals and the caller's descriptor

struct SdlKeyName {
  const char* name;
  SDL_Keycode sym;
  Uint16 mod;
};

// The key names of the headless scripts as SDL key events, for the test
// script; printable characters go as text input.
const SdlKeyName kScriptKeys[] = {
    // clang-format off
    {"F1", SDLK_F1, 0},        {"F2", SDLK_F2, 0},          {"F3", SDLK_F3, 0},          {"F4", SDLK_F4, 0},
    {"F5", SDLK_F5, 0},        {"F6", SDLK_F6, 0},          {"F7", SDLK_F7, 0},          {"F8", SDLK_F8, 0},
    {"F9", SDLK_F9, 0},        {"F10", SDLK_F10, 0},        {"Up", SDLK_UP, 0},          {"Down", SDLK_DOWN, 0},
    {"Left", SDLK_LEFT, 0},    {"Right", SDLK_RIGHT, 0},    {"PgUp", SDLK_PAGEUP, 0},    {"PgDn", SDLK_PAGEDOWN, 0},
    {"Home", SDLK_HOME, 0},    {"End", SDLK_END, 0},        {"Insert", SDLK_INSERT, 0},  {"Delete", SDLK_DELETE, 0},
    {"Enter", SDLK_RETURN, 0}, {"Esc", SDLK_ESCAPE, 0},     {"Tab", SDLK_TAB, 0},        {"Backspace", SDLK_BACKSPACE, 0},
    {"Ctrl+C", SDLK_c, KMOD_LCTRL}, {"Ctrl+Break", SDLK_PAUSE, KMOD_LCTRL}, {"Ctrl+F4", SDLK_F4, KMOD_LCTRL},
    {"Alt+F10", SDLK_F10, KMOD_LALT}, {"Shift+F7", SDLK_F7, KMOD_LSHIFT}, {"Shift+F8", SDLK_F8, KMOD_LSHIFT},
    {"Shift+F9", SDLK_F9, KMOD_LSHIFT},
};
// clang-format on

// A key event as the PC's keyboard would deliver it; nothing for keys that
// come as text input or that the PC keys of the host do not have.
std::optional<Key> key_from_event(const SDL_KeyboardEvent& e) {
  const SDL_Keycode sym = e.keysym.sym;
  const bool ctrl = (e.keysym.mod & KMOD_CTRL) != 0, alt = (e.keysym.mod & KMOD_ALT) != 0;
  if (sym >= SDLK_F1 && sym <= SDLK_F10) {
    if (ctrl && sym == SDLK_F4) return extended_key(scan::CtrlF4);
    if (alt && sym == SDLK_F10) return extended_key(scan::AltF10);
    if ((e.keysym.mod & KMOD_SHIFT) != 0 && sym >= SDLK_F7 && sym <= SDLK_F9)
      return extended_key(static_cast<uint8_t>(scan::ShiftF7 + (sym - SDLK_F7)));
    return extended_key(static_cast<uint8_t>(scan::F1 + (sym - SDLK_F1)));
  }
  switch (sym) {
    case SDLK_UP: return extended_key(scan::Up);
    case SDLK_DOWN: return extended_key(scan::Down);
    case SDLK_LEFT: return extended_key(scan::Left);
    case SDLK_RIGHT: return extended_key(scan::Right);
    case SDLK_PAGEUP: return extended_key(scan::PgUp);
    case SDLK_PAGEDOWN: return extended_key(scan::PgDn);
    case SDLK_HOME: return extended_key(scan::Home);
    case SDLK_END: return extended_key(scan::End);
    case SDLK_INSERT: return extended_key(scan::Insert);
    case SDLK_DELETE: return extended_key(scan::Delete);
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return kEnter;
    case SDLK_ESCAPE: return kEsc;
    case SDLK_TAB: return Key{'\t', 0x0F};
    case SDLK_BACKSPACE: return kBackspace;
    case SDLK_PAUSE:
    case SDLK_CANCEL: return ctrl ? std::optional(kCtrlBreak) : std::nullopt;
    default: break;
  }
  // Ctrl and a letter: the control character, with the letter's scan code.
  if (ctrl && !alt && sym >= SDLK_a && sym <= SDLK_z) return key_for_char(static_cast<uint8_t>(sym - SDLK_a + 1));
  return std::nullopt;
}

// Decodes SDL's UTF-8 text input into code page 437 keys.
void keys_from_text(const char* s, std::vector<Key>& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p != 0) {
    char32_t c = *p;
    int more = 0;
    if (c >= 0xF0) {
      c &= 0x07;
      more = 3;
    } else if (c >= 0xE0) {
      c &= 0x0F;
      more = 2;
    } else if (c >= 0xC0) {
      c &= 0x1F;
      more = 1;
    }
    ++p;
    for (; more > 0 && (*p & 0xC0) == 0x80; --more, ++p) c = c << 6 | (*p & 0x3F);
    if (c < 0x20 || c == 0x7F) continue;
    if (c < 0x80)
      out.push_back(key_for_char(static_cast<uint8_t>(c)));
    else if (const auto cp = unicode_to_cp437(c))
      out.push_back(Key{*cp, 0});
  }
}

// SDL's video for the window's lifetime: started, or an error with
// nothing of SDL left running.
class SdlVideo {
 public:
  SdlVideo();
  ~SdlVideo();
  SdlVideo(const SdlVideo&) = delete;
  SdlVideo& operator=(const SdlVideo&) = delete;
};

struct WindowDeleter {
  void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
};
struct SurfaceDeleter {
  void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};

class WindowDisplay final : public Display {
 public:
  explicit WindowDisplay(bool panel);
  ~WindowDisplay() override;
  WindowDisplay(const WindowDisplay&) = delete;
  WindowDisplay& operator=(const WindowDisplay&) = delete;

  void repaint(const MachineMemory& m) override;
  std::optional<Key> wait_key(const MachineMemory& m, int watch_fd) override;
  std::vector<Key> poll_keys(const MachineMemory& m, int timeout_ms, int fd) override;
  bool closed() const override { return closed_; }
  std::string why() const override { return why_; }
  int exit_status() const override { return mistaken_ ? 1 : 0; }
  void set_panel(std::vector<HostLine> lines) override {
    if (lines == panel_) return;
    panel_ = std::move(lines);
    dirty_ = true;
  }
  Size panel_size() const override { return panel_on_ ? kWindowPanel : Size{}; }
  bool panel_on() const override { return panel_on_; }
  void set_overlay(std::vector<HostLine> lines, bool page) override;

 private:
  void close(std::string why) {
    if (!closed_) why_ = std::move(why);
    closed_ = true;
  }
  void handle(const SDL_Event& e);
  void pump_events();
  void present();
  void script_step();
  void script_run_key();
  void feed(const std::string& word);
  bool capture(const std::string& path, bool panel);

  SdlVideo video_;  // first in, last out: the window needs SDL's video
  std::unique_ptr<SDL_Window, WindowDeleter> window_;
  Picture picture_;
  bool panel_on_;
  std::vector<HostLine> panel_;
  std::array<uint8_t, 256 * 8> font_{};  // the machine's 8x8 glyphs, for the panel's text
  bool dirty_ = true;
  std::vector<HostLine> overlay_lines_;  // the host's lines over the text screen
  bool overlay_page_ = false;
  std::vector<Key> keys_;
  bool text_down_ = false;  // a character key is down: its text follows
  std::deque<std::string> script_;
  bool scripted_ = false;
  bool mistaken_ = false;  // the test script went wrong: the session fails
  bool closed_ = false;
  std::string why_;
};

SdlVideo::SdlVideo() {
  // The host has its own handlers for SIGINT and SIGTERM.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    const std::string e = SDL_GetError();
    SDL_Quit();
    throw std::runtime_error("cannot open a window: " + e);
  }
}

// All of SDL, so that what it started (D-Bus among others) ends too.
SdlVideo::~SdlVideo() { SDL_Quit(); }

WindowDisplay::WindowDisplay(bool panel) : panel_on_(panel) {
  // The largest whole multiple of the 640 x 400 text screen (and the
  // panel's 8 x 8 cells beside it) that fits the usable part of the screen.
  const int width = 640 + (panel ? kWindowPanel.columns * 8 : 0);
  int scale = 1;
  SDL_Rect usable{};
  if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0)
    scale = std::max(1, std::min((usable.w - 32) / width, (usable.h - 64) / 400));
  if (const char* s = std::getenv("KORMALIX_WINDOW_SCALE")) scale = std::clamp(std::atoi(s), 1, 8);
  window_.reset(SDL_CreateWindow("vextrel", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width * scale, 400 * scale,
                                 SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI));
  if (!window_) throw std::runtime_error(std::string("cannot open a window: ") + SDL_GetError());
  SDL_StartTextInput();
  if (const char* s = std::getenv("KORMALIX_WINDOW_SCRIPT")) {
    std::istringstream in(s);
    for (std::string w; in >> w;) script_.push_back(w);
    scripted_ = true;
  }
}

WindowDisplay::~WindowDisplay() { SDL_StopTextInput(); }

void WindowDisplay::set_overlay(std::vector<HostLine> lines, bool page) {
  overlay_lines_ = std::move(lines);
  overlay_page_ = page;
}

void WindowDisplay::repaint(const MachineMemory& m) {
  if (closed_) return;
  Picture pic = render(m);
  if (panel_on_ && !std::equal(font_.begin(), font_.end(), m.video().font)) {
    std::copy_n(m.video().font, font_.size(), font_.begin());
    dirty_ = true;
  }
  if (!overlay_lines_.empty()) paint_overlay(pic, m, lay_out_overlay(overlay_lines_, overlay_page_, text_rows(m.video())));
  if (pic.width != picture_.width || pic.height != picture_.height || pic.pixels != picture_.pixels) {
    picture_ = std::move(pic);
    dirty_ = true;
  }
  pump_events();
  present();
}

// The picture at the largest whole scale that fits `area` (at least 1),
// centred in it.
void draw_scaled(SDL_Surface* surface, const Picture& picture, const SDL_Rect& area) {
  const int pw = static_cast<int>(picture.width), ph = static_cast<int>(picture.height);
  if (pw == 0 || ph == 0 || area.w <= 0 || area.h <= 0) return;
  const int scale = std::max(1, std::min(area.w / pw, area.h / ph));
  const int left = area.x + std::max(0, (area.w - pw * scale) / 2), top = area.y + std::max(0, (area.h - ph * scale) / 2);
  if (left >= surface->w || top >= surface->h) return;
  if (SDL_MUSTLOCK(surface)) SDL_LockSurface(surface);
  const int bpp = surface->format->BytesPerPixel;
  if (bpp == 4) {
    // Each picture row is mapped once, widened by the scale, then copied to
    // the scale's number of window rows.
    std::vector<Uint32> row(static_cast<size_t>(pw * scale));
    for (int y = 0; y < ph && top + y * scale < surface->h; ++y) {
      for (int x = 0; x < pw; ++x) {
        const uint32_t p = picture.pixels[static_cast<size_t>(y) * picture.width + static_cast<size_t>(x)];
        const Uint32 v = SDL_MapRGB(surface->format, static_cast<Uint8>(p >> 16), static_cast<Uint8>(p >> 8), static_cast<Uint8>(p));
        std::fill_n(row.begin() + x * scale, scale, v);
      }
      const int width = std::min(pw * scale, surface->w - left);
      for (int r = 0; r < scale && top + y * scale + r < surface->h; ++r) {
        auto* dst = static_cast<Uint8*>(surface->pixels) + static_cast<size_t>(top + y * scale + r) * surface->pitch +
                    static_cast<size_t>(left) * 4;
        std::memcpy(dst, row.data(), static_cast<size_t>(width) * 4);
      }
    }
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
  } else {
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    const std::unique_ptr<SDL_Surface, SurfaceDeleter> src(SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<uint32_t*>(picture.pixels.data()), pw, ph, 32, pw * 4, SDL_PIXELFORMAT_RGB888));
    if (src) {
      SDL_Rect dst{left, top, pw * scale, ph * scale};
      SDL_BlitScaled(src.get(), nullptr, surface, &dst);
    }
  }
}

// The window's parts: the debugger's screen on the left, and with the
// panel, the panel's 8 x 8 cells on the right at the scale that the text
// screen and the panel fit together.
// A window made narrower than both at scale 1 shows the screen alone
// (an empty area for the panel).
SDL_Rect panel_area(const SDL_Surface* surface) {
  const int panel_w = kWindowPanel.columns * 8, panel_h = kWindowPanel.rows * 8;
  if (surface->w < 640 + panel_w) return {surface->w, 0, 0, surface->h};
  const int scale = std::max(1, std::min(surface->w / (640 + panel_w), surface->h / panel_h));
  return {surface->w - panel_w * scale, 0, panel_w * scale, surface->h};
}

void WindowDisplay::present() {
  if (!dirty_ || !window_ || picture_.width == 0 || picture_.height == 0) return;
  SDL_Surface* surface = SDL_GetWindowSurface(window_.get());
  if (surface == nullptr) return;
  SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 0, 0, 0));
  if (panel_on_) {
    const SDL_Rect panel = panel_area(surface);
    draw_scaled(surface, picture_, SDL_Rect{0, 0, panel.x, surface->h});
    if (panel.w > 0) draw_scaled(surface, panel::panel_picture(panel_, kWindowPanel.columns, kWindowPanel.rows, font_), panel);
  } else {
    draw_scaled(surface, picture_, SDL_Rect{0, 0, surface->w, surface->h});
  }
  SDL_UpdateWindowSurface(window_.get());
  dirty_ = false;
}

void WindowDisplay::handle(const SDL_Event& e) {
  switch (e.type) {
    case SDL_QUIT: close("window closed"); break;
    case SDL_WINDOWEVENT:
      if (e.window.event == SDL_WINDOWEVENT_CLOSE) close("window closed");
      if (e.window.event == SDL_WINDOWEVENT_EXPOSED || e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
          e.window.event == SDL_WINDOWEVENT_RESIZED)
        dirty_ = true;
      break;
    // Keys pressed and released: the target's keyboard gets the release
    // (its break code) when the key comes up. A character's press comes as
    // text after its key-down, which marks it.
    case SDL_KEYDOWN:
      if (auto k = key_from_event(e.key)) {
        k->press = Key::Press::Down;
        keys_.push_back(*k);
      } else {
        text_down_ = e.key.keysym.sym >= 32 && e.key.keysym.sym < 127;
      }
      break;
    case SDL_KEYUP:
      if (auto k = key_from_event(e.key)) {
        k->press = Key::Press::Up;
        keys_.push_back(*k);
      } else if (e.key.keysym.sym >= 32 && e.key.keysym.sym < 127) {
        Key k2 = key_for_char(static_cast<uint8_t>(e.key.keysym.sym));
        k2.press = Key::Press::Up;
        keys_.push_back(k2);
      }
      break;
    case SDL_TEXTINPUT: {
      const size_t from = keys_.size();
      keys_from_text(e.text.text, keys_);
      if (std::exchange(text_down_, false) && keys_.size() == from + 1) keys_.back().press = Key::Press::Down;
      break;
    }
    default: break;
  }
}

void WindowDisplay::pump_events() {
  SDL_Event e;
  while (SDL_PollEvent(&e) != 0) handle(e);
  present();
}

bool WindowDisplay::capture(const std::string& path, bool panel) {
  SDL_Surface* surface = SDL_GetWindowSurface(window_.get());
  if (surface == nullptr) return false;
  // The debugger's part of the window (all of it without the panel), or the panel's.
  SDL_Rect area{0, 0, surface->w, surface->h};
  if (panel_on_) {
    const SDL_Rect p = panel_area(surface);
    area = panel ? p : SDL_Rect{0, 0, p.x, surface->h};
  } else if (panel) {
    area.w = 0;
  }
  Picture pic{static_cast<unsigned>(area.w), static_cast<unsigned>(area.h), {}};
  pic.pixels.resize(size_t{pic.width} * pic.height);
  if (SDL_MUSTLOCK(surface)) SDL_LockSurface(surface);
  for (int y = 0; y < area.h; ++y)
    for (int x = 0; x < area.w; ++x) {
      const auto* at = static_cast<const Uint8*>(surface->pixels) + static_cast<size_t>(y + area.y) * surface->pitch +
                       static_cast<size_t>(x + area.x) * surface->format->BytesPerPixel;
      Uint32 v = 0;
      std::memcpy(&v, at, surface->format->BytesPerPixel);
      Uint8 r, g, b;
      SDL_GetRGB(v, surface->format, &r, &g, &b);
      pic.pixels[static_cast<size_t>(y) * pic.width + x] = uint32_t{r} << 16 | uint32_t{g} << 8 | b;
    }
  if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
  return write_png(path, pic);
}

// One step of the test script: captures, then the next key or close, as
// events in SDL's queue.
void WindowDisplay::script_step() {
  while (!script_.empty() && (script_.front().starts_with("capture:") || script_.front().starts_with("capture-panel:"))) {
    const bool panel = script_.front().starts_with("capture-panel:");
    const std::string path = script_.front().substr(panel ? 14 : 8);
    script_.pop_front();
    present();
    if (!capture(path, panel)) {
      mistaken_ = true;
      close("cannot write " + path + ": " + std::strerror(errno));
      return;
    }
  }
  if (script_.empty()) {
    close("window script ended; session closed");
    return;
  }
  if (script_.front().size() > 1 && script_.front()[0] == '>') {
    mistaken_ = true;
    close("window script: a key for a running target came while the debugger waits for a key");
    return;
  }
  feed(script_.front());
  script_.pop_front();
}

void WindowDisplay::feed(const std::string& word) {
  SDL_Event e{};
  if (word == "close") {
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_CLOSE;
    e.window.windowID = SDL_GetWindowID(window_.get());
    SDL_PushEvent(&e);
    return;
  }
  for (const SdlKeyName& k : kScriptKeys) {
    if (word == k.name) {
      e.type = SDL_KEYDOWN;
      e.key.windowID = SDL_GetWindowID(window_.get());
      e.key.state = SDL_PRESSED;
      e.key.keysym.sym = k.sym;
      e.key.keysym.mod = k.mod;
      SDL_PushEvent(&e);
      return;
    }
  }
  std::string text = word == "Space" ? " " : word;
  if (word.size() > 2 && word.starts_with("U+")) {
    text.clear();
    append_utf8(text, static_cast<char32_t>(std::strtoul(word.c_str() + 2, nullptr, 16)));
  }
  if (text.size() == 1 || word.starts_with("U+")) {
    e.type = SDL_TEXTINPUT;
    e.text.windowID = SDL_GetWindowID(window_.get());
    std::strncpy(e.text.text, text.c_str(), sizeof e.text.text - 1);
    SDL_PushEvent(&e);
    return;
  }
  mistaken_ = true;
  close("window script: unknown key '" + word + "'");
}

std::optional<Key> WindowDisplay::wait_key(const MachineMemory& m, int watch_fd) {
  repaint(m);
  // A word that types nothing (a character without a key code) is
  // followed by the next.
  while (scripted_ && keys_.empty() && !closed_) {
    script_step();
    pump_events();
  }
  while (keys_.empty() && !closed_) {
    if (signal_pending()) {
      close("stopped by signal " + std::to_string(pending_signal()));
      break;
    }
    if (watch_fd >= 0) {
      pollfd w{watch_fd, POLLIN, 0};
      if (::poll(&w, 1, 0) > 0) return std::nullopt;
    }
    SDL_Event e;
    if (SDL_WaitEventTimeout(&e, kSliceMs) != 0) handle(e);
    pump_events();
  }
  if (keys_.empty()) return std::nullopt;
  const Key k = keys_.front();
  keys_.erase(keys_.begin());
  if (k.press == Key::Press::Up) return wait_key(m, watch_fd);  // the debugger takes presses only
  return k;
}

std::vector<Key> WindowDisplay::poll_keys(const MachineMemory& m, int timeout_ms, int fd) {
  repaint(m);
  script_run_key();
  pump_events();
  const Uint64 end = SDL_GetTicks64() + static_cast<Uint64>(std::max(timeout_ms, 0));
  while (keys_.empty() && !closed_) {
    if (signal_pending()) {
      close("stopped by signal " + std::to_string(pending_signal()));
      break;
    }
    const Uint64 now = SDL_GetTicks64();
    if (now >= end) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {signal_fd(), POLLIN, 0}};
    const int slice = static_cast<int>(std::min<Uint64>(end - now, kSliceMs));
    if (::poll(fds, 2, slice) > 0 && fd >= 0 && fds[0].revents != 0) {
      pump_events();
      break;
    }
    pump_events();
  }
  std::vector<Key> out;
  out.swap(keys_);
  return out;
}

// The next word of the test script, when it is a key for the running target.
void WindowDisplay::script_run_key() {
  if (!scripted_ || closed_ || script_.empty() || script_.front().size() < 2 || script_.front()[0] != '>') return;
  const std::string word = script_.front().substr(1);
  script_.pop_front();
  feed(word);
}

}  // namespace

}  // namespace kmx

// The host wraps the result in its std::unique_ptr<Display> at once (see
// window.h); what goes wrong comes back as a message, never as an
// exception through the C boundary.
extern "C" __attribute__((visibility("default"))) kmx::Display* kmx_window_display_create(int panel, char* error, std::size_t size) noexcept {
  const auto fail = [&](const char* what) -> kmx::Display* {
    if (size > 0) std::snprintf(error, size, "%s", what);
    return nullptr;
  };
  try {
    return std::make_unique<kmx::WindowDisplay>(panel != 0).release();
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("cannot open a window: unknown error");
  }
}
