// The request server in one process: the test backend plays the target,
// a display types keys from a list, and the test itself is the debugger on
// a real request link (the machine's mailboxes and doorbells, a socket
// pair) while the server runs in a thread of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kormalix/machine_memory.h"
#include "kormalix/session.h"
#include "kormalix/unique_fd.h"
#include "machine/block.h"
#include "machine/link.h"
#include "support.h"
#include "test_backend.h"

namespace {

using kmx::Key;
using kmx::Reply;
using kmx::Request;
using kmx::StateBlock;

// Types the keys it was given; once they run out it ends the session, as a
// key script does.
class ListDisplay final : public kmx::Display {
 public:
  explicit ListDisplay(const std::vector<Key>& keys) : keys_(keys.begin(), keys.end()) {}
  void repaint(const kmx::MachineMemory&) override {}
  std::optional<Key> wait_key(const kmx::MachineMemory&, int) override {
    if (keys_.empty()) {
      closed_ = true;
      return std::nullopt;
    }
    const Key k = keys_.front();
    keys_.pop_front();
    return k;
  }
  std::vector<Key> poll_keys(const kmx::MachineMemory&, int, int) override { return {}; }
  bool closed() const override { return closed_; }
  std::string why() const override { return closed_ ? "the keys ran out" : ""; }

 private:
  std::deque<Key> keys_;
  bool closed_ = false;
};

// The host's end of the link, and a debugger that ends with the wait
// status it is given.
class LinkEnd final : public kmx::DebuggerEnd {
 public:
  LinkEnd(int socket, int wait_status) : socket_(socket), wait_status_(wait_status) {}
  int socket() const override { return socket_; }
  int stdout_fd() const override { return -1; }
  int stderr_fd() const override { return -1; }
  int wait() override { return wait_status_; }
  void kill_now() override { killed = true; }
  bool killed = false;

 private:
  int socket_;
  int wait_status_;
};

// A session served in a thread, with the test in the debugger's place.
class Served {
 public:
  Served(const std::string& state, const std::vector<Key>& keys = {}, int debugger_status = 0)
      : display_(keys) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    host_.reset(sv[0]);
    debugger_.reset(sv[1]);
    backend_ = kmx::make_test_backend({.target = dir_.write("s.state", state).string()});
    end_.emplace(host_.get(), debugger_status);
    session_.emplace(machine_, *backend_, display_, *end_);
    server_ = std::thread([this] { status_ = session_->serve(); });
  }
  ~Served() { end(); }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  // Posts a request as the debugger's request layer does.
  void post(Request rq) {
    rq.magic = rq.magic == 0 ? kmx::kRequestMagic : rq.magic;
    kmx::Doorbells& b = machine_.doorbells();
    seen_ = __atomic_load_n(&b.host, __ATOMIC_ACQUIRE);
    sent_ = rq;
    ASSERT_TRUE(kmx::post_message(machine_.request_box(), &rq, kmx::message_size(rq), b.debugger, b.host_asleep,
                                  debugger_.get()));
  }
  // Waits for the reply to the request posted last.
  Reply reply() {
    kmx::Doorbells& b = machine_.doorbells();
    Reply rp{};
    EXPECT_EQ(kmx::await_message(b.host, seen_, b.debugger_asleep, debugger_.get(), 50), kmx::Awaited::Rung);
    const size_t n = kmx::fetch_message(machine_.reply_box(), &rp, sizeof rp);
    const char* why = "";
    if (rp.status == static_cast<uint32_t>(kmx::Status::Ok)) {
      EXPECT_TRUE(kmx::reply_valid(rp, n, sent_, &why)) << why;
    }
    return rp;
  }
  Reply request(const Request& rq) {
    post(rq);
    return reply();
  }
  StateBlock int66(kmx::Int66 ah, const StateBlock& in) {
    Request rq{};
    rq.op = static_cast<uint32_t>(kmx::Op::Int66);
    rq.ax = static_cast<uint32_t>(ah) << 8;
    rq.payload_size = kmx::kBlockSize;
    std::memcpy(rq.payload, &in, sizeof in);
    const Reply rp = request(rq);
    StateBlock out{};
    std::memcpy(&out, rp.payload, sizeof out);
    return out;
  }
  Reply read_key() {
    Request rq{};
    rq.op = static_cast<uint32_t>(kmx::Op::KeyRead);
    return request(rq);
  }

