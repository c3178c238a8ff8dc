#include "kormalix/backends/remote/stop_translation.h"

#include <signal.h>

#include "kormalix/backends/common/constants.h"
#include "kormalix/backends/common/stop_reason.h"
#include "kormalix/backends/remote/packet.h"

namespace kmx::remote {

namespace {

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

// The si_code a kernel gives the signal that the instruction raised.
int guessed_code(int sig, std::span<const uint8_t> at, std::span<const uint8_t> before) {
  switch (sig) {
    case SIGSEGV: return raises_protection(at, before) ? static_cast<int>(SI_KERNEL) : static_cast<int>(SEGV_MAPERR);
    case SIGFPE: return is_x87_or_sse(at) ? FPE_FLTINV : FPE_INTDIV;
    case SIGTRAP: return before[1] == common::kInt3 ? static_cast<int>(SI_KERNEL) : static_cast<int>(TRAP_TRACE);
    case SIGBUS: return BUS_ADRALN;
    case SIGILL: return ILL_ILLOPN;
    default: return SI_USER;  // nothing says the processor raised it
  }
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

Stop parse_stop(const std::string& reply, bool interrupted) {
  Stop s;
  if (reply.empty()) throw ProtocolError("the stub sent an empty stop reply");
  const std::vector<uint8_t> num = from_hex(std::string_view(reply).substr(1, 2));
  const char k = reply[0];
  if ((k == 'S' || k == 'T' || k == 'W' || k == 'X') && num.empty())
    throw ProtocolError("the stub sent a malformed stop reply '" + reply.substr(0, 20) + "'");
  switch (k) {
    case 'S':
    case 'T':
      s.kind = StopKind::Signal;
      s.sig = host_signal(num[0]);
      s.swbreak = reply.find("swbreak:") != std::string::npos || reply.find("hwbreak:") != std::string::npos;
      if (s.sig == SIGINT && interrupted) s.kind = StopKind::Break;
      if (num[0] == 0 && interrupted) s.kind = StopKind::Break;  // some stubs stop with no signal for 03h
      break;
    case 'W':
      s.kind = StopKind::Exited;
      s.sig = num[0];
      break;
    case 'X':
      s.kind = StopKind::Killed;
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

SignalStop translate_signal(const Stop& stop, uint32_t eip, const ReadMemory& read) {
  SignalStop t;
  t.eip = eip;
  read(t.eip, t.at);
  if (stop.sig == SIGTRAP && stop.swbreak && t.at[0] == common::kInt3) {
    t.eip = eip + 1;
    read(t.eip, t.at);
  }
  read(t.eip - 2, t.before);
  t.code = guessed_code(stop.sig, t.at, t.before);
  common::SignalFacts f;
  f.signo = stop.sig;
  f.code = t.code;
  f.at_eip = t.at;
  f.before_eip = t.before;
  t.reason = common::stop_for_signal(f);
  return t;
}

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

}  // namespace kmx::remote
