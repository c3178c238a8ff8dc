#include "kormalix/displays/headless/capture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "kormalix/unique_fd.h"

namespace kmx {

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A FIFO, a terminal or a device: written in place. The open does not wait
// for a reader of a FIFO (ENXIO when there is none); the writes then block
// as they would for any program writing to it.
bool write_in_place(const std::string& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  if (!write_all(fd.get(), bytes)) return false;
  if (::close(fd.release()) != 0) return false;
  return true;
}

// The name at the end of a chain of symbolic links (which need not exist).
bool final_name(const std::string& path, std::filesystem::path& out) {
  std::filesystem::path p = path;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno != ENOENT) return false;
      out = p;
      return true;
    }
    if (!S_ISLNK(st.st_mode)) {
      out = p;
      return true;
    }
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(p.c_str(), link.data(), link.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) >= link.size()) {
      errno = ENAMETOOLONG;
      return false;
    }
    link.resize(static_cast<size_t>(n));
    const std::filesystem::path next = link;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  errno = ELOOP;
  return false;
}

}  // namespace

bool write_capture(const std::string& path, std::string_view bytes) {
  struct stat st {};
  bool existed = false;
  if (::stat(path.c_str(), &st) == 0) {
    existed = true;
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return false;
    }
    if (!S_ISREG(st.st_mode)) return write_in_place(path, bytes);
  } else if (errno != ENOENT) {
    return false;
  }
  std::filesystem::path target;
  if (!final_name(path, target)) return false;
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  // A name of our own beside the target: O_EXCL never takes over a file
  // that is already there.
  std::string tmp;
  UniqueFd fd;
  for (unsigned attempt = 0; attempt < 100 && !fd; ++attempt) {
    tmp = (dir / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." + std::to_string(attempt) + ".tmp")).string();
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd && errno != EEXIST) return false;
  }
  if (!fd) return false;
  bool ok = write_all(fd.get(), bytes);
  // The replacement keeps the permissions of the file it replaces.
  if (ok && existed) ok = fchmod(fd.get(), st.st_mode & 07777) == 0;
  if (ok) ok = ::close(fd.release()) == 0;
  if (ok) ok = ::rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) {
    const int e = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    errno = e;
  }
  return ok;
}

}  // namespace kmx
