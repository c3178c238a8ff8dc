// The host's side of the machine: it creates the shared memory, lays out
// low memory and owns the video state that its video BIOS and ports change.
#pragma once

#include <cstdint>
#include <span>

#include "kormalix/unique_fd.h"
#include "machine/machine.h"

namespace kmx {

class MachineMemory {
 public:
  MachineMemory();  // throws std::system_error when the memory cannot be had
  ~MachineMemory();
  MachineMemory(const MachineMemory&) = delete;
  MachineMemory& operator=(const MachineMemory&) = delete;

  int fd() const { return fd_.get(); }

  Doorbells& doorbells() { return *reinterpret_cast<Doorbells*>(base_ + kDoorbellOffset); }
  Mailbox& request_box() { return *reinterpret_cast<Mailbox*>(base_ + kMailboxOffset); }
  Mailbox& reply_box() { return *reinterpret_cast<Mailbox*>(base_ + kMailboxOffset + kMailboxSize); }

  VideoState& video() { return *video_; }
  const VideoState& video() const { return *video_; }

  std::span<uint8_t> real() { return {real_, kRealSize}; }
  std::span<const uint8_t> real() const { return {real_, kRealSize}; }
  std::span<uint8_t> vram() { return {vram_, kVramSize}; }
  std::span<const uint8_t> vram() const { return {vram_, kVramSize}; }

  // Text cell (x, y) of the colour text memory: character and attribute.
  uint8_t text_char(unsigned x, unsigned y) const { return real_[kTextBase + (y * kTextCols + x) * 2]; }
  uint8_t text_attr(unsigned x, unsigned y) const { return real_[kTextBase + (y * kTextCols + x) * 2 + 1]; }
  void set_text(unsigned x, unsigned y, uint8_t c, uint8_t a);

  // True when glyph c of the loaded font has no pixel set.
  bool glyph_blank(uint8_t c) const;

 private:
  UniqueFd fd_;
  uint8_t* base_ = nullptr;
  VideoState* video_ = nullptr;
  uint8_t* real_ = nullptr;
  uint8_t* vram_ = nullptr;
};

}  // namespace kmx
