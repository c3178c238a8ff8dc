// The request server in one process: the test backend plays the target,
// a display types keys from a list, and the test itself is the debugger on
// a real request link (the machine's mailboxes and doorbells, a socket
// pair) while the server runs in a thread of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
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
// key script does. A ':' with no scan code stands for a key script's
// ":COMMAND" word, the commands given in order; the host's overlays are
// kept, each one set.
constexpr Key kScripted{':', 0};

class ListDisplay final : public kmx::Display {
 public:
  explicit ListDisplay(const std::vector<Key>& keys, std::vector<std::string> commands = {}, Size panel = {})
      : keys_(keys.begin(), keys.end()), commands_(commands.begin(), commands.end()), panel_(panel) {}
  Size panel_size() const override { return panel_; }
  void set_panel(std::vector<kmx::HostLine> lines) override {
    std::vector<std::string> texts;
    for (const auto& l : lines) texts.push_back(kmx::line_text(l));
    panels.push_back(texts);
  }
  std::vector<std::vector<std::string>> panels;
  void repaint(const kmx::MachineMemory&) override {}
  std::optional<Key> wait_key(const kmx::MachineMemory&, int) override {
    command_.reset();
    if (keys_.empty()) {
      closed_ = true;
      return std::nullopt;
    }
    Key k = keys_.front();
    keys_.pop_front();
    if (k.ascii == ':' && k.scan == 0 && !commands_.empty()) {
      command_ = commands_.front();
      commands_.pop_front();
      k = kmx::key_for_char(':');
    }
    return k;
  }
  std::vector<Key> poll_keys(const kmx::MachineMemory&, int, int) override { return {}; }
  // With typed_ahead, the keys count as already there (held down, typed
  // ahead): the host may take the next one at once.
  std::optional<Key> take_waiting_key(const std::function<bool(const Key&)>& wanted) override {
    if (!typed_ahead || keys_.empty() || !wanted(keys_.front())) return std::nullopt;
    const Key k = keys_.front();
    keys_.pop_front();
    return k;
  }
  std::atomic<bool> typed_ahead = false;
  bool closed() const override { return closed_; }
  std::string why() const override { return closed_ ? "the keys ran out" : ""; }
  std::optional<std::string> scripted_command() override { return command_; }
  void set_overlay(std::vector<kmx::HostLine> lines, bool page) override {
    std::vector<std::string> texts;
    for (const auto& l : lines) {
      std::string t = kmx::line_text(l);
      while (!t.empty() && t.back() == ' ') t.pop_back();
      texts.push_back(t);
    }
    overlays.push_back({texts, page});
  }
  struct Overlay {
    std::vector<std::string> lines;
    bool page;
  };
  std::vector<Overlay> overlays;

