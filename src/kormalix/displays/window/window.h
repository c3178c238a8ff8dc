// The window display: the machine's screen in an SDL2 window, keys from the
// window's key events.
//
// It lives in a module of its own, kormalix-window.so (window.cpp, linked
// with SDL2), that the host loads only when a window is asked for: SDL2 and
// what it pulls in (X11, Wayland, the sound libraries: some 45 libraries)
// would otherwise be loaded by every start of the host, a terminal
// session's or an attach's too, for a good part of its start-up time.
#pragma once

#include <cstddef>
#include <memory>

#include "kormalix/display.h"

namespace kmx {

// Loads the module (once for the process: beside the host's executable,
// else in its libexec folder, see host_files.h) and opens a window.
// Throws std::runtime_error naming the module's path and the loader's
// message when it cannot be found or loaded, or the reason when no window
// can be opened.
// With `panel`, the window is wider by the context panel (kWindowPanel).
std::unique_ptr<Display> make_window_display(bool panel = true);
inline constexpr Display::Size kWindowPanel{60, 50};

inline constexpr const char* kWindowModule = "kormalix-window.so";
inline constexpr const char* kWindowFactory = "kmx_window_display_create";

}  // namespace kmx

// The module's one entry point, found with dlsym under its C name. Nothing
// but a pointer and a C string cross it, and no exception: on failure it
// returns nullptr with the reason in `error` (at most `size` bytes with
// its terminating zero).
// Ownership: a non-null result is a new display that the caller owns from
// then on; it puts it into a std::unique_ptr<Display> at once, which deletes
// it through Display's virtual destructor (code of the module, so the module
// stays loaded for as long as the process runs).
extern "C" kmx::Display* kmx_window_display_create(int panel, char* error, std::size_t size) noexcept;
