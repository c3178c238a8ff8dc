// The remote backend.
//
// Choices a user meets:
// * --connect: the target is where the stub holds it; nothing runs before
//   the first screen. --stub: the program runs to its own entry point
//   first (AT_ENTRY, from the stub's auxiliary vector), as the native
//   backend does, so the same keys give the same screens.
// * Memory is read page by page; what the stub cannot read shows as FFh.
// * Go to plants a software breakpoint with Z0, else a hardware one with
//   Z1, else writes INT3 with M and restores it at every stop.
// * The stub does not tell the fault's kind beyond the signal, so the
//   vector is judged from the instruction, as a kernel would have raised
//   it: a page fault unless the instruction is one that raises a general
//   protection fault.
// * A stub that goes away ends the target: every later request reports
//   the end, and the reason is told when the session ends.
#include "kormalix/backends/remote/remote_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "kormalix/backends/common/constants.h"
#include "kormalix/backends/common/elf_check.h"
#include "kormalix/backends/common/go_to.h"
#include "kormalix/backends/common/memory_map.h"
#include "kormalix/backends/common/stop_reason.h"
#include "kormalix/backends/common/text_view.h"
#include "kormalix/machine_memory.h"
#include "kormalix/signals.h"
#include "machine/block.h"

namespace kmx::remote {

namespace {

using common::kInt3;
using common::kLookMs;
using common::kTaskTop;
using common::kUnreadable;

constexpr uint32_t kPage = 4096;
constexpr int kStepsAgain = 3;  // how often a step that left every register as it was is asked again

// GDB's signal numbers (include/gdb/signals.def) and the host's.
// clang-format off
constexpr int kGdbToHost[][2] = {
  {1, SIGHUP}, {2, SIGINT}, {3, SIGQUIT}, {4, SIGILL}, {5, SIGTRAP}, {6, SIGABRT}, {8, SIGFPE},
  {9, SIGKILL}, {10, SIGBUS}, {11, SIGSEGV}, {12, SIGSYS}, {13, SIGPIPE}, {14, SIGALRM}, {15, SIGTERM},
  {16, SIGURG}, {17, SIGSTOP}, {18, SIGTSTP}, {19, SIGCONT}, {20, SIGCHLD}, {21, SIGTTIN}, {22, SIGTTOU},
  {23, SIGIO}, {24, SIGXCPU}, {25, SIGXFSZ}, {26, SIGVTALRM}, {27, SIGPROF}, {28, SIGWINCH}, {30, SIGUSR1},
  {31, SIGUSR2}, {32, SIGPWR},
};
// clang-format on

std::string hex_bytes(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (const uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digits as bytes; stops at the first pair that is not hex.
std::vector<uint8_t> unhex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    const int a = hexv(s[i]), b = hexv(s[i + 1]);
    if (a < 0 || b < 0) break;
    out.push_back(static_cast<uint8_t>(a * 16 + b));
  }
  return out;
}

std::string hex32(uint32_t v) {
  char b[12];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

// A little-endian register from the `g` reply ("xx" digits: unavailable, 0).
uint32_t reg_at(std::string_view g, size_t n) {
  if (g.size() < (n + 1) * 8) return 0;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    const int a = hexv(g[n * 8 + static_cast<size_t>(i) * 2]), b = hexv(g[n * 8 + static_cast<size_t>(i) * 2 + 1]);
    v = v << 8 | static_cast<uint32_t>(a < 0 || b < 0 ? 0 : a * 16 + b);
  }
  return v;
}

// Instructions that fault with a general protection fault rather than a
// page fault when a program runs them: privileged ones, I/O, gates.
bool raises_protection(std::span<const uint8_t> code, std::span<const uint8_t> before) {
  if (before.size() == 2 && (before[1] == 0xCE || (before[0] == 0xCD && before[1] == 0x04))) return true;  // INTO, INT 4
  size_t i = 0;
  while (i < code.size() && i < 14 &&
         (code[i] == 0x26 || code[i] == 0x2E || code[i] == 0x36 || code[i] == 0x3E || code[i] == 0x64 || code[i] == 0x65 ||
          code[i] == 0x66 || code[i] == 0x67 || code[i] == 0xF0 || code[i] == 0xF2 || code[i] == 0xF3))
    ++i;
  if (i >= code.size()) return false;
  const uint8_t b = code[i];
  if (b == 0xF4 || b == 0xFA || b == 0xFB || b == 0x62 || b == 0xCD || b == 0xCF || b == 0x8E || b == 0x9A || b == 0xEA ||
      (b >= 0x6C && b <= 0x6F) || (b >= 0xE4 && b <= 0xE7) || (b >= 0xEC && b <= 0xEF))
    return true;
  if (b == 0x0F && i + 1 < code.size()) {
    const uint8_t c = code[i + 1];
    return c == 0x00 || c == 0x01 || c == 0x06 || c == 0x08 || c == 0x09 || (c >= 0x20 && c <= 0x23) || c == 0x30 || c == 0x32 ||
           c == 0x35;
  }
  return false;
}

bool is_x87_or_sse(std::span<const uint8_t> code) {
  size_t i = 0;
  while (i < code.size() && i < 14 && (code[i] == 0x66 || code[i] == 0xF2 || code[i] == 0xF3)) ++i;
  if (i >= code.size()) return false;
  return (code[i] >= 0xD8 && code[i] <= 0xDF) || code[i] == 0x9B || code[i] == 0x0F;
}

}  // namespace

int host_signal(int gdb) {
  for (const auto& p : kGdbToHost)
    if (p[0] == gdb) return p[1];
  return gdb;  // real-time signals and the rest keep their number
}

int gdb_signal(int host) {
  for (const auto& p : kGdbToHost)
    if (p[1] == host) return p[0];
  return host;
}

RemoteBackend::RemoteBackend(Link link) : link_(std::move(link)) {
  RspClient& c = client();
  c.set_alive_check([this] {
    if (link_.stub && !link_.stub->alive()) throw Disconnected("the stub ended (" + link_.stub->how_it_ended() + ")");
  });
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) throw std::system_error(errno, std::generic_category(), "cannot wait for the stub");
  for (const int fd : {c.fd(), link_.term->master()}) {
    if (fd < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) throw std::system_error(errno, std::generic_category(), "cannot wait for the stub");
  }
  try {
    c.handshake();
    holds_a_process_ = c.supports("qXfer:auxv:read");
    const std::string vc = c.request("vCont?");
    vcont_ = vc.starts_with("vCont") && vc.find(";s") != std::string::npos && vc.find(";c") != std::string::npos &&
             vc.find(";S") != std::string::npos && vc.find(";C") != std::string::npos;
    const std::string why = c.request("?");
    const Stop s = parse_stop(why, false);
    if (s.kind == 'W' || s.kind == 'X') throw LoadError("the target has already ended");
    {
      // "QC<tid>", or "QCp<pid>.<tid>"; without the process, the first
      // thread's id is the process's.
      const std::string qc = c.request("qC");
      if (qc.starts_with("QC")) {
        std::string t = qc.substr(2);
        if (t.starts_with("p")) t = t.substr(1, t.find('.') - 1);
        const long id = std::strtol(t.c_str(), nullptr, 16);
        if (id > 0 && id < 0x7FFFFFFF) stub_pid_ = static_cast<int>(id);
        if (link_.local_process) pid_ = stub_pid_;
      }
    }
    if (link_.run_to_entry) {
      const std::optional<uint32_t> entry = auxv_entry();
      if (entry && registers().eip != *entry) {
        if (!plant(*entry, true)) throw LoadError("cannot reach the program's entry point");
        const Stop st = resume(How::Continue, 0, nullptr);
        plant(*entry, false);
        regs_.reset();
        if (st.kind != 'S' || st.sig != SIGTRAP) {
          std::string msg = st.kind == 'W' || st.kind == 'X' ? "the program ended before its entry point"
                                                               : "the program stopped before its entry point";
          link_.term->pump();
          const std::string said = link_.term->tail_text(3);
          if (!said.empty()) msg += "; it wrote:\n" + said.substr(0, said.size() - 1);
          throw LoadError(msg);
        }
        if (bp_way_ == 2 && registers().eip == *entry + 1) set_eip(*entry);
      }
    }
    irqs_ = 0;
    registers();
  } catch (const Disconnected& e) {
    throw LoadError(std::string("the stub went away: ") + e.what());
  } catch (const ProtocolError& e) {
    throw LoadError(e.what());
  }
}