 private:
  std::deque<Key> keys_;
  std::deque<std::string> commands_;
  std::optional<std::string> command_;
  Size panel_;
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
  Served(const std::string& state, const std::vector<Key>& keys = {}, int debugger_status = 0, std::vector<std::string> commands = {},
         const std::function<void(kmx::Session&)>& setup = {}, kmx::Display::Size panel = {})
      : display_(keys, std::move(commands), panel) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    host_.reset(sv[0]);
    debugger_.reset(sv[1]);
    backend_ = kmx::make_test_backend({.target = dir_.write("s.state", state).string()});
    end_.emplace(host_.get(), debugger_status);
    session_.emplace(machine_, *backend_, display_, *end_);
    if (setup) setup(*session_);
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
  Reply int66_reply(kmx::Int66 ah, const StateBlock& in) {
    Request rq{};
    rq.op = static_cast<uint32_t>(kmx::Op::Int66);
    rq.ax = static_cast<uint32_t>(ah) << 8;
    rq.payload_size = kmx::kBlockSize;
    std::memcpy(rq.payload, &in, sizeof in);
    return request(rq);
  }
  StateBlock int66(kmx::Int66 ah, const StateBlock& in) {
    const Reply rp = int66_reply(ah, in);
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
  // After end(): what the host showed over the screen, and asked of the machine.
  const std::vector<ListDisplay::Overlay>& overlays() const { return display_.overlays; }
  std::vector<std::string> calls() { return kmx::test_backend_calls(*backend_); }
  const std::vector<std::vector<std::string>>& panels() const { return display_.panels; }
  bool debugger_killed() const { return end_->killed; }
  void type_ahead() { display_.typed_ahead = true; }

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

// A trace's reply carries the debugger's next key when the display already
// has it and the host's key filter would pass it on untouched; any other key
// stays for the debugger's key read, which the host serves as ever.
struct CarryCase {
  const char* name;
  const char* state;
  Key waiting;
  bool carried;
};

void PrintTo(const CarryCase& c, std::ostream* os) { *os << c.name; }

class CarriedKeys : public testing::TestWithParam<CarryCase> {};

const char kOrdinaryStep[] = "reg eip=00401000\nstep\nreg eip=00401001\n";

TEST_P(CarriedKeys, ATraceCarriesOnlyAKeyTheHostWouldPassOn) {
  const CarryCase& c = GetParam();
  Served s(c.state, {c.waiting, kmx::key_for_char('q')});
  s.type_ahead();
  const StateBlock b = s.int66(kmx::Int66::Register, StateBlock{});
  const Reply rp = s.int66_reply(kmx::Int66::Trace, b);
  if (c.carried) {
    EXPECT_EQ(rp.next, kmx::carry_key({2, {0, c.waiting.scan}}));
    EXPECT_EQ(s.read_key().value, uint32_t{'q'});  // the carried key is gone from the display
  } else {
    EXPECT_EQ(rp.next, 0u);  // the key read takes it, under the key filter
  }
}

const CarryCase kCarryCases[] = {
    {"held_f7", kOrdinaryStep, kmx::extended_key(kmx::scan::F7), true},
    {"f9_after_a_step", kOrdinaryStep, kmx::extended_key(kmx::scan::F9), true},
    {"a_release_is_no_key", kOrdinaryStep, {0, kmx::scan::F7, Key::Press::Up}, false},
    {"character", kOrdinaryStep, kmx::key_for_char('x'), false},
    {"arrow", kOrdinaryStep, kmx::extended_key(kmx::scan::Down), false},
    {"command_line", kOrdinaryStep, kmx::key_for_char(':'), false},
    {"tab", kOrdinaryStep, Key{'\t', 0x0F}, false},
    // A stop with a message: the next key only puts the message away.
    {"after_a_stop_message", kTwoStates, kmx::extended_key(kmx::scan::F7), false},
};

INSTANTIATE_TEST_SUITE_P(Host, CarriedKeys, testing::ValuesIn(kCarryCases), [](const auto& p) { return std::string(p.param.name); });

TEST(CarriedKeys, NothingIsCarriedWhileTheHostStillHasKeysQueued) {
  // A command's keys (si 2: two F7) go through the debugger's key reads;
  // once they are used up, the display's next key may be carried.
  const char state[] = "reg eip=00401000\nstep\nreg eip=00401001\nstep\nreg eip=00401002\n";
  Served s(state, {kScripted, kmx::extended_key(kmx::scan::F7)}, 0, {"si 2"});
  s.type_ahead();
  const StateBlock b = s.int66(kmx::Int66::Register, StateBlock{});
  EXPECT_EQ(s.read_key().next, kmx::kNextKeyByte | kmx::scan::F7);
  EXPECT_EQ(s.int66_reply(kmx::Int66::Trace, b).next, 0u);  // the command's second F7 is still queued
  EXPECT_EQ(s.read_key().next, kmx::kNextKeyByte | kmx::scan::F7);
  EXPECT_EQ(s.int66_reply(kmx::Int66::Trace, b).next, kmx::carry_key({2, {0, kmx::scan::F7}}));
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


// The host's command line in the session: a target with a symbol, a
// variable at 500000h, a caller's frame, and the states of a loop that
// meets the breakpoint at 401010h three times, the last time the end.
const char kLoop[] =
    "sym main 00401000\n"
    "sym counter 00500000\n"
    "reg eax=11111111 eip=00401000 esp=0012FF00\n"
    "mem 00500000 03 00 00 00\n"
    "mem 0012FF00 34 12 40 00\n"
    "data 00500000\n"
    "frame 00401000\nframe 00401234\n"
    "step\n"
    "reg eax=1 eip=00401010\nresult 3\n"
    "step\n"
    "reg eax=2 eip=00401010\nresult 3\n"
    "step\n"
    "reg eax=3 eip=00401010\nresult 3\n";

std::vector<std::string> last_overlay(const Served& s) { return s.overlays().empty() ? std::vector<std::string>{} : s.overlays().back().lines; }
bool shown(const Served& s, const std::string& line) {
  for (const auto& o : s.overlays())
    for (const auto& l : o.lines)
      if (l == line) return true;
  return false;
}
bool called(Served& s, const std::string& call) {
  const auto c = s.calls();
  return std::find(c.begin(), c.end(), call) != c.end();
}

struct AnswerCase {
  const char* name;
  const char* command;
  const char* line;  // a line of its answer
  bool error;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class CommandAnswers : public testing::TestWithParam<AnswerCase> {};

// The answer shows over the screen, the command echoed above it, and the
// key after it reaches the debugger as it would have.
TEST_P(CommandAnswers, TheAnswerShowsUntilTheNextKey) {
  const AnswerCase& c = GetParam();
  Served s(kLoop, {kScripted, kmx::key_for_char('q')}, 0, {c.command});
  s.int66(kmx::Int66::Register, StateBlock{});
  EXPECT_EQ(s.read_key().value, uint32_t{'q'});
  s.end();
  ASSERT_GE(s.overlays().size(), 2u);
  const auto& answer = s.overlays()[s.overlays().size() - 2].lines;
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer.front(), std::string("(kmx) ") + c.command);
  EXPECT_NE(std::find(answer.begin(), answer.end(), c.line), answer.end()) << testing::PrintToString(answer);
  EXPECT_TRUE(last_overlay(s).empty());  // the key put it away
}

const AnswerCase kAnswers[] = {
    {"break", "break main", "Breakpoint 1 at 00401000 (main)", false},
    {"break_address", "b 0x401004", "Breakpoint 1 at 00401004 (main+0x4)", false},
    {"break_no_symbol", "break nosuch", "no symbols on this machine: nosuch must be an address (0xADDR)", true},
    {"watch", "watch counter", "Watchpoint 1: [00500000] 4 bytes = 3", false},
    {"info_symbol", "info symbol main+4", "main+0x4", false},
    {"x", "x/2xb counter", "00500000 <counter>: 03 00", false},
    {"x_unreadable", "x/x 0x10", "00000010: <error: cannot read memory at 00000010>", false},
    {"registers", "i r eax eip", "eip        00401000  4198400", false},
    {"backtrace", "bt", "#1  00401234 in main+0x234", false},
    {"set_memory_refused", "set *(u8*)0x10 = 1", "cannot write 1 bytes at 10", true},
    {"condition_of_nothing", "condition 4 1", "No breakpoint number 4.", true},
    {"unknown", "frobnicate", "Undefined command: \"frobnicate\".  Try \"help\".", true},
    {"bad_expression", "set $eax = 1 +", "expected a value at the end", true},
};

INSTANTIATE_TEST_SUITE_P(Host, CommandAnswers, testing::ValuesIn(kAnswers), [](const auto& p) { return std::string(p.param.name); });

TEST(CommandLine, EscOnlyPutsTheAnswerAway) {
  Served s(kLoop, {kScripted, kmx::kEsc, kmx::key_for_char('q')}, 0, {"info symbol main"});
  s.int66(kmx::Int66::Register, StateBlock{});
  EXPECT_EQ(s.read_key().value, uint32_t{'q'});
}

TEST(CommandLine, ThePromptEditsRunsAndLeaves) {
  // ':' opens the prompt; "bt" Enter runs; ':' x Esc leaves without a command.
  std::vector<Key> keys = {kmx::key_for_char(':'), kmx::key_for_char('b'), kmx::key_for_char('t'), kmx::kEnter, kmx::key_for_char(':'),
                           kmx::key_for_char('x'), kmx::kEsc, kmx::key_for_char('q')};
  Served s(kLoop, keys);
  s.int66(kmx::Int66::Register, StateBlock{});
  EXPECT_EQ(s.read_key().value, uint32_t{'q'});
  s.end();
  EXPECT_TRUE(shown(s, "(kmx) b"));
  EXPECT_TRUE(shown(s, "(kmx) bt"));
  EXPECT_TRUE(shown(s, "#0  00401000 in main"));
  EXPECT_TRUE(shown(s, "(kmx) x"));
  EXPECT_TRUE(last_overlay(s).empty());  // left: the debugger's screen alone
}

TEST(CommandLine, TabCompletesTheTargetsSymbols) {
  // ":b Tab" offers break and backtrace; "break m Tab" the symbol main,
  // "x [c Tab" the symbol counter after the bracket.
  std::vector<Key> keys = {kmx::key_for_char(':')};
  for (const char c : std::string("break m\tx"))
    keys.push_back(c == '\t' ? Key{'\t', 0x0F} : kmx::key_for_char(static_cast<uint8_t>(c)));
  for (const Key k : {kmx::kEsc, kmx::key_for_char(':'), kmx::key_for_char('x'), kmx::key_for_char(' '), kmx::key_for_char('['),
                      kmx::key_for_char('c'), Key{'\t', 0x0F}, kmx::kEsc, kmx::key_for_char('q')})
    keys.push_back(k);
  Served s(kLoop, keys);
  s.int66(kmx::Int66::Register, StateBlock{});
  EXPECT_EQ(s.read_key().value, uint32_t{'q'});
  s.end();
  EXPECT_TRUE(shown(s, "(kmx) break main x"));
  EXPECT_TRUE(shown(s, "(kmx) x [counter"));
}

TEST(CommandLine, ALongLineShowsThePartWithTheCursor) {
  std::vector<Key> keys = {kmx::key_for_char(':')};
  for (int i = 0; i < 100; ++i) keys.push_back(kmx::key_for_char('a'));
  keys.push_back(kmx::key_for_char('b'));
  keys.push_back(kmx::kEsc);
  keys.push_back(kmx::key_for_char('q'));
  Served s(kLoop, keys);
  s.int66(kmx::Int66::Register, StateBlock{});
  EXPECT_EQ(s.read_key().value, uint32_t{'q'});
  s.end();
  EXPECT_TRUE(shown(s, "(kmx) " + std::string(72, 'a') + "b"));  // 80 columns, the cursor's cell last
}

TEST(CommandLine, ALongAnswerTakesAPageAndAKey) {
  Served s(kLoop, {kScripted, kmx::key_for_char('z'), kmx::key_for_char('q')}, 0, {"help"});
  s.int66(kmx::Int66::Register, StateBlock{});
  EXPECT_EQ(s.read_key().value, uint32_t{'q'});  // 'z' closed the page
  s.end();
  bool page = false;
  for (const auto& o : s.overlays()) page = page || o.page;
  EXPECT_TRUE(page);
}

TEST(CommandLine, ExCommandsRunAtTheFirstKeyRead) {
  Served s(kLoop, {kmx::key_for_char('q')}, 0, {}, [](kmx::Session& session) {
    std::string why;
    EXPECT_TRUE(session.set_commands({.breaks = {"main"}}, {"break 0x401010", "info breakpoints"}, why)) << why;
  });
  s.int66(kmx::Int66::Register, StateBlock{});
  EXPECT_EQ(s.read_key().value, uint32_t{'q'});
  s.end();
  // --break's place is breakpoint 1; the table goes to the machine
  EXPECT_TRUE(shown(s, "1   breakpoint      keep y   00401000 main"));
  EXPECT_TRUE(shown(s, "2   breakpoint      keep y   00401010 main+0x10"));
  EXPECT_TRUE(called(s, "breakpoints 401000 401010"));
}

StateBlock go_to(Served& s, uint32_t address) {
  Request rq{};
  rq.op = static_cast<uint32_t>(kmx::Op::Int66);
  rq.ax = static_cast<uint32_t>(kmx::Int66::GoTo) << 8;
  rq.bx = address >> 16;
  rq.cx = address & 0xFFFF;
  rq.payload_size = kmx::kBlockSize;
  StateBlock in{};
  std::memcpy(rq.payload, &in, sizeof in);
  const Reply rp = s.request(rq);
  StateBlock out{};
  std::memcpy(&out, rp.payload, sizeof out);
  return out;
}

// A command that moves the target puts the debugger's own key in its
// queue; until serves the go-to of that key (F6) as a run to its place.
TEST(CommandLine, UntilServesTheDebuggersNextGoTo) {
  Served s(kLoop, {kScripted}, 0, {"until 0x401010"});
  s.int66(kmx::Int66::Register, StateBlock{});
  EXPECT_EQ(s.read_key().next, kmx::kNextKeyByte | kmx::scan::F6);
  go_to(s, 0x401002);
  go_to(s, 0x401003);  // the debugger's own F6 later: its own place
  s.end();
  EXPECT_EQ(s.calls(), (std::vector<std::string>{"run_to 401010", "run_to 401003"}));
}

TEST(CommandLine, FinishRunsToTheCallersPlace) {
  Served s(kLoop, {kScripted}, 0, {"finish"});
  s.int66(kmx::Int66::Register, StateBlock{});
  EXPECT_EQ(s.read_key().next, kmx::kNextKeyByte | kmx::scan::F6);
  go_to(s, 0x401002);
  s.end();
  EXPECT_EQ(s.calls(), std::vector<std::string>{"run_to 401234"});  // the backtrace's second frame
}

TEST(CommandLine, AStateEditRedrawsWithTheDataWindowKept) {
  Served s(kLoop, {kScripted}, 0, {"set $eax = 5"});
  StateBlock b = s.int66(kmx::Int66::Register, StateBlock{});
  EXPECT_EQ(s.read_key().next, kmx::kNextKeyByte | kmx::scan::Right);
  b.data += 1;  // what the debugger's Right does before its refresh
  b = s.int66(kmx::Int66::Refresh, b);
  EXPECT_EQ(b.eax, 5u);
  EXPECT_EQ(b.data, 0x00500000u);
  b.data += 1;  // a later Right of the user's own moves the window
  EXPECT_EQ(s.int66(kmx::Int66::Refresh, b).data, 0x00500001u);
  s.end();
  EXPECT_TRUE(shown(s, "$eax = 00000005"));
}

TEST(CommandLine, AFalseConditionResumesWithoutAScreen) {
  Served s(kLoop, {kScripted, kmx::key_for_char('q')}, 0, {"break 0x401010 if $eax == 3"});
  s.int66(kmx::Int66::Register, StateBlock{});
  s.read_key();
  const StateBlock b = s.int66(kmx::Int66::Run, StateBlock{});
  EXPECT_EQ(b.eax, 3u);
  EXPECT_EQ(b.result, 3u);
  s.end();
  const auto calls = s.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "run"), 3);
}

TEST(CommandLine, AConditionThatCannotBeEvaluatedStopsWithItsWords) {
  Served s(kLoop, {kScripted, kmx::key_for_char('q')}, 0, {"break 0x401010 if [0x10] == 1"});
  s.int66(kmx::Int66::Register, StateBlock{});
  s.read_key();
  EXPECT_EQ(s.int66(kmx::Int66::Run, StateBlock{}).eax, 1u);
  s.end();
  EXPECT_EQ(last_overlay(s), (std::vector<std::string>{"error in the condition of breakpoint 1: cannot read memory at 00000010", ""}));
}

TEST(CommandLine, ATbreakIsGoneAfterItsStop) {
  Served s(kLoop, {kScripted, kmx::key_for_char('q')}, 0, {"tbreak 0x401010"});
  s.int66(kmx::Int66::Register, StateBlock{});
  s.read_key();
  EXPECT_EQ(s.int66(kmx::Int66::Run, StateBlock{}).eax, 1u);
  s.end();
  EXPECT_EQ(s.calls().back(), "watchpoints");
  EXPECT_EQ(s.calls()[s.calls().size() - 2], "breakpoints");
}

TEST(CommandLine, AWatchpointStopShowsTheOldAndNewValue) {
  const char state[] =
      "sym counter 00500000\n"
      "mem 00500000 03 00 00 00\n"
      "step\n"
      "mem 00500000 04 00 00 00\nreg eip=00401007\nresult 1\nwatch 0\n";
  Served s(state, {kScripted, kmx::key_for_char('q')}, 0, {"watch counter"});
  s.int66(kmx::Int66::Register, StateBlock{});
  s.read_key();
  s.int66(kmx::Int66::Run, StateBlock{});
  s.end();
  EXPECT_TRUE(called(s, "watchpoints W500000:4"));
  EXPECT_EQ(last_overlay(s), (std::vector<std::string>{"watchpoint 1: [00500000] 3 -> 4", ""}));  // above the debugger's message
}

TEST(CommandLine, ThePanelHasTheStopsWordsAndIsBuiltAgainAfterACommand) {
  const char state[] =
      "mem 00500000 03 00 00 00\n"
      "step\n"
      "mem 00500000 04 00 00 00\nresult 1\nwatch 0\n";
  Served s(state, {kScripted, kmx::key_for_char('q'), kScripted}, 0, {"watch 0x500000", "info symbol 1"}, {}, {40, 50});
  s.int66(kmx::Int66::Register, StateBlock{});
  s.read_key();  // the panel, then the command: the panel again
  s.int66(kmx::Int66::Run, StateBlock{});
  s.read_key();  // the stop's panel, the second command and the panel again
  s.end();
  ASSERT_GE(s.panels().size(), 4u);
  EXPECT_EQ(s.panels()[2].at(1), "watchpoint 1: [00500000] 3 -> 4");
}

TEST(CommandLine, RunStartsTheTargetAgainWithItsBreakpoints) {
  Served s(kLoop, {kScripted}, 0, {"run"}, [](kmx::Session& session) {
    std::string why;
    session.set_commands({.breaks = {"main"}}, {}, why);
  });
  StateBlock b = s.int66(kmx::Int66::Register, StateBlock{});
  b = s.int66(kmx::Int66::Trace, b);
  EXPECT_EQ(b.eax, 1u);
  // The trace stopped at a breakpoint trap: the debugger's next key read
  // is its message's, and the key it takes there is thrown away.
  EXPECT_EQ(s.read_key().value, uint32_t{':'});
  EXPECT_EQ(s.read_key().next, kmx::kNextKeyByte | kmx::scan::Right);
  b.data += 1;
  EXPECT_EQ(s.int66(kmx::Int66::Refresh, b).eax, 0x11111111u);  // the first state again
  s.end();
  const auto c = s.calls();
  const auto at = std::find(c.begin(), c.end(), "restart");
  ASSERT_NE(at, c.end());
  EXPECT_NE(std::find(at, c.end(), "breakpoints 401000"), c.end());
}

// After a run (its stop message) and a view, the debugger's next key read
// takes its key only to put the message or the view away: a command's key
// comes after a key of no command. After a trace that ended as asked it
// does not.
struct SwallowCase {
  const char* name;
  kmx::Int66 request;
  bool swallowed;
};

void PrintTo(const SwallowCase& c, std::ostream* os) { *os << c.name; }

class SwallowedKeys : public testing::TestWithParam<SwallowCase> {};

TEST_P(SwallowedKeys, AMoveAfterAMessageOrAViewComesAfterItsKey) {
  const char state[] = "reg eip=00401000\nstep\nreg eip=00401001\nresult 20\n";
  Served s(state, {kmx::key_for_char('x'), kScripted}, 0, {"continue"});
  StateBlock b = s.int66(kmx::Int66::Register, StateBlock{});
  EXPECT_EQ(s.read_key().value, uint32_t{'x'});
  s.int66(GetParam().request, b);
  if (GetParam().swallowed) {
    EXPECT_EQ(s.read_key().value, uint32_t{':'});
  }
  EXPECT_EQ(s.read_key().next, kmx::kNextKeyByte | kmx::scan::F9);
}

const SwallowCase kSwallowCases[] = {
    {"run", kmx::Int66::Run, true},
    {"view", kmx::Int66::Show, true},
    {"trace_as_asked", kmx::Int66::Trace, false},
};

INSTANTIATE_TEST_SUITE_P(Host, SwallowedKeys, testing::ValuesIn(kSwallowCases), [](const auto& p) { return std::string(p.param.name); });

TEST(CommandLine, StepiRepeatsTheDebuggersF7) {
  Served s(kLoop, {kScripted}, 0, {"si 2"});
  s.int66(kmx::Int66::Register, StateBlock{});
  EXPECT_EQ(s.read_key().next, kmx::kNextKeyByte | kmx::scan::F7);
  EXPECT_EQ(s.read_key().next, kmx::kNextKeyByte | kmx::scan::F7);
}

}  // namespace
