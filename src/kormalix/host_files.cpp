#include "kormalix/host_files.h"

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

}  // namespace kmx