RemoteBackend::~RemoteBackend() {
  // The display has closed by now: the reason can go to the terminal.
  if (!lost_why_.empty()) std::fprintf(stderr, "kormalix: %s\n", lost_why_.c_str());
  if (!ended_ && link_.client && link_.stub) {
    // Ours to end: ask politely, without waiting long; the kill follows.
    try {
      link_.client->send("k");
    } catch (const ProtocolError&) {
    }
  }
}

void RemoteBackend::lost(const std::string& why) {
  ended_ = true;
  end_result_ = kStopEnded;
  lost_why_ = why;
  link_.term->feed("\r\n[" + why + "]\r\n");
}

std::optional<uint32_t> RemoteBackend::auxv_entry() {
  if (!client().supports("qXfer:auxv:read")) return std::nullopt;
  std::string data;
  for (int i = 0; i < 64; ++i) {
    const std::string r = client().request("qXfer:auxv:read::" + hex32(static_cast<uint32_t>(data.size())) + "," +
                                           hex32(static_cast<uint32_t>(client().packet_size() - 16)));
    if (r.empty() || (r[0] != 'm' && r[0] != 'l')) return std::nullopt;
    data += r.substr(1);
    if (r[0] == 'l') break;
  }
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint32_t type, value;
    std::memcpy(&type, data.data() + i, 4);
    std::memcpy(&value, data.data() + i + 4, 4);
    if (type == 9) return value;  // AT_ENTRY
    if (type == 0) break;
  }
  return std::nullopt;
}

Registers RemoteBackend::registers() {
  if (ended_) return last_regs_;
  if (regs_) return *regs_;
  try {
    parse_registers(client().request("g"));
  } catch (const Disconnected& e) {
    lost(e.what());
    return last_regs_;
  }
  return *regs_;
}

void RemoteBackend::parse_registers(const std::string& g) {
  if (g.size() < 16 * 8 || g[0] == 'E') throw ProtocolError("the stub sent no registers ('g' answered '" + g.substr(0, 8) + "')");
  Registers r;
  r.eax = reg_at(g, 0);
  r.ecx = reg_at(g, 1);
  r.edx = reg_at(g, 2);
  r.ebx = reg_at(g, 3);
  r.esp = reg_at(g, 4);
  r.ebp = reg_at(g, 5);
  r.esi = reg_at(g, 6);
  r.edi = reg_at(g, 7);
  r.eip = reg_at(g, 8);
  r.eflags = reg_at(g, 9);
  const uint32_t cs = reg_at(g, 10), ss = reg_at(g, 11), ds = reg_at(g, 12), es = reg_at(g, 13);
  flat_user_ = (cs & 3) == 3 && ds == ss && es == ss;
  regs_ = r;
  last_regs_ = r;
}

