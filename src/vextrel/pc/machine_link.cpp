// The machine on fd 3 and the request link's socket on fd 4.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/link.h"
#include "machine/machine.h"
#include "machine/protocol.h"
#include "pc/pc.h"
#include "pc/pc_internal.h"

namespace {

// Real-mode memory of a debugger that has no machine: all zeros.
unsigned char no_machine_memory[kmx::kRealSize];

unsigned char* machine_base;  // the whole machine, when mapped
unsigned char* real_base = no_machine_memory;
kmx::VideoState* video;
kmx::Doorbells* bells;
kmx::Mailbox* request_box;
kmx::Mailbox* reply_box;
uint32_t mapped_bank = 0;
bool attached;
bool tried;

void attach() {
  tried = true;
  // The target runs beside the debugger as the same user: it must not
  // reach the debugger's memory or descriptors through /proc, nor trace it.
  // The target cannot run before the debugger asks, so this comes in time.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    std::fprintf(stderr, "vextrel: cannot close itself to the target: %s\n", std::strerror(errno));
    std::fflush(stderr);
    _exit(3);
  }
  struct stat st {};
  if (fstat(kmx::kMachineFd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  kmx::Header h{};
  if (pread(kmx::kMachineFd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return;
  if (!kmx::header_valid(h, static_cast<uint64_t>(st.st_size))) return;
  void* m = mmap(nullptr, kmx::kMachineSize, PROT_READ | PROT_WRITE, MAP_SHARED, kmx::kMachineFd, 0);
  if (m == MAP_FAILED) return;
  machine_base = static_cast<unsigned char*>(m);
  real_base = machine_base + kmx::kRealOffset;
  video = reinterpret_cast<kmx::VideoState*>(machine_base + kmx::kVideoOffset);
  bells = reinterpret_cast<kmx::Doorbells*>(machine_base + kmx::kDoorbellOffset);
  request_box = reinterpret_cast<kmx::Mailbox*>(machine_base + kmx::kMailboxOffset);
  reply_box = reinterpret_cast<kmx::Mailbox*>(machine_base + kmx::kMailboxOffset + kmx::kMailboxSize);
  attached = true;
  mapped_bank = ~0u;
  pc_sync_window();
}

[[noreturn]] void lost_host(const char* why) {
  std::fprintf(stderr, "vextrel: lost the host environment: %s\n", why);
  std::fflush(stderr);
  _exit(3);
}

}  // namespace

unsigned char* real_memory(uint32_t linear) {
  if (!tried) attach();
  return real_base + (linear % kmx::kRealSize);
}

uint16_t peekw(uint16_t segment, uint16_t offset) {
  const uint32_t linear = uint32_t{segment} * 16 + offset;
  const unsigned char* p = real_memory(linear);
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

unsigned char* text_memory() { return real_memory(kmx::kTextBase); }

unsigned char* graphics_window() { return real_memory(kmx::kWindowBase); }

kmx::VideoState* pc_video() {
  if (!tried) attach();
  return video;
}

// Keeps the A0000h window showing the bank that the card selects: the
// window is the bank's 64 KiB of video memory mapped in place.
void pc_sync_window() {
  if (!attached || video->window_bank == mapped_bank) return;
  const uint32_t bank = video->window_bank % (kmx::kVramSize / kmx::kWindowSize);
  void* at = real_base + kmx::kWindowBase;
  void* m = mmap(at, kmx::kWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, kmx::kMachineFd,
                 static_cast<off_t>(kmx::kVramOffset + bank * kmx::kWindowSize));
  if (m == MAP_FAILED) lost_host("cannot map the graphics window");
  mapped_bank = bank;
}

// Most replies come within microseconds (a refresh, a port write), a
// trace within a few hundred: the wait watches the host's doorbell for a
// while (kmx::reply_watch_us) before it sleeps on the socket, which saves
// the wake-up of a sleeping process on every request. Replies that need
// the user (a key) or a running target end up sleeping.
void pc_request(kmx::Request& rq, kmx::Reply& rp) {
  if (!tried) attach();
  if (!attached) lost_host("no machine on fd 3");
  rq.magic = kmx::kRequestMagic;
  const uint32_t seen = __atomic_load_n(&bells->host, __ATOMIC_ACQUIRE);
  if (!kmx::post_message(*request_box, &rq, kmx::message_size(rq), bells->debugger, bells->host_asleep, kmx::kRequestFd))
    lost_host("the host closed the link");
  switch (kmx::await_message(bells->host, seen, bells->debugger_asleep, kmx::kRequestFd, kmx::reply_watch_us())) {
    case kmx::Awaited::Rung: break;
    case kmx::Awaited::Fault: lost_host("data on the request socket");
    case kmx::Awaited::HungUp:
    case kmx::Awaited::Other: lost_host("the host closed the link");
  }
  const size_t n = kmx::fetch_message(*reply_box, &rp, sizeof rp);
  // The host ending the session (its window closed, its key script done)
  // ends the debugger quietly.
  if (n >= kmx::kReplyFields && rp.magic == kmx::kReplyMagic && rp.status == static_cast<uint32_t>(kmx::Status::Closed)) _exit(0);
  const char* why = nullptr;
  if (!kmx::reply_valid(rp, n, rq, &why)) lost_host(why);
  pc_sync_window();
}
