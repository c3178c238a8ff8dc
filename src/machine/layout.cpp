// The machine's header.
#include "machine/machine.h"

namespace kmx {

bool header_valid(const Header& h, uint64_t file_size) {
  // The recorded layout must match the compiled-in constants exactly, but the file itself may be
  // longer than the machine; a shorter one is refused, since touching mapped pages past a file's
  // end faults.
  return h.magic == kMachineMagic && h.version == kLayoutVersion && h.total_size == kMachineSize && file_size >= kMachineSize &&
         h.video_offset == kVideoOffset && h.real_offset == kRealOffset && h.real_size == kRealSize && h.vram_offset == kVramOffset &&
         h.vram_size == kVramSize && h.mailbox_offset == kMailboxOffset && h.mailbox_size == kMailboxSize;
}

Header make_header() {
  Header h{};
  h.magic = kMachineMagic;
  h.version = kLayoutVersion;
  h.total_size = kMachineSize;
  h.video_offset = kVideoOffset;
  h.video_size = sizeof(VideoState);
  h.real_offset = kRealOffset;
  h.real_size = kRealSize;
  h.vram_offset = kVramOffset;
  h.vram_size = kVramSize;
  h.mailbox_offset = kMailboxOffset;
  // Size of one mailbox, though two follow each other: 314000h + 2 * 2000h gives the total of
  // 318000h.
  h.mailbox_size = kMailboxSize;
  return h;
}

}  // namespace kmx