  // The debugger hangs up (if it has not yet) and the server ends:
  // returns what serve() returned.
  int end() {
    debugger_.reset();
    if (server_.joinable()) server_.join();
    return status_;
  }
  std::string end_message() const { return session_->end_message(); }
  bool debugger_killed() const { return end_->killed; }

 private:
  vxltest::TempDir dir_;
  kmx::MachineMemory machine_;
  ListDisplay display_;
  kmx::UniqueFd host_, debugger_;
  std::unique_ptr<kmx::Backend> backend_;
  std::optional<LinkEnd> end_;
  std::optional<kmx::Session> session_;
  std::thread server_;
  int status_ = -1;
  uint32_t seen_ = 0;
  Request sent_{};
};

// A target at its entry point, and the state that the next move reaches.
const char kTwoStates[] =
    "reg eax=11111111 eip=00401000 esp=0012FF00 eflags=00000246\n"
    "mem 00401000 90 C3\n"
    "mem 00500000 AB\n"
    "data 00500000\n"
    "step\n"
    "reg eax=22222222 eip=00401001\n"
    "irqs 0001\n"
    "result 22\n";

TEST(SessionRequests, TraceReachesTheBackendAndTheBlockComesBackRewritten) {
  Served s(kTwoStates);
  StateBlock b{};
  b.irqs = 0x8000;  // stale lines: the first link-up clears them
  b = s.int66(kmx::Int66::Register, b);
  EXPECT_EQ(b.eax, 0x11111111u);
  EXPECT_EQ(b.eip, 0x00401000u);
  EXPECT_EQ(b.result, kmx::kStopOrdinary);
  EXPECT_EQ(b.irqs, 0);
  EXPECT_EQ(b.data, 0x00500000u);  // the backend's first data window
  EXPECT_EQ(b.code_buffer[0], 0x90);
  EXPECT_EQ(b.data_buffer[0], 0xAB);

  b.data = 0x00401000;  // the debugger moved its data window
  b.irqs = 0x0004;      // and has not yet shown this line
  b = s.int66(kmx::Int66::Trace, b);
  EXPECT_EQ(b.eax, 0x22222222u);
  EXPECT_EQ(b.eip, 0x00401001u);
  EXPECT_EQ(b.esp, 0x0012FF00u);
  EXPECT_EQ(b.eflags, 0x246u);
  EXPECT_EQ(b.result, 0x22u);
  EXPECT_EQ(b.irqs, 0x0005);
  EXPECT_EQ(b.code_buffer[0], 0xC3);  // the window follows eip
  EXPECT_EQ(b.data, 0x00401000u);     // the debugger's window is kept
  EXPECT_EQ(b.data_buffer[0], 0x90);

  // A refresh moves nothing and keeps the last stop reason.
  b = s.int66(kmx::Int66::Refresh, b);
  EXPECT_EQ(b.eip, 0x00401001u);
  EXPECT_EQ(b.result, 0x22u);
}

TEST(SessionRequests, AnUnknownInt66RequestSendsTheBlockBackAsItCame) {
  Served s(kTwoStates);
  StateBlock b{};
  b.eax = 0xDEADBEEF;
  b.code_buffer[5] = 0x5A;
  b = s.int66(static_cast<kmx::Int66>(0x77), b);
  EXPECT_EQ(b.eax, 0xDEADBEEFu);
  EXPECT_EQ(b.code_buffer[5], 0x5A);
  // and the target did not move: the next trace still reaches the second state
  EXPECT_EQ(s.int66(kmx::Int66::Trace, b).eax, 0x22222222u);
}

