// The remote protocol's framing, its hex and the signal numbers, as tables.
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kormalix/backends/remote/packet.h"
#include "kormalix/backends/remote/rsp_client.h"
#include "kormalix/backends/remote/stop_translation.h"

namespace {

using kmx::remote::decode_body;
using kmx::remote::frame;
using kmx::remote::ProtocolError;

TEST(RemoteProtocol, RunsAndEscapesAreUndone) {
  // The character after '*' gives the further copies as its code less 29, and the byte after '}'
  // is XORed with 20h. In the last row 0Ah becomes '*' (2Ah), which is data; the plain '*' after
  // it starts a run, and '!' (33) adds four more. The run repeats the decoded byte, not the raw
  // one.
  const struct {
    const char* raw;
    std::string body;
  } cases[] = {
      {"OK", "OK"},
      {"0* ", std::string(4, '0')},           // ' ' is 32: three more
      {"ab*\"c", "a" + std::string(6, 'b') + "c"},  // '"' is 34: five more
      {"}\x03", "#"},                          // 23h escaped
      {"}]", "}"},
      {"x}\x0a*!", "x*" "****"},               // an escaped '*' repeated
  };
  for (const auto& c : cases) EXPECT_EQ(decode_body(c.raw), c.body) << c.raw;
  // An escape with nothing after it, a run with nothing before it, a run without its count, and a
  // count below the space character.
  for (const char* bad : {"}", "*!", "a*", "a*\x1f"}) EXPECT_THROW(decode_body(bad), ProtocolError) << bad;
}

TEST(RemoteProtocol, FramesCarryTheChecksumAndEscapeTheSpecialBytes) {
  EXPECT_EQ(frame("g"), "$g#67");
  EXPECT_EQ(frame("m8049000,10"), "$m8049000,10#5f");
  // The checksum is taken over the escaped bytes: 58h, four times 7Dh, then 04h, 03h, 5Dh and 0Ah
  // add up to 2BAh, of which BAh is sent.
  EXPECT_EQ(frame("X$#}*"), "$X}\x04}\x03}]}\x0a#" "ba");
  for (const std::string p : {"X$#}*", "vCont;s", "M1000,1:cc"}) {
    const std::string f = frame(p);
    // Leaves out the '$' in front and the three characters '#', digit, digit at the end, four in
    // all.
    EXPECT_EQ(decode_body(f.substr(1, f.size() - 4)), p);
  }
}

TEST(RemoteProtocol, HexDigitsNumbersAndRegisters) {
  // The refused characters include the direct neighbours of the three digit ranges, such as '/'
  // and ':' around 0 to 9, where a comparison that is off by one would show.
  const struct {
    char c;
    int value;
  } digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'x', -1}};
  for (const auto& d : digits) EXPECT_EQ(kmx::remote::hex_digit(d.c), d.value) << d.c;

  // Decoding reports no error, it just returns the bytes it had so far. So "E01" gives the byte
  // E0h, and a caller has to recognise an error reply before it decodes.
  const struct {
    const char* digits;
    std::vector<uint8_t> bytes;
  } hex[] = {
      {"", {}},
      {"00ff7F", {0x00, 0xFF, 0x7F}},
      {"12g4", {0x12}},  // stops at the first pair that is not hex
      {"0g12", {}},
      {"123", {0x12}},  // an odd digit at the end is dropped
      {"E01", {0xE0}},
  };
  for (const auto& h : hex) EXPECT_EQ(kmx::remote::from_hex(h.digits), h.bytes) << h.digits;
  const std::vector<uint8_t> all = {0x00, 0x09, 0x0A, 0x7F, 0x80, 0xA5, 0xFF};
  EXPECT_EQ(kmx::remote::to_hex(all), "00090a7f80a5ff");
  EXPECT_EQ(kmx::remote::from_hex(kmx::remote::to_hex(all)), all);
  EXPECT_EQ(kmx::remote::to_hex(std::string_view("info pic")), "696e666f20706963");
  EXPECT_EQ(kmx::remote::text_from_hex("68690a"), "hi\n");

  for (const auto& [v, s] : std::vector<std::pair<uint32_t, std::string>>{{0, "0"}, {0x1f, "1f"}, {0xDEADBEEF, "deadbeef"}})
    EXPECT_EQ(kmx::remote::hex_number(v), s);

  // n counts registers of eight digits, not bytes or characters, and the lowest byte comes first:
  // 78 56 34 12 is 0x12345678. A register that the reply does not wholly hold reads as 0, the same
  // as one whose value is 0.
  const struct {
    const char* g;
    size_t n;
    uint32_t value;
  } regs[] = {
      {"78563412", 0, 0x12345678},
      {"00000000efbeadde", 1, 0xDEADBEEF},
      {"xx563412", 0, 0x12345600},  // unavailable bytes read as 0
      {"7856341", 0, 0},            // too short to hold it
      {"78563412", 1, 0},
  };
  for (const auto& r : regs) EXPECT_EQ(kmx::remote::le32_at(r.g, r.n), r.value) << r.g << " " << r.n;
}

