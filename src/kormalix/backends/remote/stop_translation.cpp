#include "kormalix/backends/remote/stop_translation.h"

#include <signal.h>

#include "kormalix/backends/common/constants.h"
#include "kormalix/backends/common/stop_reason.h"
#include "kormalix/backends/remote/packet.h"
#include "kormalix/instruction_facts.h"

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

constexpr uint8_t kIntN = 0xCD;

// EIP is just after INT3 or INT 3.
bool after_breakpoint_instruction(std::span<const uint8_t> before) {
  return before[1] == common::kInt3 || (before[0] == kIntN && before[1] == 3);
}

// The si_code a kernel gives the signal that the instruction raised.
int guessed_code(int sig, std::span<const uint8_t> at, std::span<const uint8_t> before) {
  switch (sig) {
    case SIGSEGV:
      // A general protection fault rather than a page fault: the kernel
      // reports those as its own (SI_KERNEL).
      return common::after_overflow_trap(before) || instruction_facts(at).raises_protection ? static_cast<int>(SI_KERNEL)
                                                                                           : static_cast<int>(SEGV_MAPERR);
    case SIGFPE: return instruction_facts(at).is_x87_or_sse ? FPE_FLTINV : FPE_INTDIV;
    case SIGTRAP: return after_breakpoint_instruction(before) ? static_cast<int>(SI_KERNEL) : static_cast<int>(TRAP_TRACE);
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
      if (const size_t t = reply.find("thread:"); k == 'T' && t != std::string::npos)
        s.thread = reply.substr(t + 7, reply.find(';', t) == std::string::npos ? std::string::npos : reply.find(';', t) - t - 7);
      s.watch = watch_key(reply);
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

size_t breakpoint_instruction_length(std::span<const uint8_t> code) {
  if (!code.empty() && code[0] == common::kInt3) return 1;
  if (code.size() >= 2 && code[0] == kIntN && code[1] == 3) return 2;
  return 0;
}

SignalStop translate_signal(const Stop& stop, uint32_t eip, const ReadMemory& read) {
  SignalStop t;
  t.eip = eip;
  read(t.eip, t.at);
  read(t.eip - 2, t.before);
  // Backed up by one: onto an INT3, or onto the 03h of an INT 3.
  if (stop.sig == SIGTRAP && stop.swbreak && (t.at[0] == common::kInt3 || (t.before[1] == kIntN && t.at[0] == 3))) {
    t.eip = eip + 1;
    read(t.eip, t.at);
    read(t.eip - 2, t.before);
  }
  t.code = guessed_code(stop.sig, t.at, t.before);
  common::SignalFacts f;
  f.signo = stop.sig;
  f.code = t.code;
  f.at_eip = t.at;
  f.before_eip = t.before;
  t.reason = common::stop_for_signal(f);
  return t;
}

}  // namespace kmx::remote
