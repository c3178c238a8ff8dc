// A scripted remote-protocol stub for the tests: a tiny target (NOPs at
// 1000h, EIP 1000h, ESP 2000h) that misbehaves as its mode says.
//   fake-stub SOCKET MODE [REPORT]
// Modes: good, badsum-once, badsum-always, huge, malformed, unknown-stop,
// hangup-mid, hangup-run, silent, idle-step (the first step is answered
// with a stop although nothing ran, as QEMU's TCG does when its processor
// is kicked just then), idle-steps (every step is); threads1 and threads2:
// one or two threads of a process, machine1: one processor of a machine
// (no auxiliary vector); in these the doubleword at 2000h (the top of the
// stack) is 11110000h plus the number of steps, as if another thread or a
// device wrote it.
// reverse: a recording stub (ReverseStep+, ReverseContinue+): bs steps
// back one NOP, bc back to the nearest software breakpoint below EIP, and
// both stop at the recording's start (1000h) with replaylog:begin;
// reverse-refused offers them too but answers both with E14, as QEMU
// replaying without a snapshot does.
// exits7 and killed15: a go-to's run ends the target (W07, X0f), and what
// comes after that is counted. Every mode counts the detaches (D).
// REPORT gets the number of '-' received, of packets after the end, and of
// detaches.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <string>