void RemoteBackend::set_eip(uint32_t eip) {
  uint8_t le[4];
  std::memcpy(le, &eip, 4);
  const std::string r = client().request("P8=" + hex_bytes(le));
  if (r != "OK") {
    std::string g = client().request("g");
    if (g.size() >= 9 * 8) {
      g.replace(8 * 8, 8, hex_bytes(le));
      client().request("G" + g);
    }
  }
  regs_.reset();
}

std::optional<std::string> RemoteBackend::stub_file(const std::string& path) {
  if (!vfile_ || ended_) return std::nullopt;
  const std::string opened = client().request("vFile:open:" + hex_bytes(std::span(reinterpret_cast<const uint8_t*>(path.data()), path.size())) + ",0,0");
  if (opened.empty()) {
    vfile_ = false;  // not offered
    return std::nullopt;
  }
  if (!opened.starts_with("F") || opened.starts_with("F-")) return std::nullopt;
  const std::string fd = opened.substr(1, opened.find_first_of(",;") - 1);
  // "F<count>;<the bytes, escaped as binary data>", a piece at a time.
  const size_t piece = std::max<size_t>(64, (client().packet_size() - 32) / 2);
  std::string data;
  for (int i = 0; i < 256; ++i) {
    const std::string r = client().request("vFile:pread:" + fd + "," + hex32(static_cast<uint32_t>(piece)) + "," + hex32(static_cast<uint32_t>(data.size())));
    const size_t semi = r.find(';');
    if (!r.starts_with("F") || r.starts_with("F-") || semi == std::string::npos) break;
    const unsigned long n = std::strtoul(r.c_str() + 1, nullptr, 16);
    if (n == 0) break;
    data += r.substr(semi + 1, n);
    if (n < piece) break;
  }
  client().request("vFile:close:" + fd);
  return data;
}

std::optional<std::string> RemoteBackend::process_file(const std::string& name) {
  if (ended_) return std::nullopt;
  if (pid_ > 0) {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/" + name);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  if (stub_pid_ > 0) return stub_file("/proc/" + std::to_string(stub_pid_) + "/" + name);
  return std::nullopt;
}

SystemInfo RemoteBackend::system() {
  if (system_) return *system_;
  if (ended_ && last_system_) return *last_system_;  // as the native backend, the last one seen
  SystemInfo s;
  s.sys_type = 0;
  s.mode = kTargetNoVideo;
  // The program break from /proc, as the native backend shows it: of this
  // machine for a process of ours, else of the stub's machine through
  // vFile. Other stubs tell nothing of a heap. It is read again only after
  // a run or a step that may have entered the kernel.
  try {
    const std::optional<std::string> stat = process_file("stat");
    const std::optional<uint32_t> start_brk = stat ? common::parse_start_brk(*stat) : std::nullopt;
    const std::optional<std::string> maps = start_brk ? process_file("maps") : std::nullopt;
    if (start_brk && maps) {
      const common::HeapFacts h = common::heap_facts(common::parse_maps(*maps), *start_brk, kTaskTop);
      s.heap_base = h.base;
      s.heap_cur = h.cur;
      s.heap_top = h.top;
    }
  } catch (const Disconnected& e) {
    lost(e.what());
  }
  if (!ended_) system_ = last_system_ = s;
  return s;
}

// Memory read at a stop is kept until the target moves (and across a
// step that changes none of it, see step()): the windows of a stop and the
// looks at the code around EIP cost one round trip together. A range is
// asked for whole; when the stub refuses it and it spans pages, its pages
// are asked for one by one, so that an unreadable page spoils only its own
// bytes.
void RemoteBackend::fetch(const std::vector<Range>& ranges, bool with_registers, bool count_threads, bool machine_asks) {
  const size_t most = std::max<size_t>(16, (client().packet_size() - 8) / 2);
  if (pages_.size() > 64) pages_.clear();  // a long trace through many places: start afresh
  std::vector<Range> pieces;
  for (const Range& r : ranges) {
    for (uint64_t done = 0; done < r.size;) {
      const uint32_t at = r.address + static_cast<uint32_t>(done);
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({r.size - done, most, 0x100000000ull - at}));
      pieces.push_back({at, n});
      done += n;
    }
  }
  std::vector<std::string> asks;
  if (with_registers) asks.emplace_back("g");
  if (count_threads) {
    asks.emplace_back("qfThreadInfo");
    asks.emplace_back("qsThreadInfo");
  }
  const std::vector<std::string> extra = machine_asks ? stop_requests() : std::vector<std::string>{};
  asks.insert(asks.end(), extra.begin(), extra.end());
  for (const Range& p : pieces) asks.push_back("m" + hex32(p.address) + "," + hex32(p.size));
  if (asks.empty()) return;
  std::vector<std::string> replies;
  try {
    replies = client().requests(asks);
  } catch (const Disconnected& e) {
    lost(e.what());
    return;
  }
  size_t i = 0;
  if (with_registers) parse_registers(replies[i++]);
  if (count_threads) {
    // "m1" then "l" is one thread; ids are listed with commas, a few at a time.
    const std::string& first = replies[i++];
    const std::string& next = replies[i++];
    if (!first.starts_with("m")) {
      threads_ = -1;  // the stub does not list threads: nothing is kept for it
    } else {
      threads_ = first.find(',') == std::string::npos && next.starts_with("l") ? 1 : 2;
    }
  }
  if (!extra.empty()) {
    stop_replies(std::vector<std::string>(replies.begin() + static_cast<ptrdiff_t>(i), replies.begin() + static_cast<ptrdiff_t>(i + extra.size())));
    i += extra.size();
  }
  std::vector<Range> by_page;
  for (const Range& p : pieces) {
    const std::string& r = replies[i++];
    std::vector<uint8_t>& bytes = pages_[p.address];
    bytes.assign(p.size, kUnreadable);
    if (r.starts_with("E")) {
      if (p.address % kPage + uint64_t{p.size} > kPage) {
        pages_.erase(p.address);
        for (uint64_t done = 0; done < p.size;) {
          const uint32_t at = p.address + static_cast<uint32_t>(done);
          const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(p.size - done, kPage - at % kPage));
          by_page.push_back({at, n});
          done += n;
        }
      }
      continue;
    }
    const std::vector<uint8_t> b = unhex(r);
    std::copy_n(b.begin(), std::min<size_t>(b.size(), p.size), bytes.begin());
  }
  if (!by_page.empty()) fetch(by_page, false);
}

