// Plays a broken debugger: it sends the host what FAKE_DEBUGGER says,
// to show that the host checks every message before it uses it.
//   short       half a request
//   magic       a request without the protocol's mark
//   op          a request of an unknown kind
//   payload     a payload larger than the kind allows
//   block       an INT 66h request without the whole state block
//   hang        a valid register request, then nothing, forever
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "machine/protocol.h"

int main() {
  const char* mode_env = std::getenv("FAKE_DEBUGGER");
  const std::string mode = mode_env != nullptr ? mode_env : "";
  static kmx::Request rq;
  std::memset(&rq, 0, sizeof rq);
  rq.magic = kmx::kRequestMagic;
  rq.op = static_cast<uint32_t>(kmx::Op::Int66);
  rq.payload_size = kmx::kBlockSize;
  size_t size = sizeof rq;
  if (mode == "short") size = sizeof rq / 2;
  if (mode == "magic") rq.magic = 0x12345678;
  if (mode == "op") rq.op = 99;
  if (mode == "payload") {
    rq.op = static_cast<uint32_t>(kmx::Op::Int10);
    rq.payload_size = 0xFFFFFFF0u;
  }
  if (mode == "block") rq.payload_size = 12;
  if (send(kmx::kRequestFd, &rq, size, 0) < 0) return 10;
  if (mode == "hang") {
    static kmx::Reply rp;
    if (recv(kmx::kRequestFd, &rp, sizeof rp, 0) <= 0) return 11;
    for (;;) pause();
  }
  static kmx::Reply rp;
  const ssize_t n = recv(kmx::kRequestFd, &rp, sizeof rp, 0);
  return n <= 0 ? 0 : 12;  // the host must close the link, not answer
}