TEST(RemoteProtocol, ChecksumsAreTheBodysSumModulo256) {
  // The sum is over the raw bytes: "}\x03" gives 7Dh + 03h = 80h, not the 23h of the '#' that it
  // stands for. Three bytes of FFh make 2FDh, which leaves FDh.
  const struct {
    std::string body;
    uint8_t sum;
  } cases[] = {{"", 0x00}, {"g", 0x67}, {"OK", 0x9A}, {"m8049000,10", 0x5F}, {std::string(3, '\xff'), 0xFD}, {"}\x03", 0x80}};
  for (const auto& c : cases) EXPECT_EQ(kmx::remote::checksum(c.body), c.sum) << c.body;
}

TEST(RemoteProtocol, ReplyPiecesArriveInAnyCut) {
  // The reply to one request, cut at every byte; acks and a notification
  // before it are skipped.
  const auto raw = [](const std::string& body) {
    unsigned sum = 0;
    for (const char c : body) sum += static_cast<unsigned char>(c);
    char t[4];
    std::snprintf(t, sizeof t, "#%02x", sum & 0xFF);
    return body + t;
  };
  // The reply's body is '0', a run of five more and '1', hence "0000001". The notification has a
  // valid checksum of its own, so it is skipped for its '%' and not as a damaged packet.
  const std::string wire = "+%" + raw("Stop:T05") + "$" + raw("0*\"1");
  // The first and the last cut make one of the two writes empty, so the wire also arrives in one
  // piece.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    kmx::remote::RspClient c{kmx::UniqueFd(sv[0])};
    kmx::UniqueFd peer(sv[1]);
    // The request blocks until its reply is there, so the stub's side needs a thread. It reads
    // first, which keeps the reply from going out before the request.
    std::thread t([&] {
      char b[64];
      [[maybe_unused]] ssize_t n = read(peer.get(), b, sizeof b);
      n = write(peer.get(), wire.data(), cut);
      // Gives the client time to read the first piece alone; without the pause both writes could
      // be taken by one read.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      n = write(peer.get(), wire.data() + cut, wire.size() - cut);
    });
    EXPECT_EQ(c.request("g"), "0000001") << cut;
    // The thread uses peer, wire and cut by reference, so it must end before this round's
    // variables do.
    t.join();
  }
}

// With a stub that takes our next packet as its acknowledgement (QEMU's),
// a batch goes in one write without acknowledgements, and a monitor
// command's reply is the output that came before its "OK".
TEST(RemoteProtocol, APipelinedBatchIsOneWriteAndGathersMonitorOutput) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  kmx::remote::RspClient c{kmx::UniqueFd(sv[0])};
  c.set_pipelined(true);
  kmx::UniqueFd peer(sv[1]);
  std::string asked, after;
  std::thread t([&] {
    char b[256];
    const ssize_t n = read(peer.get(), b, sizeof b);
    if (n > 0) asked.assign(b, static_cast<size_t>(n));
    // Each '+' begins the answer to one request. The second answer is of several packets: O6869 is
    // "hi", O0a the newline, and OK ends it without being part of the text.
    const std::string wire = "+" + frame("01020304") + "+" + frame("O6869") + frame("O0a") + frame("OK") + "+" + frame("90");
    [[maybe_unused]] const ssize_t w = write(peer.get(), wire.data(), wire.size());
    // The client has nothing more to send, so this waits out its 200 ms and leaves after empty. An
    // acknowledgement would arrive here and be kept.
    pollfd p{peer.get(), POLLIN, 0};
    if (poll(&p, 1, 200) > 0) {
      const ssize_t m = read(peer.get(), b, sizeof b);
      if (m > 0) after.assign(b, static_cast<size_t>(m));
    }
  });
  const std::vector<std::string> r = c.requests({"g", "qRcmd,696e666f", "m1000,1"});
  // asked and after are written by the thread and may be read only once it has ended.
  t.join();
  EXPECT_EQ(asked, frame("g") + frame("qRcmd,696e666f") + frame("m1000,1"));
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], "01020304");
  EXPECT_EQ(r[1], "hi\n");
  EXPECT_EQ(r[2], "90");
  EXPECT_EQ(after, "");  // no acknowledgements
}

TEST(RemoteProtocol, SignalNumbersAreGdbsOwn) {
  // The numbers differ from Linux's in places: GDB's 10 is SIGBUS, while 10 on x86 Linux is
  // SIGUSR1, which GDB calls 30. A number passed on without translation would name another signal.
  // Each row is checked in both directions.
  const struct {
    int gdb, host;
  } cases[] = {{5, SIGTRAP}, {11, SIGSEGV}, {8, SIGFPE}, {4, SIGILL}, {10, SIGBUS}, {2, SIGINT}, {30, SIGUSR1}, {9, SIGKILL}, {14, SIGALRM}};
  for (const auto& c : cases) {
    EXPECT_EQ(kmx::remote::host_signal(c.gdb), c.host) << c.gdb;
    EXPECT_EQ(kmx::remote::gdb_signal(c.host), c.gdb) << c.host;
  }
}