void RemoteBackend::forget(uint32_t address, uint32_t size) {
  const uint64_t end = uint64_t{address} + size;
  if (end > 0x100000000ull) {
    forget(address, static_cast<uint32_t>(0x100000000ull - address));
    forget(0, static_cast<uint32_t>(end - 0x100000000ull));
    return;
  }
  for (auto it = pages_.begin(); it != pages_.end();) {
    const uint64_t s = it->first, e = s + it->second.size();
    if (e <= address || s >= end) {
      ++it;
      continue;
    }
    std::vector<uint8_t> bytes = std::move(it->second);
    it = pages_.erase(it);
    if (s < address) pages_[static_cast<uint32_t>(s)].assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(address - s));
    if (e > end) {
      std::vector<uint8_t> rest(bytes.begin() + static_cast<ptrdiff_t>(end - s), bytes.end());
      auto [at, fresh] = pages_.try_emplace(static_cast<uint32_t>(end), std::move(rest));
      if (!fresh && at->second.size() < rest.size()) at->second = std::move(rest);
    }
  }
}

void RemoteBackend::gaps(uint32_t address, uint32_t size, uint32_t ahead, std::vector<Range>& out) const {
  const uint64_t need_end = std::min<uint64_t>(uint64_t{address} + size, 0x100000000ull);
  const uint64_t want_end = std::min<uint64_t>(need_end + ahead, 0x100000000ull);
  std::vector<Range> found;
  bool needed = false;
  uint64_t at = address;
  while (at < want_end) {
    // The kept range that holds `at`, or the first one after it.
    auto it = pages_.upper_bound(static_cast<uint32_t>(at));
    if (it != pages_.begin()) {
      auto prev = std::prev(it);
      const uint64_t e = uint64_t{prev->first} + prev->second.size();
      if (e > at) {
        at = e;
        continue;
      }
    }
    const uint64_t gap_end = it == pages_.end() ? want_end : std::min<uint64_t>(it->first, want_end);
    if (at < need_end) needed = true;
    // Only gaps that reach into the window are asked for; the rest of
    // `ahead` only lengthens the last of them.
    if (at < need_end || (!found.empty() && uint64_t{found.back().address} + found.back().size == at))
      found.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(gap_end - at)});
    at = gap_end;
  }
  if (needed) out.insert(out.end(), found.begin(), found.end());
}

bool RemoteBackend::cached(uint32_t address, std::span<uint8_t> out) const {
  // Piece by piece: each piece of `out` from the kept range that holds it.
  size_t k = 0;
  while (k < out.size()) {
    const uint32_t at = address + static_cast<uint32_t>(k);
    auto it = pages_.upper_bound(at);
    if (it == pages_.begin()) return false;
    --it;
    const uint64_t end = uint64_t{it->first} + it->second.size();
    if (at >= end) return false;
    const size_t n = std::min<uint64_t>(out.size() - k, end - at);
    std::copy_n(it->second.begin() + (at - it->first), n, out.begin() + static_cast<ptrdiff_t>(k));
    k += n;
  }
  return true;
}

void RemoteBackend::read_memory(uint32_t address, std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), kUnreadable);
  if (ended_ || out.empty()) return;
  if (cached(address, out)) return;
  const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(out.size(), 0x100000000ull - address));
  fetch({{address, size}}, false);
  if (!ended_) cached(address, out.first(size));
}

void RemoteBackend::read_windows(std::span<const MemoryWindow> windows) {
  if (windows.size() >= 3) data_window_ = windows[2].address;  // the data window: prefetched at the next stop
  for (const MemoryWindow& w : windows) read_memory(w.address, w.out);
}

