#include "kormalix/backends/qemu/qemu_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kormalix/backend.h"
#include "kormalix/unique_fd.h"

namespace kmx::qemu {

namespace {

// QEMU's snapshot of the machine at the start of the recording, which a
// replay loads to go back.
constexpr char kSnapshotName[] = "start";
// The guest's size of the snapshot's image: nothing of the guest is kept
// there (QEMU keeps a snapshot's machine state past the end of the disk).
constexpr uint64_t kSnapshotImageSize = 1 << 20;

constexpr unsigned kClusterBits = 16;
constexpr uint64_t kCluster = uint64_t{1} << kClusterBits;

void put_be(std::vector<uint8_t>& out, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

[[noreturn]] void cannot(const std::string& file, const std::string& what, int err) {
  throw LoadError(file + ": " + what + ": " + std::strerror(err));
}

// Writes `bytes` to `file` whole (made or emptied first).
void write_file(const std::string& file, const std::vector<uint8_t>& bytes) {
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) cannot(file, "cannot write the recording's snapshot image", errno);
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      if (::unlink(file.c_str()) != 0) cannot(file, "cannot write the recording's snapshot image, nor remove what was written", err);
      cannot(file, "cannot write the recording's snapshot image", err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd.release()) != 0) cannot(file, "cannot write the recording's snapshot image", errno);
}

// A file that a replay reads: there, a regular file, readable.
void check_readable(const std::string& file, const char* what) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) cannot(file, std::string("cannot read ") + what, errno);
  if (S_ISDIR(st.st_mode)) cannot(file, std::string("cannot read ") + what, EISDIR);
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) cannot(file, std::string("cannot read ") + what, errno);
}

}  // namespace

RecordReplay record_replay(const std::optional<std::string>& record, const std::optional<std::string>& replay) {
  if (record) return {RecordReplay::Mode::Record, *record};
  if (replay) return {RecordReplay::Mode::Replay, *replay};
  return {};
}

std::string snapshot_image(const std::string& file) { return file + ".qcow2"; }

std::string qemu_option_value(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == ',' ? std::string(",,") : std::string(1, c);
  return out;
}

std::vector<uint8_t> empty_qcow2(uint64_t size) {
  // Cluster 0 the header, 1 the refcount table, 2 its one refcount block
  // (16-bit counts, version 2's), 3 the L1 table.
  constexpr uint64_t kRefcountTable = 1 * kCluster, kRefcountBlock = 2 * kCluster, kL1 = 3 * kCluster;
  constexpr uint64_t kClusters = 4;
  const uint64_t l2_covers = kCluster * (kCluster / 8);  // the bytes one L2 table maps
  const uint64_t l1_entries = (size + l2_covers - 1) / l2_covers;
  std::vector<uint8_t> out(kClusters * kCluster + (l1_entries * 8 > kCluster ? l1_entries * 8 - kCluster : 0), 0);
  put_be(out, 0, 0x514649FB, 4);  // "QFI\xfb"
  put_be(out, 4, 2, 4);           // version
  put_be(out, 20, kClusterBits, 4);
  put_be(out, 24, size, 8);
  put_be(out, 36, l1_entries, 4);
  put_be(out, 40, kL1, 8);
  put_be(out, 48, kRefcountTable, 8);
  put_be(out, 56, 1, 4);  // the refcount table's clusters
  put_be(out, kRefcountTable, kRefcountBlock, 8);
  const uint64_t used = (out.size() + kCluster - 1) / kCluster;
  for (uint64_t c = 0; c < used; ++c) put_be(out, kRefcountBlock + c * 2, 1, 2);
  return out;
}

void prepare_files(const RecordReplay& rr) {
  if (rr.mode == RecordReplay::Mode::Off) return;
  const std::string image = snapshot_image(rr.file);
  if (rr.mode == RecordReplay::Mode::Replay) {
    check_readable(rr.file, "the recording (made with --record)");
    check_readable(image, "the recording's snapshot image (--record writes it beside the recording)");
    return;
  }
  // QEMU writes the log itself: that it can is made sure here, so that a
  // recording that cannot be kept is told before anything starts.
  struct stat st {};
  const bool existed = ::stat(rr.file.c_str(), &st) == 0;
  if (existed && S_ISDIR(st.st_mode)) cannot(rr.file, "cannot write the recording", EISDIR);
  UniqueFd fd(::open(rr.file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) cannot(rr.file, "cannot write the recording", errno);
  try {
    write_file(image, empty_qcow2(kSnapshotImageSize));
  } catch (const LoadError& e) {
    // No log is left that cannot be replayed.
    if (!existed && ::unlink(rr.file.c_str()) != 0 && errno != ENOENT)
      throw LoadError(std::string(e.what()) + "; " + rr.file + " is left: " + std::strerror(errno));
    throw;
  }
}

std::vector<std::string> qemu_arguments(const RecordReplay& rr) {
  if (rr.mode == RecordReplay::Mode::Off) return {};
  const std::string mode = rr.mode == RecordReplay::Mode::Record ? "record" : "replay";
  return {"-icount", "shift=auto,rr=" + mode + ",rrfile=" + qemu_option_value(rr.file) + ",rrsnapshot=" + kSnapshotName,
          "-drive", "file=" + qemu_option_value(snapshot_image(rr.file)) + ",format=qcow2,if=none,id=rr"};
}

}  // namespace kmx::qemu