TEST(RemoteProtocol, AddressesAreReadWhole) {
  // A socket fills path and leaves host empty and port 0; a TCP address does the reverse. An empty
  // host means localhost, and the brackets of an IPv6 address are not part of the host.
  const struct {
    const char* text;
    std::string path, host;
    uint16_t port;
  } good[] = {
      {"/tmp/x/gdb.sock", "/tmp/x/gdb.sock", "", 0},
      {"unix:gdb.sock", "gdb.sock", "", 0},
      {"127.0.0.1:1234", "", "127.0.0.1", 1234},
      {"localhost:65535", "", "localhost", 65535},
      {":1", "", "localhost", 1},
      {"[::1]:3", "", "::1", 3},
      {"::1:3", "", "::1", 3},  // the port is after the last colon
  };
  for (const auto& c : good) {
    std::string why;
    const std::optional<kmx::remote::StubAddress> a = kmx::remote::parse_address(c.text, why);
    ASSERT_TRUE(a.has_value()) << c.text << ": " << why;
    EXPECT_EQ(a->path, c.path) << c.text;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
  }
  // The port is checked before it is narrowed to 16 bits, where 65536 would become 0 and 99999
  // would become 34463. It has to be digits throughout, so a sign in front or a letter behind is
  // refused too.
  const struct {
    const char* text;
    const char* why;
  } bad[] = {
      {"127.0.0.1:99999", "the port must be a number from 1 to 65535, not '99999'"},
      {"127.0.0.1:65536", "the port must be a number from 1 to 65535, not '65536'"},
      {"127.0.0.1:0", "the port must be a number from 1 to 65535, not '0'"},
      {"127.0.0.1:", "the port must be a number from 1 to 65535, not ''"},
      {"127.0.0.1:+80", "the port must be a number from 1 to 65535, not '+80'"},
      {"127.0.0.1:80x", "the port must be a number from 1 to 65535, not '80x'"},
      {"127.0.0.1:gdb", "the port must be a number from 1 to 65535, not 'gdb'"},
      {"127.0.0.1", "give HOST:PORT or the path of a Unix socket"},
      {"[::1:5", "an IPv6 address goes in brackets: [ADDRESS]:PORT"},
      {"[]:5", "an IPv6 address goes in brackets: [ADDRESS]:PORT"},
      {"unix:", "no socket path after unix:"},
  };
  for (const auto& c : bad) {
    std::string why;
    EXPECT_FALSE(kmx::remote::parse_address(c.text, why).has_value()) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
  std::string why;
  EXPECT_FALSE(kmx::remote::parse_address("/" + std::string(200, 'x'), why).has_value());
  EXPECT_EQ(why, "the path is too long for a socket");
}

// Another protocol's words are shown as its first line, and only as
// printable characters: a peer cannot drive the user's terminal.
TEST(RemoteProtocol, AForeignPeerIsToldByItsFirstLine) {
  // Each unprintable byte is shown as one dot, so three of them look like the three dots that mark
  // a line cut for its length. The string with a zero byte is given its size, since it would
  // otherwise end at that byte. "bell" stands in a literal of its own because its b and e would be
  // read as digits of \x07.
  const struct {
    std::string bytes;
    const char* shown;
  } cases[] = {
      {"SSH-2.0-OpenSSH_9.2p1\r\n", "'SSH-2.0-OpenSSH_9.2p1'"},
      {"HTTP/1.1 400 Bad Request\r\nServer: x\r\n", "'HTTP/1.1 400 Bad Request'"},
      {"\x1b[2J\x07" "bell", "'.[2J.bell'"},
      {std::string("a\0b", 3), "'a.b'"},
      {"\xff\xfe\x01", "'...'"},
      {std::string(70, 'x'), "'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...'"},
      {"\n", "''"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kmx::remote::foreign_peer_message("the peer at 127.0.0.1:5", c.bytes),
              std::string("the peer at 127.0.0.1:5 does not speak the GDB remote protocol: it sent ") + c.shown)
        << c.shown;
}

TEST(RemoteProtocol, OnlyLoopbackAndUnixSocketsAreLocal) {
  for (const char* a : {"/tmp/x/sock", "localhost:1234", "127.0.0.1:1", "127.9.9.9:2", "[::1]:3", ":4"})
    EXPECT_TRUE(kmx::remote::is_local_address(a)) << a;
  for (const char* a : {"10.0.0.1:1234", "example.org:1234", "[2001:db8::1]:1"}) EXPECT_FALSE(kmx::remote::is_local_address(a)) << a;
}

}  // namespace