void RemoteBackend::prefetch(const std::string& reply, const MemoryWrites* kept, uint32_t old_esp) {
  // What the step wrote is dropped from what was kept. A push writes at
  // most 132 bytes below the old ESP (ENTER with 31 levels), so the 256
  // bytes below it go.
  if (kept != nullptr) {
    for (const MemoryWrites::Range& r : kept->ranges) forget(r.address, r.size);
    if (kept->stack) forget(old_esp - 256, 256);
  }
  // The stop reply's expedited registers ("04:esp;08:eip;") tell where
  // the code and the stack windows are. Without them the windows are asked
  // for where the last stop had them (a step goes on nearby), and what is
  // still missing once the registers are known follows.
  const auto expedited = [&](const char* key) -> std::optional<uint32_t> {
    const size_t k = reply.find(key);
    const size_t at = k + std::strlen(key);
    if (k == std::string::npos || reply.size() < at + 8) return std::nullopt;
    return reg_at(std::string_view(reply).substr(at, 8), 0);
  };
  std::optional<uint32_t> eip = expedited(";08:");
  std::optional<uint32_t> esp = expedited(";04:");
  const bool known = eip && esp;
  if (!known) {
    eip = last_regs_.eip;
    esp = last_regs_.esp - 64;
  }
  // Each window is asked for with some of what follows it, so that the
  // next steps (a little further on in the code, a pop) find theirs kept,
  // or, where nothing is kept, so that the guess covers a step nearby.
  constexpr uint32_t kWindow = 1024;  // the size of each of the debugger's windows
  const bool keeps = steps_keep_memory();
  const auto want = [&](std::vector<Range>& out) {
    gaps(*eip - 2, kWindow + 2, keeps ? 1024 : 32, out);
    gaps(*esp, kWindow, keeps ? 256 : 128, out);
    if (data_window_) gaps(*data_window_, kWindow, 0, out);
  };
  std::vector<Range> missing;
  if (known || last_regs_.eip != 0) want(missing);
  fetch(missing, true, kept != nullptr && threads_ == 0, true);
  if (ended_ || !regs_) return;
  if (kept != nullptr && threads_ != 1) pages_.clear();  // another thread may have written anything meanwhile
  eip = regs_->eip;
  esp = regs_->esp;
  missing.clear();
  want(missing);
  if (!missing.empty()) fetch(missing, false);
}

std::optional<uint32_t> RemoteBackend::read32(uint32_t address) {
  uint8_t b[4];
  read_memory(address, b);
  uint32_t x;
  std::memcpy(&x, b, 4);
  return x;
}

void RemoteBackend::forward_keys(RunControl& rc) {
  for (const Key k : rc.take_keys()) {
    link_.term->type(k);
    irqs_ |= 2;
  }
}

RemoteBackend::Stop RemoteBackend::parse_stop(const std::string& reply, bool interrupted) {
  Stop s;
  if (reply.empty()) throw ProtocolError("the stub sent an empty stop reply");
  const std::vector<uint8_t> num = unhex(std::string_view(reply).substr(1, 2));
  const char k = reply[0];
  if ((k == 'S' || k == 'T' || k == 'W' || k == 'X') && num.empty())
    throw ProtocolError("the stub sent a malformed stop reply '" + reply.substr(0, 20) + "'");
  switch (k) {
    case 'S':
    case 'T':
      s.kind = 'S';
      s.sig = host_signal(num[0]);
      s.swbreak = reply.find("swbreak:") != std::string::npos || reply.find("hwbreak:") != std::string::npos;
      if (s.sig == SIGINT && interrupted) s.kind = 'B';
      if (num[0] == 0 && interrupted) s.kind = 'B';  // some stubs stop with no signal for 03h
      break;
    case 'W':
      s.kind = 'W';
      s.sig = num[0];
      break;
    case 'X':
      s.kind = 'X';
      s.sig = host_signal(num[0]);
      break;
    default: {
      std::string shown;
      for (const char c : reply.substr(0, 20)) shown += (c >= 0x20 && c < 0x7F) ? c : '.';
      throw ProtocolError("the stub sent an unknown stop reply '" + shown + "'");
    }
  }
  return s;
}

// Resumes the target and waits for its stop. Console output ('O') goes to
// the program's terminal; signals that only tell the program about its
// surroundings are passed on at once.
RemoteBackend::Stop RemoteBackend::resume(How how, int sig, RunControl* rc, const MemoryWrites* keep, uint32_t old_esp, bool keeps_system) {
  regs_.reset();
  if (keep == nullptr) {
    pages_.clear();
    threads_ = std::min(threads_, 0);  // it may start threads: count again before memory is kept
  }
  if (!keeps_system || sig != 0) system_.reset();
  bool interrupted = false;
  for (;;) {
    std::string cmd;
    const bool step = how == How::Step;
    if (vcont_) {
      cmd = sig != 0 ? std::string("vCont;") + (step ? "S" : "C") + hex_bytes(std::array{static_cast<uint8_t>(gdb_signal(sig))})
                     : std::string("vCont;") + (step ? "s" : "c");
    } else {
      cmd = sig != 0 ? std::string(step ? "S" : "C") + hex_bytes(std::array{static_cast<uint8_t>(gdb_signal(sig))})
                     : std::string(step ? "s" : "c");
    }
    std::optional<std::string> reply;
    std::chrono::steady_clock::time_point broke{};
    const auto interrupt = [&] {
      break_in();
      interrupted = true;
      broke = std::chrono::steady_clock::now();
    };
    try {
      client().send(cmd);
      // A step is usually over at once: wait for it directly first.
      if (step) reply = client().receive(20);
      while (!reply) {
        reply = client().receive(-1, [&](int) {
          link_.term->pump();
          if (interrupted) {
            // The break is bounded: a stub that does not stop is given up.
            if (std::chrono::steady_clock::now() - broke > std::chrono::milliseconds(kReplyTimeoutMs))
              throw ProtocolError("the stub did not stop within " + std::to_string(kReplyTimeoutMs / 1000) + " s of the break");
            pollfd p{epoll_.get(), POLLIN, 0};
            ::poll(&p, 1, kLookMs);
          } else if (rc == nullptr) {
            pollfd p[2] = {{epoll_.get(), POLLIN, 0}, {signal_fd(), POLLIN, 0}};
            ::poll(p, 2, kLookMs);
            if (signal_pending()) interrupt();
          } else {
            forward_keys(*rc);
            if (rc->poll(kLookMs, epoll_.get())) interrupt();
          }
          if (link_.stub && !link_.stub->alive()) throw Disconnected("the stub ended (" + link_.stub->how_it_ended() + ")");
        });
        if (reply && reply->starts_with("O") && *reply != "OK") {
          const std::vector<uint8_t> text = unhex(std::string_view(*reply).substr(1));
          link_.term->feed(std::string(text.begin(), text.end()));
          reply.reset();
        }
      }
    } catch (const Disconnected& e) {
      link_.term->pump();
      lost(e.what());
      return Stop{'D', 0, false};
    }
    if (reply->starts_with("E")) throw ProtocolError("the stub refused to resume the target ('" + cmd + "' answered " + *reply + ")");
    link_.term->pump();
    if (rc != nullptr) forward_keys(*rc);
    const Stop s = parse_stop(*reply, interrupted);
    if (s.kind == 'S' && s.sig != SIGTRAP) {
      const common::SignalAction a = common::action_for_signal(s.sig);
      if (a == common::SignalAction::Pass || a == common::SignalAction::Timer) {
        if (a == common::SignalAction::Timer) irqs_ |= 1;
        sig = s.sig;
        keep = nullptr;  // the handler runs: anything may change
        pages_.clear();
        system_.reset();
        threads_ = std::min(threads_, 0);
        continue;
      }
    }
    if (s.kind == 'S' || s.kind == 'B') {
      const bool kept = keep != nullptr && s.kind == 'S' && s.sig == SIGTRAP;
      if (!kept) pages_.clear();
      try {
        prefetch(*reply, kept ? keep : nullptr, old_esp);
      } catch (const Disconnected& e) {
        lost(e.what());
        return Stop{'D', 0, false};
      }
      stopped();
    }
    return s;
  }
}

