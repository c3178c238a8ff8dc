// native-driver: stands in for the debugger to drive the host through its
// requests and report the block after each, so that the backend can be
// checked (and timed) through the real host without the debugger's panes.
//
// NATIVE_DRIVER holds the requests, separated by blanks:
//   register | refresh:HEX | trace | trace*N | goto:HEX | goto:+HEX | run | show:N | over | text50 | fds
// goto:+HEX is relative to the EIP at registration (the program's entry);
// `over` goes to the instruction after the 5-byte call at EIP, as F8 does;
// text50 switches the screen to 80x50 like the debugger's console. After
// each request one line goes to NATIVE_DRIVER_OUT (or standard error):
//   REQ result=R eip=E esp=S eax=A irqs=I mode=M heap=B,C,T data=D code=HEX16 stack=HEX16 dbuf=HEX16 ns=T
// and after show:N the screen's 50 rows of text follow, each as "| text";
// `fds` writes "fds 0 1 ..." with the descriptors it was started with.
// After trace*N, REQ is "trace*N others=K": K of the N traces had a stop
// reason other than 32.
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "machine/block.h"
#include "machine/link.h"
#include "machine/machine.h"
#include "machine/protocol.h"

namespace {

kmx::StateBlock block;
uint32_t entry = 0;
FILE* out = stderr;
const uint8_t* machine = nullptr;
kmx::Doorbells* bells = nullptr;
kmx::Mailbox* boxes = nullptr;  // the request's, then the reply's

bool request(uint32_t op, uint32_t ax, uint32_t bx, uint32_t cx, uint32_t dx, const void* payload, size_t size,
             kmx::Reply& rp) {
  static kmx::Request rq;
  std::memset(&rq, 0, sizeof rq);
  rq.magic = kmx::kRequestMagic;
  rq.op = op;
  rq.ax = ax;
  rq.bx = bx;
  rq.cx = cx;
  rq.dx = dx;
  rq.payload_size = static_cast<uint32_t>(size);
  if (size > 0) std::memcpy(rq.payload, payload, size);
  // The same link as the debugger's, so that the requests are timed as its are.
  const uint32_t seen = __atomic_load_n(&bells->host, __ATOMIC_ACQUIRE);
  if (!kmx::post_message(*boxes, &rq, kmx::message_size(rq), bells->debugger, bells->host_asleep, kmx::kRequestFd))
    return false;
  if (kmx::await_message(bells->host, seen, bells->debugger_asleep, kmx::kRequestFd, kmx::reply_watch_us()) != kmx::Awaited::Rung) return false;
  const size_t n = kmx::fetch_message(boxes[1], &rp, sizeof rp);
  return n >= kmx::kReplyFields && rp.status == 0;
}

bool int66(uint8_t ah, uint16_t bx, uint16_t cx) {
  static kmx::Reply rp;
  if (!request(static_cast<uint32_t>(kmx::Op::Int66), uint32_t{ah} << 8, bx, cx, 0, &block, sizeof block, rp)) return false;
  std::memcpy(&block, rp.payload, sizeof block);
  return true;
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

void report(const std::string& what, long long ns) {
  std::fprintf(out, "%s result=%u eip=%08X esp=%08X eax=%08X irqs=%u mode=%u heap=%08X,%08X,%08X data=%08X code=%s stack=%s dbuf=%s ns=%lld\n",
               what.c_str(), block.result, block.eip, block.esp, block.eax, block.irqs, block.mode, block.heap_base,
               block.heap_cur, block.heap_top, block.data, hex(block.code_buffer, 16).c_str(),
               hex(block.stack_buffer, 16).c_str(), hex(block.data_buffer, 16).c_str(), ns);
  block.irqs = 0;  // as the pane does after showing them
}

void screen_text() {
  for (uint32_t y = 0; y < kmx::kTextRowsMax; ++y) {
    std::string row;
    for (uint32_t x = 0; x < kmx::kTextCols; ++x) {
      const uint8_t c = machine[kmx::kRealOffset + kmx::kTextBase + (y * kmx::kTextCols + x) * 2];
      row += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : c == 0 ? ' ' : '.';
    }
    while (!row.empty() && row.back() == ' ') row.pop_back();
    std::fprintf(out, "| %s\n", row.c_str());
  }
}

}  // namespace

int main() {
  std::string fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(d)) fds += std::string(" ") + e->d_name;
    closedir(d);
  }
  const char* script = std::getenv("NATIVE_DRIVER");
  if (const char* path = std::getenv("NATIVE_DRIVER_OUT")) {
    out = std::fopen(path, "w");
    if (out == nullptr) return 3;
  }
  void* m = mmap(nullptr, kmx::kMachineSize, PROT_READ | PROT_WRITE, MAP_SHARED, kmx::kMachineFd, 0);
  if (m == MAP_FAILED) return 4;
  machine = static_cast<const uint8_t*>(m);
  bells = reinterpret_cast<kmx::Doorbells*>(static_cast<uint8_t*>(m) + kmx::kDoorbellOffset);
  boxes = reinterpret_cast<kmx::Mailbox*>(static_cast<uint8_t*>(m) + kmx::kMailboxOffset);
  std::istringstream words(script != nullptr ? script : "register");
  std::string w;
  while (words >> w) {
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    std::string label;
    if (w == "register") {
      ok = int66(0x00, 0, 0);
      entry = block.eip;
    } else if (w.starts_with("refresh:")) {
      block.data = static_cast<uint32_t>(std::stoul(w.substr(8), nullptr, 16));
      ok = int66(0x01, 0, 0);
    } else if (w == "trace") {
      ok = int66(0x02, 0, 0);
    } else if (w.starts_with("trace*")) {
      const long n = std::stol(w.substr(6));
      long others = 0;  // traces whose stop reason was not 32
      for (long i = 0; i < n && ok; ++i) {
        ok = int66(0x02, 0, 0);
        others += block.result != 32;
      }
      label = w + " others=" + std::to_string(others);
    } else if (w.starts_with("goto:") || w == "over") {
      uint32_t a;
      if (w == "over") a = block.eip + 5;
      else if (w[5] == '+') a = entry + static_cast<uint32_t>(std::stoul(w.substr(6), nullptr, 16));
      else a = static_cast<uint32_t>(std::stoul(w.substr(5), nullptr, 16));
      ok = int66(0x03, static_cast<uint16_t>(a >> 16), static_cast<uint16_t>(a));
    } else if (w == "run") {
      ok = int66(0x04, 0, 0);
    } else if (w.starts_with("show:")) {
      ok = int66(0x05, 0, static_cast<uint16_t>(std::stoul(w.substr(5))));
    } else if (w == "fds") {
      std::fprintf(out, "fds%s\n", fds.c_str());
      continue;
    } else if (w == "text50") {
      static kmx::Reply rp;
      ok = request(static_cast<uint32_t>(kmx::Op::Int10), 0x0003, 0, 0, 0, nullptr, 0, rp) &&
           request(static_cast<uint32_t>(kmx::Op::Int10), 0x1112, 0, 0, 0, nullptr, 0, rp);
    } else {
      std::fprintf(out, "unknown request %s\n", w.c_str());
      return 2;
    }
    const long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) {
      std::fprintf(out, "%s failed: the host is gone\n", w.c_str());
      return 1;
    }
    if (w != "text50") report(label.empty() ? w : label, ns);
    if (w.starts_with("show:")) screen_text();
    std::fflush(out);
  }
  return 0;
}
