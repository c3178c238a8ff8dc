// The QMP client against a monitor played by the test over a socket pair:
// each command is written once, whatever comes back in between; a monitor
// that is gone is a disconnection, not a retry; a key goes as the events
// of what was typed.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kormalix/backends/qemu/qmp.h"
#include "kormalix/backends/remote/packet.h"

namespace {

using kmx::Key;
using kmx::UniqueFd;

// Everything the client sent, up to its end of the connection.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}
bool write_text(int fd, const std::string& s) { return write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }
// Reads up to and with the next line end.
std::string read_line(int fd) {
  std::string l;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') l += c;
  return l;
}
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Monitor : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // as the host does: a write to a closed socket fails with EPIPE
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_.reset(fds[0]);
    monitor_.reset(fds[1]);
  }
  // Greets and answers qmp_capabilities, as QEMU does; what the client
  // sent is added to `seen`.
  void greet(std::string& seen) {
    write_text(monitor_.get(), "{\"QMP\": {\"version\": {}, \"capabilities\": []}}\r\n");
    seen += read_line(monitor_.get()) + "\n";
    write_text(monitor_.get(), "{\"return\": {}}\r\n");
  }
  UniqueFd client_, monitor_;
};

TEST_F(Monitor, EachCommandIsWrittenOnceWhateverComesBetween) {
  std::string seen;
  std::thread qemu([&] {
    greet(seen);
    seen += read_line(monitor_.get()) + "\n";
    // Events, then the answer in two pieces.
    write_text(monitor_.get(), "{\"event\": \"STOP\"}\r\n{\"event\": \"RESUME\"}\r\n{\"ret");
    write_text(monitor_.get(), "urn\": {}}\r\n");
    seen += read_all(monitor_.get());
  });
  {
    kmx::qemu::Qmp qmp(std::move(client_));
    EXPECT_NE(qmp.command("input-send-event", "{\"events\":[]}").find("\"return\""), std::string::npos);
  }  // the client's end closes: the monitor reads what is left
  qemu.join();
  EXPECT_EQ(count(seen, "\"execute\""), 2u) << seen;
  EXPECT_EQ(count(seen, "\"input-send-event\""), 1u) << seen;
}

TEST_F(Monitor, AMonitorThatIsGoneIsADisconnection) {
  std::string seen;
  std::thread qemu([&] {
    greet(seen);
    monitor_.reset();  // QEMU ends
  });
  kmx::qemu::Qmp qmp(std::move(client_));
  qemu.join();
  // Said once, as a disconnection: written to nobody, or no answer.
  EXPECT_THROW(qmp.command("input-send-event", "{\"events\":[]}"), kmx::remote::Disconnected);
  EXPECT_THROW(qmp.command("input-send-event", "{\"events\":[]}"), kmx::remote::Disconnected);
  EXPECT_EQ(count(seen, "\"execute\""), 1u) << seen;
}

TEST(QmpKeys, AKeyIsTheEventsOfWhatWasTyped) {
  const std::string down = R"({"type":"key","data":{"down":true,"key":{"type":"number","data":30}}})";
  const std::string up = R"({"type":"key","data":{"down":false,"key":{"type":"number","data":30}}})";
  Key stroke{'a', 30};
  Key pressed = stroke, released = stroke;
  pressed.press = Key::Press::Down;
  released.press = Key::Press::Up;
  const struct {
    const char* name;
    Key key;
    std::string want;
  } cases[] = {
      {"a stroke (terminal, script)", stroke, "[" + down + "," + up + "]"},
      {"a press (window)", pressed, "[" + down + "]"},
      {"a release (window)", released, "[" + up + "]"},
      {"no scan code", Key{0x82, 0}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kmx::qemu::key_events(c.key), c.want) << c.name;
}

// A number of QMP's answers, as query-replay gives the instruction count:
// the key's own value, not another key's that ends the same nor a string
// value of the same word; none where it is not a whole number.
TEST(QmpJson, TheNumberOfAKey) {
  const struct {
    std::string json, key;
    std::optional<uint64_t> want;
  } cases[] = {
      {R"({"return": {"icount": 6356545, "mode": "play", "filename": "r.rr"}})", "icount", 6356545},
      {R"({"return":{"mode":"play","icount":0}})", "icount", 0},
      {R"({"return": {"icount" :  18446744073709551615}})", "icount", UINT64_MAX},
      {R"({"return": {"xicount": 5, "mode": "icount", "icount": 7}})", "icount", 7},  // another key's tail, a string value
      {R"({"return": {"mode": "none"}})", "icount", std::nullopt},
      {R"({"return": {"icount": "many"}})", "icount", std::nullopt},
      {R"({"return": {"icount": -1}})", "icount", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kmx::qemu::json_number(c.json, c.key), c.want) << c.json;
}

}  // namespace
