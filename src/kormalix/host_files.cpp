#include "kormalix/host_files.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace kmx {

// What the host brings with it and that is no command of its own stays off
// the search path: it goes to <libexecdir>/kormalix/, and the host finds it
// relative to its own directory, so a DESTDIR staging or a moved prefix
// still works. In the build tree everything sits side by side; that place
// is looked at first. cmake/install.cmake sets the folder from the
// installation's BINDIR and LIBEXECDIR.
#ifndef KMX_LIBEXEC_RELDIR
#define KMX_LIBEXEC_RELDIR "../libexec/kormalix"
#endif

std::array<std::string, 2> host_file_places(std::string_view name) {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error(std::string("cannot find the host's own executable: ") + std::strerror(errno));
  // /proc/self/exe is free of symbolic links, so ".." can be taken lexically.
  const std::filesystem::path dir = std::filesystem::path(std::string(buf, static_cast<size_t>(n))).parent_path();
  return {(dir / name).string(), (dir / KMX_LIBEXEC_RELDIR / name).lexically_normal().string()};
}

// RTLD_NOW: a module that does not fit this host (a symbol of the host
// that it needs and that the host does not export) fails here, with the
// loader's message, rather than in the middle of a session. RTLD_LOCAL:
// the module's libraries' symbols stay the module's. The host's own code
// that a module uses comes from the executable, which exports it.
//
// A module is never unloaded: what it made runs its code until deleted,
// and the libraries it pulls in (SDL2 with D-Bus and the sound servers'
// clients, Unicorn) are not all safe to unload while their threads or
// exit handlers may still run. The system takes it down with the process.
// dlopen of a file already loaded only counts it once more.
void* host_module_entry(std::string_view name, const char* symbol, const std::string& what) {
  const std::array<std::string, 2> places = host_file_places(name);
  const std::string* path = nullptr;
  for (const std::string& p : places)
    if (access(p.c_str(), F_OK) == 0) {
      path = &p;
      break;
    }
  if (path == nullptr)
    throw std::runtime_error("cannot find " + what + ": neither " + places[0] + " nor " + places[1] + " exists");
  void* module = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  void* entry = module != nullptr ? dlsym(module, symbol) : nullptr;
  if (entry == nullptr) {
    // The loader's message mostly starts with the file's name already. A
    // module without its entry point stays loaded, as one that works does.
    const char* e = dlerror();
    std::string why = e ? e : "unknown error";
    if (why.find(*path) == std::string::npos) why = *path + ": " + why;
    throw std::runtime_error("cannot load " + what + " " + why);
  }
  return entry;
}

}  // namespace kmx
