// The host's side of the window display's module: finds it, loads it and
// takes what its factory returns into a std::unique_ptr. This file uses no
// SDL; only the module links SDL2.
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <string>

#include "kormalix/displays/window/window.h"
#include "kormalix/host_files.h"

namespace kmx {

namespace {

using WindowFactory = decltype(&kmx_window_display_create);

// RTLD_NOW: a module that does not fit this host (a symbol of the host
// that it needs and that the host does not export) fails here, with the
// loader's message, rather than in the middle of a session. RTLD_LOCAL:
// SDL's symbols stay the module's.
//
// The module is never unloaded: the displays it made run its code until
// they are deleted, and SDL and the libraries it pulls in (D-Bus, the
// sound servers' clients) are not all safe to unload while their threads
// or exit handlers may still run. The system takes it down with the
// process.
WindowFactory load_window_module() {
  static WindowFactory factory = nullptr;
  if (factory != nullptr) return factory;
  const std::array<std::string, 2> places = host_file_places(kWindowModule);
  const std::string* path = nullptr;
  for (const std::string& p : places)
    if (access(p.c_str(), F_OK) == 0) {
      path = &p;
      break;
    }
  if (path == nullptr)
    throw std::runtime_error("cannot find the window display's module: neither " + places[0] + " nor " + places[1] +
                             " exists");
  void* module = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // The loader's message mostly starts with the file's name already.
    const char* e = dlerror();
    std::string why = e ? e : "unknown error";
    if (why.find(*path) == std::string::npos) why = *path + ": " + why;
    throw std::runtime_error("cannot load the window display's module " + why);
  }
  void* entry = dlsym(module, kWindowFactory);
  if (entry == nullptr) {
    const char* e = dlerror();
    // Left loaded, as a module that works is.
    throw std::runtime_error("cannot load the window display's module " + *path + ": " + (e ? e : "no entry point"));
  }
  factory = reinterpret_cast<WindowFactory>(entry);
  return factory;
}

}  // namespace

std::unique_ptr<Display> make_window_display() {
  const WindowFactory create = load_window_module();
  std::array<char, 512> error{};
  std::unique_ptr<Display> display(create(error.data(), error.size()));
  if (!display) throw std::runtime_error(error[0] != 0 ? error.data() : "cannot open a window");
  return display;
}

}  // namespace kmx