// Only one of the two: a stub that reads the interrupt byte once it has
// stopped for the signal answers it with a second stop.
void RemoteBackend::break_in() {
  if (link_.signal_breaks && link_.stub && link_.stub->alive()) {
    kill(link_.stub->pid(), SIGINT);
  } else {
    client().interrupt();
  }
}

uint32_t RemoteBackend::report(const Stop& s) {
  switch (s.kind) {
    case 'B': return kStopBreak;
    case 'D': return end_result_;
    case 'W':
    case 'X':
      ended_ = true;
      end_result_ = signals_.ended(s.kind == 'W' ? 0 : s.sig);
      return end_result_;
    default: break;
  }
  Registers r = registers();
  uint8_t at[16];
  uint8_t before[2];
  read_memory(r.eip, at);
  if (s.sig == SIGTRAP && s.swbreak && at[0] == kInt3) {
    // The program's own INT3, which a stub that reports swbreak has backed
    // EIP up to: the trap leaves EIP after it, as the processor does.
    set_eip(r.eip + 1);
    r = registers();
    read_memory(r.eip, at);
  }
  read_memory(r.eip - 2, before);
  common::SignalFacts f;
  f.signo = s.sig;
  f.at_eip = at;
  f.before_eip = before;
  switch (s.sig) {
    case SIGSEGV: f.code = raises_protection(at, before) ? static_cast<int>(SI_KERNEL) : static_cast<int>(SEGV_MAPERR); break;
    case SIGFPE: f.code = is_x87_or_sse(at) ? FPE_FLTINV : FPE_INTDIV; break;
    case SIGTRAP: f.code = before[1] == kInt3 ? static_cast<int>(SI_KERNEL) : static_cast<int>(TRAP_TRACE); break;
    case SIGBUS: f.code = BUS_ADRALN; break;
    case SIGILL: f.code = ILL_ILLOPN; break;
    default: f.code = SI_USER; break;  // nothing says the processor raised it
  }
  const uint32_t result = common::stop_for_signal(f);
  // A trap was the debugger's; a job-control stop would only freeze the program.
  signals_.stopped(s.sig, result, common::action_for_signal(s.sig) != common::SignalAction::Discard && s.sig != SIGTRAP);
  return result;
}

// Memory read at this stop stays true across the step when the step
// writes only bytes that its instruction names (the cache drops those), no
// signal is delivered on the way and no other thread runs meanwhile (one
// thread, counted after every run). The instruction is judged only where
// the data segments are plainly flat (privilege 3, one selector in DS, ES
// and SS, as every 32-bit user process has) and the stub holds a process
// (it offers the process's auxiliary vector, as gdbserver and qemu-i386 do;
// a whole machine's stub does not, and there devices write memory by DMA);
// everything else reads the windows again, as after a run.
uint32_t RemoteBackend::step(RunControl& rc, bool& done) {
  const Registers before = registers();
  uint8_t code[16];
  read_memory(before.eip, code);
  const int sig = signals_.take();
  const MemoryWrites writes = memory_writes(code, before);
  const bool keep = writes.known && sig == 0 && flat_user_ && threads_ >= 0 && holds_a_process_ && steps_keep_memory();
  Stop s = resume(How::Step, sig, &rc, keep ? &writes : nullptr, before.esp, !writes.enters_kernel);
  // QEMU's TCG (Debian 12's 7.2 among others) answers a step with a stop
  // although the processor ran nothing when its thread was kicked (by
  // QEMU's own RCU thread, more often under load) just as the step began:
  // every register is as it was. Only a jump to itself does that truly,
  // and doing one again changes nothing, so the step is asked again, a few
  // times at most (without the signal, which the stub has been given once).
  const auto unmoved = [&] {
    const Registers r = registers();
    return r.eip == before.eip && r.eflags == before.eflags && r.eax == before.eax && r.ebx == before.ebx && r.ecx == before.ecx &&
           r.edx == before.edx && r.esi == before.esi && r.edi == before.edi && r.esp == before.esp && r.ebp == before.ebp;
  };
  for (int again = 0; again < kStepsAgain && s.kind == 'S' && s.sig == SIGTRAP && !ended_ && unmoved(); ++again)
    s = resume(How::Step, 0, &rc);
  // A step ends with SIGTRAP; stepping INT3 itself is its own trap.
  done = s.kind == 'S' && s.sig == SIGTRAP && !(code[0] == kInt3 && !ended_ && registers().eip == before.eip + 1);
  return done ? kStopOrdinary : report(s);
}

