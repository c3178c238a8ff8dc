// Plays a broken debugger: it sends the host what FAKE_DEBUGGER says,
// to show that the host checks every message before it uses it.
//   short       half a request
//   magic       a request without the protocol's mark
//   op          a request of an unknown kind
//   payload     a payload larger than the kind allows
//   block       an INT 66h request without the whole state block
//   noise       something else than a wake byte on the link's socket
//   hang        a valid register request, then nothing, forever
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "machine/link.h"
#include "machine/machine.h"
#include "machine/protocol.h"

int main() {
  const char* mode_env = std::getenv("FAKE_DEBUGGER");
  const std::string mode = mode_env != nullptr ? mode_env : "";
  static kmx::Request rq;
  std::memset(&rq, 0, sizeof rq);
  rq.magic = kmx::kRequestMagic;
  rq.op = static_cast<uint32_t>(kmx::Op::Int66);
  rq.payload_size = kmx::kBlockSize;
  size_t size = kmx::message_size(rq);
  if (mode == "short") size /= 2;
  if (mode == "magic") rq.magic = 0x12345678;
  if (mode == "op") rq.op = 99;
  if (mode == "payload") {
    rq.op = static_cast<uint32_t>(kmx::Op::Int10);
    rq.payload_size = 0xFFFFFFF0u;
  }
  if (mode == "block") rq.payload_size = 12;
  void* m = mmap(nullptr, kmx::kMachineSize, PROT_READ | PROT_WRITE, MAP_SHARED, kmx::kMachineFd, 0);
  if (m == MAP_FAILED) return 9;
  auto* bells = reinterpret_cast<kmx::Doorbells*>(static_cast<uint8_t*>(m) + kmx::kDoorbellOffset);
  auto* boxes = reinterpret_cast<kmx::Mailbox*>(static_cast<uint8_t*>(m) + kmx::kMailboxOffset);
  if (mode == "noise") {
    if (send(kmx::kRequestFd, "hello", 5, 0) < 0) return 10;
  } else if (!kmx::post_message(boxes[0], &rq, size, bells->debugger, bells->host_asleep, kmx::kRequestFd)) {
    return 10;
  }
  const kmx::Awaited a = kmx::await_message(bells->host, 0, bells->debugger_asleep, kmx::kRequestFd, 50);
  if (mode == "hang") {
    if (a != kmx::Awaited::Rung) return 11;
    for (;;) pause();
  }
  return a == kmx::Awaited::HungUp ? 0 : 12;  // the host must close the link, not answer
}
