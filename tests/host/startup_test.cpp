// The debugger started without the host, or with something that is not
// the host's machine on fd 3, or with a machine whose presence signature
// is wrong: the banner, the message, exit status 1 and no request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "machine/machine.h"
#include "machine/protocol.h"
#include "support.h"

namespace {

const char kBanner[] =
    ".VEXTREL v1.004b2 Software Maintenance Service\n"
    "Copyright (C) 2026 the vextrel and kormalix developers\n"
    "\n"
    ".VXL: checking system integrity...\n";
const char kNoHost[] = "program must be started by .KORMALIX environment\n";

// A machine in a memfd, with the vector of interrupt 65h set as given.
int make_machine(uint16_t segment, uint16_t offset, bool valid_header = true) {
  const int fd = memfd_create("test-machine", 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(kmx::kMachineSize)), 0);
  kmx::Header h = kmx::make_header();
  if (!valid_header) h.version = 99;
  EXPECT_EQ(pwrite(fd, &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
  const uint8_t vec[4] = {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                          static_cast<uint8_t>(segment), static_cast<uint8_t>(segment >> 8)};
  EXPECT_EQ(pwrite(fd, vec, 4, static_cast<off_t>(kmx::kRealOffset + 0x65 * 4)), 4);
  return fd;
}

struct Outcome {
  int status = -1;
  std::string out, err;
  bool requested = false;  // an INT 66h register request reached fd 4
};

// Starts the debugger with `fd3` (or nothing) as fd 3 and one end of a
// socket pair as fd 4. A register request that arrives is not answered:
// the socket closes, and the debugger must end by itself.
Outcome start_debugger(int fd3, bool with_socket = true) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (fd3 >= 0)
      dup2(fd3, 3);
    else
      close(3);
    if (with_socket)
      dup2(sv[1], 4);
    else
      close(4);
    for (int fd = 5; fd < 64; ++fd) close(fd);
    execl(VEXTREL_PATH, "vextrel", nullptr);
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  close(sv[1]);
  Outcome o;
  // A request is in the machine's request mailbox once the debugger's
  // doorbell has moved; watch it until the debugger ends or 3 s went by.
  int ws = 0;
  bool ended = false;
  for (int i = 0; i < 3000 && !o.requested && !ended; ++i) {
    kmx::Doorbells bells{};
    if (fd3 >= 0 && pread(fd3, &bells, sizeof bells, kmx::kDoorbellOffset) == static_cast<ssize_t>(sizeof bells) &&
        bells.debugger != 0) {
      uint32_t length = 0;
      kmx::Request rq{};
      EXPECT_EQ(pread(fd3, &length, sizeof length, kmx::kMailboxOffset), 4);
      EXPECT_GT(pread(fd3, &rq, sizeof rq, kmx::kMailboxOffset + offsetof(kmx::Mailbox, bytes)), 0);
      o.requested = length == kmx::message_size(rq) && rq.op == static_cast<uint32_t>(kmx::Op::Int66) &&
                    (rq.ax >> 8) == 0 && rq.payload_size == kmx::kBlockSize;
      break;
    }
    ended = waitpid(pid, &ws, WNOHANG) == pid;
    usleep(1000);
  }
  close(sv[0]);
  if (!ended) {
    if (const std::optional<int> reaped = vxltest::reap(pid, std::chrono::seconds(5))) {
      ws = *reaped;
    } else {
      kill(pid, SIGKILL);
      waitpid(pid, &ws, 0);
      ADD_FAILURE() << "the debugger did not end";
    }
  }
  o.status = vxltest::exit_code(ws);
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) o.out.append(buf, static_cast<size_t>(n));
  while ((n = read(err[0], buf, sizeof buf)) > 0) o.err.append(buf, static_cast<size_t>(n));
  close(out[0]);
  close(err[0]);
  return o;
}

struct NoHostCase {
  const char* name;
  int (*make_fd3)();
};

void PrintTo(const NoHostCase& c, std::ostream* os) { *os << c.name; }

const NoHostCase kNoHostCases[] = {
    {"no fd 3", [] { return -1; }},
    {"fd 3 is /dev/null", [] { return open("/dev/null", O_RDONLY); }},
    {"fd 3 is a pipe", [] {
       int p[2];
       return pipe(p) == 0 ? p[0] : -1;
     }},
    {"fd 3 is a short file", [] {
       const int fd = memfd_create("short", 0);
       [[maybe_unused]] ssize_t n = write(fd, "KMX1", 4);
       return fd;
     }},
    {"machine of another layout version", [] { return make_machine(0x1234, 0x5678, false); }},
    {"vector offset one lower", [] { return make_machine(0x1234, 0x5677); }},
    {"vector words swapped", [] { return make_machine(0x5678, 0x1234); }},
    {"vector 0000:0000", [] { return make_machine(0, 0); }},
    {"vector segment one bit off", [] { return make_machine(0x1235, 0x5678); }},
};

class NoHost : public testing::TestWithParam<NoHostCase> {};

TEST_P(NoHost, PrintsBannerAndMessageAndEndsWithStatus1WithoutARequest) {
  const Outcome o = start_debugger(GetParam().make_fd3());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, std::string(kBanner) + kNoHost);
  EXPECT_FALSE(o.requested) << "a request reached the host";
  EXPECT_EQ(o.err, "");
}

INSTANTIATE_TEST_SUITE_P(Startup, NoHost, testing::ValuesIn(kNoHostCases), [](const auto& p) {
  std::string n = p.param.name;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

TEST(Startup, WithTheSignatureRegistersTheBlockAndEndsWhenTheHostGoesAway) {
  const Outcome o = start_debugger(make_machine(0x1234, 0x5678));
  EXPECT_TRUE(o.requested);
  EXPECT_EQ(o.out, kBanner);
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.status, 1);
  EXPECT_NE(o.err.find("lost the host environment"), std::string::npos) << o.err;
}

// A machine but no link on fd 4: the first request finds no one to answer
// and the debugger ends, instead of waiting on nothing.
TEST(Startup, WithoutTheRequestSocketTheDebuggerEnds) {
  const Outcome o = start_debugger(make_machine(0x1234, 0x5678), false);
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.status, 1);
  EXPECT_NE(o.err.find("lost the host environment"), std::string::npos) << o.err;
}

}  // namespace