uint32_t RemoteBackend::trace(RunControl& rc) {
  if (ended_) return end_result_;
  bool done;
  return step(rc, done);
}

bool RemoteBackend::plant(uint32_t address, bool insert) {
  const std::string where = "," + hex32(address) + ",1";
  while (bp_way_ < 3) {
    if (bp_way_ <= 1) {
      const std::string r = client().request(std::string(insert ? "Z" : "z") + (bp_way_ == 0 ? "0" : "1") + where);
      if (r == "OK") return true;
      if (!insert) return false;
      if (!r.empty() && bp_way_ == 1) return false;  // supported, but not here
      if (r.empty()) {
        ++bp_way_;  // not supported: the next way
        continue;
      }
      ++bp_way_;  // Z0 failed here: a hardware breakpoint may still do
      continue;
    }
    uint8_t b[1];
    if (insert) {
      read_memory(address, b);
      pages_.clear();
      const std::string r = client().request("M" + hex32(address) + ",1:cc");
      if (r != "OK") return false;
      bp_saved_ = b[0];
      return true;
    }
    pages_.clear();
    return client().request("M" + hex32(address) + ",1:" + hex_bytes(std::span(&bp_saved_, 1))) == "OK";
  }
  return false;
}

bool RemoteBackend::run_to_first(uint32_t address) {
  const int way = bp_way_;
  bp_way_ = 1;
  const bool planted = plant(address, true);
  if (!planted) {
    bp_way_ = way;
    return false;
  }
  const Stop s = resume(How::Continue, 0, nullptr);
  if (!ended_) plant(address, false);
  bp_way_ = way;
  return s.kind == 'S' && registers().eip == address;
}

// The go-to's steps through the stub: the breakpoint is planted the way
// the stub allows (see plant).
class RemoteBackend::GoTo final : public common::GoToMachine {
 public:
  GoTo(RemoteBackend& b, RunControl& rc) : b_(b), rc_(rc) {}
  bool step(uint32_t& reason) override {
    bool done;
    reason = b_.step(rc_, done);
    return done;
  }
  Registers registers() override { return b_.registers(); }
  std::optional<uint32_t> read32(uint32_t address) override { return b_.read32(address); }
  bool call_at_eip() override {
    uint8_t code[16];
    b_.read_memory(b_.registers().eip, code);
    return common::is_call(code);
  }
  bool run_to_address(uint32_t address, uint32_t& reason) override {
    const bool planted = b_.plant(address, true);
    const Stop s = b_.resume(How::Continue, b_.signals_.take(), &rc_);
    if (planted && !b_.ended_ && s.kind != 'D') b_.plant(address, false);
    if (s.kind == 'S' && s.sig == SIGTRAP && planted) {
      Registers r = b_.registers();
      if (b_.bp_way_ == 2 && r.eip == address + 1) {
        b_.set_eip(address);
        r = b_.registers();
      }
      if (r.eip == address) return true;
    }
    reason = b_.report(s);
    return false;
  }

 private:
  RemoteBackend& b_;
  RunControl& rc_;
};

uint32_t RemoteBackend::run_to(uint32_t address, RunControl& rc) {
  if (ended_) return end_result_;
  GoTo m(*this, rc);
  return common::go_to(m, address);
}

uint32_t RemoteBackend::run(RunControl& rc) {
  if (ended_) return end_result_;
  return report(resume(How::Continue, signals_.take(), &rc));
}

void RemoteBackend::show_terminal(int view, MachineMemory& m) {
  const unsigned rows = text_rows(m.video());
  link_.term->pump();
  common::show_cells(view == 1 ? link_.term->last_lines(static_cast<int>(rows)) : link_.term->screen(static_cast<int>(rows)), m);
}

void RemoteBackend::show(int view, MachineMemory& m) {
  if (view != 2) {
    show_terminal(view, m);
    return;
  }
  const unsigned rows = text_rows(m.video());
  std::vector<common::Region> regions;
  const std::optional<std::string> maps = process_file("maps");
  if (maps) {
    regions = common::parse_maps(*maps);
  } else if (!ended_ && client().supports("qXfer:memory-map:read")) {
    // The stub's own map: <memory type="ram" start="0x0" length="0x1000"/>.
    std::string xml;
    for (int i = 0; i < 64; ++i) {
      const std::string r = client().request("qXfer:memory-map:read::" + hex32(static_cast<uint32_t>(xml.size())) + "," +
                                             hex32(static_cast<uint32_t>(client().packet_size() - 16)));
      if (r.empty() || (r[0] != 'm' && r[0] != 'l')) break;
      xml += r.substr(1);
      if (r[0] == 'l') break;
    }
    size_t p = 0;
    while ((p = xml.find("<memory", p)) != std::string::npos) {
      const size_t end = xml.find('>', p);
      const std::string tag = xml.substr(p, end - p);
      p = end;
      const auto attr = [&](const std::string& name) -> std::string {
        const size_t a = tag.find(name + "=\"");
        if (a == std::string::npos) return "";
        const size_t b = a + name.size() + 2;
        return tag.substr(b, tag.find('"', b) - b);
      };
      const unsigned long long start = std::strtoull(attr("start").c_str(), nullptr, 0);
      const unsigned long long len = std::strtoull(attr("length").c_str(), nullptr, 0);
      if (start >= 0x100000000ull) continue;
      common::Region reg;
      reg.start = static_cast<uint32_t>(start);
      reg.end = static_cast<uint32_t>(std::min(start + len, 0xFFFFFFFFull));
      reg.access = attr("type");
      regions.push_back(reg);
    }
  }
  common::show_cells(common::map_view(regions, static_cast<int>(rows), ended_ ? 0 : std::max(pid_ > 0 ? pid_ : stub_pid_, 1), last_regs_.eip, last_regs_.esp), m);
}

