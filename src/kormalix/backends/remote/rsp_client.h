// The conversation with a stub of the GDB remote serial protocol: packets
// (packet.h) sent, acknowledged and answered, no-ack mode, qSupported,
// batches of requests in one write, and the wait for a reply. What the
// requests mean is stub_client.h's. One client serves every machine that
// talks to a stub (a remote program, QEMU's PC).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kormalix/backends/remote/packet.h"
#include "kormalix/unique_fd.h"

namespace kmx::remote {

// Whether the stub offers a packet or a feature: not known until it is
// asked (or tried), then yes or no for the session.
enum class Support { Unknown, Yes, No };

// The largest packet taken from a stub, framing included: a reply longer
// than this is refused (nothing is kept of it past the limit).
inline constexpr size_t kMaxPacket = 64 * 1024;
// How long a request other than a run waits for its reply.
inline constexpr int kReplyTimeoutMs = 5000;
// How many times a packet whose checksum fails is asked for again.
inline constexpr int kChecksumRetries = 3;
// The environment variable that names a file to which every byte of the
// conversation is appended, with the time and its direction, for finding
// out what a stub did. Unset: nothing is written.
inline constexpr const char* kLogVariable = "KORMALIX_RSP_LOG";

// The host was asked to end (SIGINT, SIGTERM, SIGHUP) while it connected
// to a stub or waited for its first replies.
class Interrupted : public ProtocolError {
 public:
  using ProtocolError::ProtocolError;
};

// Where a stub listens: a Unix socket's path, or a TCP host and port.
struct StubAddress {
  std::string path;  // a Unix socket; empty for TCP
  std::string host;  // a name or a numeric address, without brackets
  uint16_t port = 0;
};
// Reads "unix:PATH", a path (any text with a '/'), "HOST:PORT",
// "[IPV6]:PORT" or ":PORT" (this machine). nullopt, with `why`, for
// anything else: a port that is not a decimal number from 1 to 65535
// among them (getaddrinfo would take 99999 as 99999 mod 65536).
std::optional<StubAddress> parse_address(std::string_view text, std::string& why);
// Connects to HOST:PORT (TCP) or to a path (a Unix socket), within
// timeout_ms; a SIGINT, SIGTERM or SIGHUP to the host ends the wait.
// Throws ProtocolError naming the address and the reason.
UniqueFd connect_to(const std::string& address, int timeout_ms);
// True when the address is a Unix socket or a loopback address of this
// machine (localhost, 127.0.0.0/8, ::1): no packet leaves the machine.
bool is_local_address(const StubAddress& address);
bool is_local_address(const std::string& address);  // false when it cannot be read

// What a peer that answered in another protocol is told by: its first
// line (to the first CR or LF), printable characters only (others shown
// as '.'), cut at 60 characters.
std::string foreign_peer_message(const std::string& peer, std::string_view bytes);
// Whether `reply` to `request` is a stop reply that no such request asks
// for: another thread's stop, which a stub of several threads (qemu-i386)
// sends out of turn once the target has stopped. It is passed over.
bool out_of_turn(std::string_view request, std::string_view reply);

class RspClient {
 public:
  // `peer` names the other end in messages ("the peer at HOST:PORT").
  explicit RspClient(UniqueFd fd, std::string peer = "the stub");

  // qSupported, then QStartNoAckMode when the stub offers it. Opens the
  // protocol log first when kLogVariable names one (ProtocolError when it
  // cannot be opened). A signal to the host ends its waits (Interrupted);
  // a peer whose first bytes are not the protocol's (a banner of another
  // protocol) is refused at once, with those bytes in the message.
  void handshake();

  // Sends a request and waits up to kReplyTimeoutMs for its reply.
  std::string request(std::string_view payload);
  // Several requests at once, their replies in order: in no-ack mode, or
  // with pipelining, they go in one write (one round trip), else one after
  // the other. The reply to a monitor command ("qRcmd,...") is the text of
  // the output packets that came before its "OK".
  std::vector<std::string> requests(const std::vector<std::string>& payloads);
  // Sends a packet without waiting for a reply (a request that runs the
  // target: its reply is the stop, taken with receive()).
  void send(std::string_view payload);
  // Waits for the next packet, up to timeout_ms (-1: as long as it takes).
  // `wait`, when given, does the waiting instead of poll(): it is called
  // with the connection's descriptor and must return within a short while;
  // it may call interrupt(). nullopt when the time ran out.
  std::optional<std::string> receive(int timeout_ms, const std::function<void(int fd)>& wait = {});
  // The interrupt byte (03h): the stub stops the running target.
  void interrupt();

  int fd() const { return fd_.get(); }
  // The largest packet the stub takes (its PacketSize; 400 when it says none).
  size_t packet_size() const { return packet_size_; }
  // A feature of the stub's qSupported reply: "+", "-", a value, or nullopt.
  std::optional<std::string> feature(const std::string& name) const;
  bool supports(const std::string& name) const { return feature(name) == "+"; }
  // For a stub that takes the start of our next packet as the
  // acknowledgement of its last reply (QEMU's does): requests go together
  // in one write, and replies are acknowledged only by what follows them. A
  // reply whose checksum fails in such a batch ends the session, since the
  // stub's last reply is then not the one to ask for again.
  void set_pipelined(bool on) { pipelined_ = on; }
  // Called at least every 100 ms while a reply is waited for; it throws
  // Disconnected when the stub is known to be gone (a stub of ours ended).
  void set_alive_check(std::function<void()> check) { alive_check_ = std::move(check); }

 private:
  void write_all(std::string_view bytes);
  // Reads more bytes within the deadline; false at the deadline.
  bool fill(int timeout_ms, const std::function<void(int)>& wait);
  // One framed packet from the buffer, or nullopt when it is not all there.
  std::optional<std::string> take_packet();
  // One line of the protocol log: '>' sent, '<' received.
  void log(char direction, std::string_view bytes);

  UniqueFd fd_;
  std::string peer_;
  bool handshaking_ = false;  // in handshake(): waits end on a signal
  bool heard_ = false;        // a byte of the protocol has come
  std::string in_;  // bytes read but not yet taken
  std::string last_sent_;
  bool no_ack_ = false;
  bool pipelined_ = false;
  bool in_batch_ = false;  // reading the replies of a pipelined batch with acknowledgements
  int bad_checksums_ = 0;
  size_t packet_size_ = 0x400;
  std::map<std::string, std::string> features_;
  std::function<void()> alive_check_;
  std::ofstream log_;
  std::chrono::steady_clock::time_point log_start_;
};

}  // namespace kmx::remote