struct KeyCase {
  const char* name;
  std::vector<Key> keys;
  uint32_t value, next;  // of the first key read's reply
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class SessionKeys : public testing::TestWithParam<KeyCase> {};

TEST_P(SessionKeys, AKeyReadReturnsTheDisplaysKey) {
  Served s(kTwoStates, GetParam().keys);
  const Reply rp = s.read_key();
  EXPECT_EQ(rp.status, static_cast<uint32_t>(kmx::Status::Ok));
  EXPECT_EQ(rp.value, GetParam().value);
  EXPECT_EQ(rp.next, GetParam().next);
}

const KeyCase kKeyCases[] = {
    {"character", {kmx::key_for_char('q')}, 'q', 0},
    // An extended key's two bytes come in one reply: the scan code is the
    // debugger's to keep for its next read.
    {"extended", {kmx::extended_key(kmx::scan::F7)}, 0, kmx::kNextKeyByte | kmx::scan::F7},
    {"ctrl_break_has_no_bytes", {kmx::kCtrlBreak, kmx::key_for_char('x')}, 'x', 0},
};

INSTANTIATE_TEST_SUITE_P(Host, SessionKeys, testing::ValuesIn(kKeyCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(SessionKeys, KeysComeInTheOrderTyped) {
  Served s(kTwoStates, {kmx::key_for_char('a'), kmx::extended_key(kmx::scan::Up), kmx::key_for_char('b')});
  EXPECT_EQ(s.read_key().value, uint32_t{'a'});
  EXPECT_EQ(s.read_key().next, kmx::kNextKeyByte | kmx::scan::Up);
  EXPECT_EQ(s.read_key().value, uint32_t{'b'});
}

// How a session ends, and what serve() then returns.
enum class Ending { HangUp, KeysRunOut, BadRequest };

struct EndCase {
  const char* name;
  Ending ending;
  int debugger_status;  // the wait status of the debugger's end
  int status;           // what serve() returns
  const char* message;  // its end message
  bool killed;          // whether the server killed the debugger
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class SessionEnd : public testing::TestWithParam<EndCase> {};

TEST_P(SessionEnd, ServeReturnsTheRightStatus) {
  const EndCase& c = GetParam();
  Served s(kTwoStates, {}, c.debugger_status);
  s.int66(kmx::Int66::Register, StateBlock{});
  switch (c.ending) {
    case Ending::HangUp: break;
    case Ending::KeysRunOut:
      EXPECT_EQ(s.read_key().status, static_cast<uint32_t>(kmx::Status::Closed));
      break;
    case Ending::BadRequest: {
      Request rq{};
      rq.magic = 0x12345678;
      rq.op = static_cast<uint32_t>(kmx::Op::KeyRead);
      s.post(rq);  // no reply comes
      break;
    }
  }
  EXPECT_EQ(s.end(), c.status);
  EXPECT_EQ(s.end_message(), c.message);
  EXPECT_EQ(s.debugger_killed(), c.killed);
}

const EndCase kEndCases[] = {
    {"debugger_exits", Ending::HangUp, W_EXITCODE(3, 0), 3, "", false},
    {"debugger_killed", Ending::HangUp, SIGSEGV, 128 + SIGSEGV, "the debugger died: Segmentation fault", false},
    // The display's end closes the session whatever the debugger's status.
    {"keys_run_out", Ending::KeysRunOut, W_EXITCODE(3, 0), 0, "the keys ran out", false},
    {"bad_request", Ending::BadRequest, 0, 1, "the debugger sent a bad request: request without the protocol's mark",
     true},
};

INSTANTIATE_TEST_SUITE_P(Host, SessionEnd, testing::ValuesIn(kEndCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