namespace {

// gdbserver takes a serial line, a TCP port or its standard input and
// output for the protocol, but no Unix socket. A pseudo-terminal of the
// host's is the private line: only this user opens it, and nothing else
// listens anywhere. Its own messages go to a log in the private folder;
// the program is given the terminal through a wrapper, so that its view
// shows only what the program writes. gdbserver hands the foreground of
// its standard error's terminal to the program; with the log there, the
// program's terminal is no one's controlling terminal (so that reading it
// raises no SIGTTIN), and /dev/tty is not there for the program.
Link start_gdbserver(const BackendOptions& o) {
  Link link;
  link.dir = std::make_unique<PrivateDir>();
  link.term = std::make_unique<common::Terminal>(true);
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot make a line for gdbserver");
  char name[128];
  if (ptsname_r(master.get(), name, sizeof name) != 0) throw std::system_error(errno, std::generic_category(), "cannot make a line for gdbserver");
  // Held open here too, so that the line does not hang up while gdbserver
  // opens it; raw, so that every byte passes as it is.
  UniqueFd slave(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios t{};
  if (!slave || tcgetattr(slave.get(), &t) != 0) throw std::system_error(errno, std::generic_category(), "cannot make a line for gdbserver");
  cfmakeraw(&t);
  if (tcsetattr(slave.get(), TCSANOW, &t) != 0) throw std::system_error(errno, std::generic_category(), "cannot make a line for gdbserver");
  const std::filesystem::path log = link.dir->path() / "gdbserver.log";
  std::vector<std::string> argv = {"gdbserver", "--once", "--wrapper", "/bin/sh -c 'exec \"$0\" \"$@\" 1>&0 2>&0'", "--", name, o.target};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  try {
    link.stub = std::make_unique<StubProcess>(argv, link.term->slave_path(), log.string(), false);
  } catch (const std::runtime_error& e) {
    throw LoadError(std::string(e.what()) + " (Debian's package gdbserver)");
  }
  link.held = std::move(slave);
  link.client = std::make_unique<RspClient>(std::move(master));
  link.local_process = true;
  link.run_to_entry = true;
  return link;
}

Link start_qemu_user(const BackendOptions& o) {
  Link link;
  link.dir = std::make_unique<PrivateDir>();
  link.term = std::make_unique<common::Terminal>(true);
  const std::string sock = (link.dir->path() / "gdb.sock").string();
  std::vector<std::string> argv = {"qemu-i386", "-g", sock, o.target};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  try {
    link.stub = std::make_unique<StubProcess>(argv, link.term->slave_path(), "");
  } catch (const std::runtime_error& e) {
    throw LoadError(std::string(e.what()) + " (Debian's package qemu-user)");
  }
  link.client = std::make_unique<RspClient>(connect_when_ready(sock, *link.stub));
  link.run_to_entry = true;
  // qemu-i386 looks at the connection only when the program makes a system
  // call or takes a signal; a SIGINT to it becomes one for the program,
  // which stops it for the debugger.
  link.signal_breaks = true;
  return link;
}

}  // namespace

// Waits for a stub's socket to appear and connects to it.
UniqueFd connect_when_ready(const std::string& address, StubProcess& stub) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
  for (;;) {
    try {
      return connect_to(address, kReplyTimeoutMs);
    } catch (const ProtocolError& e) {
      if (!stub.alive()) throw LoadError("the stub ended before it listened (" + stub.how_it_ended() + ")");
      if (std::chrono::steady_clock::now() >= deadline) throw LoadError(e.what());
      if (signal_pending()) throw LoadError("interrupted while starting the stub");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

std::unique_ptr<Backend> make_remote_backend(const BackendOptions& o) {
  Link link;
  if (o.connect) {
    if (!o.stub.empty()) throw LoadError("--connect and --stub: give one of them");
    if (!is_local_address(*o.connect))
      std::fprintf(stderr, "kormalix: warning: the remote protocol has no authentication; reach %s through an ssh tunnel\n", o.connect->c_str());
    link.term = std::make_unique<common::Terminal>(false);
    try {
      link.client = std::make_unique<RspClient>(connect_to(*o.connect, kReplyTimeoutMs));
    } catch (const ProtocolError& e) {
      throw LoadError(e.what());
    }
    return std::make_unique<RemoteBackend>(std::move(link));
  }
  if (o.stub.empty()) throw LoadError("--machine=remote needs --connect=ADDRESS or --stub=gdbserver|qemu-user");
  if (o.stub != "gdbserver" && o.stub != "qemu-user") throw LoadError("unknown stub '" + o.stub + "' (gdbserver or qemu-user)");
  if (o.target.empty()) throw LoadError("--stub=" + o.stub + " needs a program");
  common::check_program(o.target);
  link = o.stub == "gdbserver" ? start_gdbserver(o) : start_qemu_user(o);
  return std::make_unique<RemoteBackend>(std::move(link));
}

}  // namespace kmx::remote