namespace {

int conn = -1;
int naks = 0;
int after_end = 0;
int detaches = 0;
std::string mode;

void put(const std::string& s) {
  if (write(conn, s.data(), s.size()) != static_cast<ssize_t>(s.size())) _exit(3);
}

std::string framed(const std::string& body, bool bad = false) {
  unsigned sum = 0;
  for (const char c : body) sum += static_cast<unsigned char>(c);
  char t[4];
  std::snprintf(t, sizeof t, "#%02x", (sum + (bad ? 1 : 0)) & 0xFF);
  return "$" + body + t;
}

// The next packet's body; acks it. Counts '-'.
bool next(std::string& body) {
  body.clear();
  char c;
  bool in = false;
  for (;;) {
    if (read(conn, &c, 1) != 1) return false;
    if (!in) {
      if (c == '-') ++naks;
      if (c == '$') in = true;
      continue;
    }
    if (c == '#') {
      char cs[2];
      if (read(conn, cs, 2) != 2) return false;
      put("+");
      return true;
    }
    body += c;
  }
}

std::string regs(unsigned eip) {
  std::string g;
  const unsigned v[16] = {0, 0, 0, 0, 0x2000, 0, 0, 0, eip, 0x202, 0x23, 0x2b, 0x2b, 0x2b, 0, 0};
  char b[12];
  for (const unsigned x : v) {
    std::snprintf(b, sizeof b, "%02x%02x%02x%02x", x & 0xFF, (x >> 8) & 0xFF, (x >> 16) & 0xFF, x >> 24);
    g += b;
  }
  return g;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  mode = argv[2];
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, argv[1], sizeof sa.sun_path - 1);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 1) != 0) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  conn = accept(s, nullptr, nullptr);
  if (conn < 0) return 2;
  unsigned eip = 0x1000;
  const bool threads = mode == "threads1" || mode == "threads2" || mode == "machine1";
  int bad_left = mode == "badsum-once" ? 1 : mode == "badsum-always" ? 1000 : 0;
  const bool ends = mode == "exits7" || mode == "killed15";
  bool ended = false;
  std::set<unsigned> back_breaks;
  std::string p;
  while (next(p)) {
    std::string reply;
    if (ended) {
      ++after_end;  // gdbserver 13 dies of a z0 here; nothing may come
      continue;
    }
    if (p == "D") {
      ++detaches;
      reply = "OK";
    } else if (ends && (p.starts_with("Z0,") || p.starts_with("z0,"))) {
      reply = "OK";
    } else if (mode == "reverse" && (p.starts_with("Z0,") || p.starts_with("z0,"))) {
      // A recording stub: its software breakpoints, met on the way back.
      unsigned a = 0;
      std::sscanf(p.c_str() + 3, "%x", &a);
      if (p[0] == 'Z') back_breaks.insert(a); else back_breaks.erase(a);
      reply = "OK";
    } else if (mode == "reverse-refused" && (p == "bs" || p == "bc")) {
      reply = "E14";
    } else if (p.starts_with("qSupported") && mode == "reverse-refused") {
      reply = "PacketSize=400;ReverseStep+;ReverseContinue+";
    } else if (mode == "reverse" && p == "bs") {
      // Back one NOP; the recording began at 1000h.
      if (eip > 0x1000) --eip;
      reply = eip == 0x1000 ? "T05replaylog:begin;" : "T05";
    } else if (mode == "reverse" && p == "bc") {
      const auto hit = back_breaks.lower_bound(eip);
      if (hit != back_breaks.begin() && *std::prev(hit) >= 0x1000) {
        eip = *std::prev(hit);
        reply = "T05swbreak:;";
      } else {
        eip = 0x1000;
        reply = "T05replaylog:begin;";
      }
    } else if (p.starts_with("qSupported") && mode == "reverse") {
      reply = "PacketSize=400;ReverseStep+;ReverseContinue+";
    } else if (p.starts_with("qSupported")) {
      // A process's stub offers its auxiliary vector; a whole machine's not.
      reply = threads && mode != "machine1" ? "PacketSize=400;qXfer:auxv:read+" : "PacketSize=400";
    } else if (p == "?") {
      reply = "S05";
    } else if (p == "g") {
      reply = regs(eip);
    } else if (p[0] == 'm') {
      unsigned a = 0, n = 0;
      std::sscanf(p.c_str() + 1, "%x,%x", &a, &n);
      if (mode == "silent" && eip != 0x1000) continue;  // no answer once the target has moved
      if (a < 0x1000 || a + n > 0x3000) {
        reply = "E14";
      } else {
        const unsigned top = 0x11110000u + (eip - 0x1000);
        for (unsigned i = 0; i < n; ++i) {
          char b[4];
          const unsigned x = a + i;
          std::snprintf(b, sizeof b, "%02x", threads && x >= 0x2000 && x < 0x2004 ? (top >> (8 * (x - 0x2000))) & 0xFF : 0x90);
          reply += b;
        }
      }
    } else if (p == "qfThreadInfo" && threads) {
      reply = mode == "threads2" ? "m1,2" : "m1";
    } else if (p == "qsThreadInfo" && threads) {
      reply = "l";
    } else if (p == "s") {
      static int steps = 0;
      ++steps;
      if (mode == "idle-steps" || (mode == "idle-step" && steps == 1)) {
        put(framed("T05"));
        continue;
      }
      ++eip;
      if (mode == "huge") {
        put("$" + std::string(100000, '0') + "#00");
        continue;
      }
      if (mode == "malformed") {
        put("$T05#" + framed("T05"));
        continue;
      }
      if (mode == "unknown-stop") {
        put(framed("Q1234"));
        continue;
      }
      if (mode == "hangup-mid") {
        put("$T0505:00");
        close(conn);
        return 0;
      }
      if (bad_left > 0) {
        // The stop reply with a bad checksum while asked again.
        const std::string r = "T05";
        int before = naks;
        put(framed(r, true));
        while (bad_left > 0) {
          char c;
          if (read(conn, &c, 1) != 1) break;
          if (c == '-') {
            ++naks;
            --bad_left;
            if (bad_left > 0) put(framed(r, true)); else put(framed(r));
          }
        }
        (void)before;
        continue;
      }
      reply = "T05";
    } else if (p == "c") {
      if (mode == "hangup-run") {
        close(conn);
        return 0;
      }
      reply = mode == "exits7" ? "W07" : mode == "killed15" ? "X0f" : "W00";
      ended = ends;
    } else {
      reply = "";
    }
    put(framed(reply));
  }
  if (argc > 3) {
    FILE* f = std::fopen(argv[3], "w");
    if (f != nullptr) {
      std::fprintf(f, "%d %d %d\n", naks, after_end, detaches);
      std::fclose(f);
    }
  }
  return 0;
}
