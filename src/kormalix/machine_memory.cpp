/*
 * Creates the machine's memory as one anonymous shared file, maps it and writes its first
 * contents. The constructor sizes the file before mapping it, derives from base_ the pointers that
 * the accessors use, then writes the header and the interrupt vector. The destructor removes the
 * mapping, which ends every reference and span handed out.
 */
#include "kormalix/machine_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace kmx {

namespace {

// Reads errno, so it must directly follow the call that failed.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

MachineMemory::MachineMemory() {
  fd_.reset(memfd_create("kormalix-machine", MFD_CLOEXEC));
  if (!fd_) fail("memfd_create");
  if (ftruncate(fd_.get(), static_cast<off_t>(kMachineSize)) != 0) {
    if (errno == EFBIG)
      throw std::system_error(EFBIG, std::generic_category(),
                              "the machine's shared memory needs " + std::to_string(kMachineSize >> 10) +
                                  " KiB, more than the file-size limit (ulimit -f) allows");
    fail("ftruncate");
  }
  void* m = mmap(nullptr, kMachineSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), 0);
  if (m == MAP_FAILED) fail("mmap");
  base_ = static_cast<uint8_t*>(m);
  video_ = reinterpret_cast<VideoState*>(base_ + kVideoOffset);
  real_ = base_ + kRealOffset;
  vram_ = base_ + kVramOffset;
  const Header h = make_header();
  std::memcpy(base_ + kHeaderOffset, &h, sizeof h);
  // The presence signature: the vector of interrupt 65h is 1234h:5678h.
  uint8_t* vec = real_ + kSignatureVector * 4;
  // A real-mode vector holds the offset before the segment, each low byte first: 78 56 34 12.
  vec[0] = kSignatureOffset & 0xFF;
  vec[1] = kSignatureOffset >> 8;
  vec[2] = kSignatureSegment & 0xFF;
  vec[3] = kSignatureSegment >> 8;
}

MachineMemory::~MachineMemory() {
  if (base_ != nullptr) munmap(base_, kMachineSize);
}

void MachineMemory::set_text(unsigned x, unsigned y, uint8_t c, uint8_t a) {
  // The limit is the largest row count, not that of the current mode. A cell outside it is dropped
  // without notice, as its index would hit another cell or other memory.
  if (x >= kTextCols || y >= kTextRowsMax) return;
  real_[kTextBase + (y * kTextCols + x) * 2] = c;
  real_[kTextBase + (y * kTextCols + x) * 2 + 1] = a;
}

bool MachineMemory::glyph_blank(uint8_t c) const {
  for (unsigned i = 0; i < 8; ++i)
    if (video_->font[c * 8u + i] != 0) return false;
  return true;
}

}  // namespace kmx
