/*
 * Connects to a debug stub over TCP or a Unix socket and exchanges GDB remote protocol packets
 * with it. parse_address and connect_to turn an address into a connected descriptor, which an
 * RspClient then owns. Requests are framed and written, then receive alternates between
 * take_packet, which cuts packets out of the buffer in_, and fill, which adds bytes to it. The
 * handshake comes before ordinary requests: it fills features_, sets the packet size and may
 * switch acknowledgements off. The flags no_ack_, pipelined_ and in_batch_ decide together whether
 * replies are acknowledged and whether a damaged one can be asked for again.
 */
#include "kormalix/backends/remote/rsp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kormalix/signals.h"

namespace kmx::remote {

namespace {

using Clock = std::chrono::steady_clock;

// Makes bytes from a peer fit for a message: a 50-byte input gives its first 40 characters and
// "...", 43 in all. Bytes from 80h up become dots whether char is signed or not, since they fail
// one of the two comparisons.
std::string printable(std::string_view s, size_t max = 40) {
  std::string out;
  for (const char c : s.substr(0, max)) out += (c >= 0x20 && c < 0x7F) ? c : '.';
  if (s.size() > max) out += "...";
  return out;
}

// Whether the host was asked to end (SIGINT, SIGTERM, SIGHUP): every wait
// of the connection gives up then.
void check_signal(const std::string& during) {
  if (signal_pending()) throw Interrupted("interrupted by signal " + std::to_string(pending_signal()) + " " + during);
}

// Waits for fd to be writable (a connection made); `until_signal`: or for
// a signal to the host.
bool wait_writable(int fd, int timeout_ms, bool until_signal) {
  // poll() skips an entry whose descriptor is -1, so without until_signal only fd is watched.
  pollfd p[2] = {{fd, POLLOUT, 0}, {until_signal ? signal_fd() : -1, POLLIN, 0}};
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (until_signal && signal_pending()) return false;
    // The time left is worked out again on each pass, so an EINTR does not restart the full
    // timeout. It is clamped to 0 below because a negative timeout would make poll() wait without
    // end.
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    const int r = ::poll(p, p[1].fd >= 0 ? 2 : 1, std::max(left, 0));
    if (r < 0 && errno != EINTR) return false;
    // When only the signal descriptor woke poll(), p[0].revents is 0 and the loop goes round to
    // the signal_pending() test, which returns false.
    if (r > 0 && p[0].revents != 0) return true;
    if (r == 0) return false;
  }
}

// The decimal port of an address: 1 to 65535, digits only.
std::optional<uint16_t> parse_port(std::string_view s) {
  unsigned v = 0;
  // from_chars takes no sign or leading space for an unsigned value and stops at the first
  // non-digit, so "12x" is caught by the end test. A number too large for unsigned is caught by
  // ec, and 70000 by the range test.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v == 0 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<StubAddress> parse_address(std::string_view text, std::string& why) {
  StubAddress a;
  // A slash anywhere selects the Unix socket, so this test must come before the search for a
  // colon. A relative path without a slash needs the prefix, as in "unix:stub".
  if (text.starts_with("unix:") || text.find('/') != std::string_view::npos) {
    a.path = std::string(text.starts_with("unix:") ? text.substr(5) : text);
    if (a.path.empty()) {
      why = "no socket path after unix:";
      return std::nullopt;
    }
    // A path of exactly this size is refused too, because connect_to also copies the terminating
    // NUL.
    if (a.path.size() >= sizeof(sockaddr_un::sun_path)) {
      why = "the path is too long for a socket";
      return std::nullopt;
    }
    return a;
  }
  // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:1234"
  // gives the host "[::1]" and the port "1234".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    why = "give HOST:PORT or the path of a Unix socket";
    return std::nullopt;
  }
  std::string_view host = text.substr(0, colon);
  // Brackets come as a pair or not at all, and the size test refuses an empty "[]".
  if (host.starts_with('[') != host.ends_with(']') || (host.starts_with('[') && host.size() < 3)) {
    why = "an IPv6 address goes in brackets: [ADDRESS]:PORT";
    return std::nullopt;
  }
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  const std::optional<uint16_t> port = parse_port(text.substr(colon + 1));
  if (!port) {
    why = "the port must be a number from 1 to 65535, not '" + printable(text.substr(colon + 1)) + "'";
    return std::nullopt;
  }
  a.host = host.empty() ? "localhost" : std::string(host);
  a.port = *port;
  return a;
}

UniqueFd connect_to(const std::string& address, int timeout_ms) {
  const auto fail = [&](const std::string& why) -> ProtocolError { return ProtocolError("cannot connect to " + address + ": " + why); };
  std::string bad;
  const std::optional<StubAddress> where = parse_address(address, bad);
  if (!where) throw fail(bad);
  const auto interrupted = [&] { check_signal("while connecting to " + address); };
  if (!where->path.empty()) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The extra byte is the NUL; it fits because parse_address refused longer paths.
    std::memcpy(sa.sun_path, where->path.c_str(), where->path.size() + 1);
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw fail(std::strerror(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      // errno is saved first, since the calls made by the signal check may change it.
      const int e = errno;
      interrupted();
      throw fail(std::strerror(e));
    }
    return fd;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;  // a port number, not a service's name
  addrinfo* list = nullptr;
  if (const int e = getaddrinfo(where->host.c_str(), std::to_string(where->port).c_str(), &hints, &list); e != 0) throw fail(gai_strerror(e));
  std::string why = "no address";
  UniqueFd result;
  // Addresses are tried in the resolver's order until one connects or a signal arrives. Each
  // failed attempt closes its descriptor at the end of the pass and leaves its reason in why, so
  // the final message tells the last failure.
  for (addrinfo* a = list; a != nullptr && !result && !signal_pending(); a = a->ai_next) {
    UniqueFd fd(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) {
      why = std::strerror(errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        why = std::strerror(errno);
        continue;
      }
      if (!wait_writable(fd.get(), timeout_ms, true)) {
        why = "no answer within " + std::to_string(timeout_ms / 1000) + " s";
        continue;
      }
      // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        why = std::strerror(err);
        continue;
      }
    }
    // The socket was non-blocking only so that the connection could be timed. From here on writes
    // block instead of failing with EAGAIN.
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      why = std::strerror(errno);
      continue;
    }
    const int one = 1;
    if (setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {  // small packets, one at a time
      why = std::strerror(errno);
      continue;
    }
    result = std::move(fd);
  }
  // Freed before either throw below, so a failed connection does not leak the list.
  freeaddrinfo(list);
  // The signal check comes first: a wait cut short by a signal has left a "no answer" reason in
  // why, which would hide the real cause.
  if (!result) interrupted();
  if (!result) throw fail(why);
  return result;
}

bool is_local_address(const StubAddress& a) {
  // The host is compared as text and no name is looked up, so another name that resolves to this
  // machine counts as not local. ":1234" is local because parse_address fills in localhost.
  if (!a.path.empty() || a.host == "localhost" || a.host == "::1") return true;
  in_addr v4{};
  return inet_pton(AF_INET, a.host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

bool is_local_address(const std::string& address) {
  std::string why;
  const std::optional<StubAddress> a = parse_address(address, why);
  return a && is_local_address(*a);
}

// Takes over the descriptor. Nothing is sent until handshake() or a request.
RspClient::RspClient(UniqueFd fd, std::string peer) : fd_(std::move(fd)), peer_(std::move(peer)) {}

std::string foreign_peer_message(const std::string& peer, std::string_view bytes) {
  const std::string_view line = bytes.substr(0, bytes.find_first_of("\r\n"));
  return peer + " does not speak the GDB remote protocol: it sent '" + printable(line, 60) + "'";
}

void RspClient::handshake() {
  handshaking_ = true;
  // Clears the flag when a throw leaves handshake() too. If it stayed set, later waits would also
  // end on a signal to the host.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{handshaking_};
  // Opened before the first request so that the log includes it. A log that is already open is
  // kept, and an empty variable counts as unset.
  if (const char* path = std::getenv(kLogVariable); path != nullptr && *path != '\0' && !log_.is_open()) {
    log_.open(path, std::ios::app);
    if (!log_) throw ProtocolError(std::string("cannot open the protocol log ") + path + " (" + kLogVariable + "): " + std::strerror(errno));
    log_start_ = Clock::now();
    log_ << "# kormalix " << getpid() << ": connected\n" << std::flush;
  }
  // The features this client understands in stop replies, and the
  // registers it reads from a target description (gdbserver describes
  // the x87 and SSE registers only to a client that says so).
  const std::string reply = request("qSupported:swbreak+;hwbreak+;vContSupported+;xmlRegisters=i386");
  // Splits the reply at semicolons: "PacketSize=3fff;QStartNoAckMode+" stores "3fff" under
  // PacketSize and "+" under QStartNoAckMode. Items of any other form are ignored, and a repeated
  // name keeps its last value.
  size_t start = 0;
  while (start < reply.size()) {
    size_t end = reply.find(';', start);
    if (end == std::string::npos) end = reply.size();
    const std::string item = reply.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    // The equals sign is looked for first, so a value that happens to end in '+' stays a value.
    if (const size_t eq = item.find('='); eq != std::string::npos) {
      features_[item.substr(0, eq)] = item.substr(eq + 1);
    } else if (item.back() == '+' || item.back() == '-' || item.back() == '?') {
      features_[item.substr(0, item.size() - 1)] = item.substr(item.size() - 1);
    }
  }
  if (const std::optional<std::string> ps = feature("PacketSize")) {
    char* end = nullptr;
    // The size is hexadecimal: "3fff" is 16383. Values above 32768 are cut to that, and an
    // unreadable value or one below 64 leaves the default of 400h.
    const unsigned long v = std::strtoul(ps->c_str(), &end, 16);
    // Our own limit on what we take keeps the replies we ask for smaller.
    if (end != ps->c_str() && v >= 64) packet_size_ = std::min<size_t>(v, kMaxPacket / 2);
  }
  // The flag is set only after request() has returned, so the "OK" itself is still acknowledged
  // with '+'.
  if (supports("QStartNoAckMode") && request("QStartNoAckMode") == "OK") no_ack_ = true;
}

void RspClient::log(char direction, std::string_view bytes) {
  if (!log_.is_open()) return;
  char when[32];
  std::snprintf(when, sizeof when, "%11.6f %c ", std::chrono::duration<double>(Clock::now() - log_start_).count(), direction);
  std::string line = when;
  for (const char c : bytes) {
    // The backslash is escaped as well, as \x5c, so an escape in the log cannot be mistaken for
    // text that the peer sent.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      line += c;
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(c));
      line += esc;
    }
  }
  log_ << line << '\n' << std::flush;
  // A log that cannot be written (a full disk) ends the log, not the session.
  if (!log_) log_.close();
}

void RspClient::write_all(std::string_view bytes) {
  log('>', bytes);
  while (!bytes.empty()) {
    // write() may take only part of the bytes; the loop goes on with the rest.
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        wait_writable(fd_.get(), kReplyTimeoutMs, false);
        continue;
      }
      throw Disconnected(std::string("the connection to the stub broke: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void RspClient::send(std::string_view payload) {
  // The framed packet is kept because take_packet writes it again when the stub answers '-'.
  last_sent_ = frame(payload);
  write_all(last_sent_);
}

bool out_of_turn(std::string_view request, std::string_view reply) {
  // No reply to the requests sent with request() begins with S or T and
  // a hex digit but a stop reply's, and only '?' asks for one.
  return request != "?" && reply.size() >= 3 && (reply[0] == 'S' || reply[0] == 'T') && hex_digit(reply[1]) >= 0 && hex_digit(reply[2]) >= 0;
}

std::vector<std::string> RspClient::requests(const std::vector<std::string>& payloads) {
  std::vector<std::string> out;
  const auto take = [&](const std::string& p) {
    std::string text;  // a monitor command's output
    for (;;) {
      std::optional<std::string> r = receive(kReplyTimeoutMs);
      if (!r) throw ProtocolError("the stub did not answer '" + printable(p) + "' within " + std::to_string(kReplyTimeoutMs / 1000) + " s");
      if (out_of_turn(p, *r)) continue;  // another thread's stop, sent out of turn: the target is stopped already
      // Console output comes as 'O' and hex digits, so "O4869" adds "Hi". "OK" begins with the
      // same letter and has to be excluded.
      if (p.starts_with("qRcmd,") && r->starts_with("O") && *r != "OK") {
        text += text_from_hex(std::string_view(*r).substr(1));
        continue;
      }
      // The final "OK" of a monitor command is replaced by the collected text. Any other final
      // reply, such as an error, is returned as it came and the text is dropped.
      out.push_back(p.starts_with("qRcmd,") && *r == "OK" ? text : std::move(*r));
      return;
    }
  };
  // Without no-ack mode or pipelining, each reply is taken and acknowledged before the next
  // request goes out, so last_sent_ is the packet that a '-' refers to.
  if (!no_ack_ && !pipelined_) {
    for (const std::string& p : payloads) {
      send(p);
      take(p);
    }
    return out;
  }
  std::string all;
  for (const std::string& p : payloads) all += frame(p);
  last_sent_ = frame(payloads.empty() ? std::string_view() : payloads.back());
  write_all(all);
  // Only a batch with acknowledgements needs the flag: it makes a '-' or a failed checksum end the
  // exchange instead of starting a retry.
  in_batch_ = !no_ack_;
  try {
    for (const std::string& p : payloads) take(p);
  } catch (...) {
    // Cleared on failure too, or later single requests would lose their retries.
    in_batch_ = false;
    throw;
  }
  in_batch_ = false;
  return out;
}

// The byte goes out bare, without framing, and last_sent_ is left alone, so a later '-' repeats
// the last real packet.
void RspClient::interrupt() { write_all("\x03"); }

// Returns the first reply that is not out of turn, and each reply passed over starts a new
// timeout. It does not gather console output, so monitor commands belong in requests().
std::string RspClient::request(std::string_view payload) {
  send(payload);
  for (;;) {
    std::optional<std::string> r = receive(kReplyTimeoutMs);
    if (!r) throw ProtocolError("the stub did not answer '" + printable(payload) + "' within " + std::to_string(kReplyTimeoutMs / 1000) + " s");
    if (!out_of_turn(payload, *r)) return *r;
  }
}

std::optional<std::string> RspClient::take_packet() {
  for (;;) {
    size_t start = 0;
    // Only the very first byte received is tested, before anything is erased from in_. After that,
    // stray bytes between packets are skipped.
    if (!heard_ && !in_.empty()) {
      // Another protocol's server greets first (SSH) or answers our packet
      // with its own words (HTTP): nothing of ours starts that way.
      if (std::string_view("+-$%").find(in_[0]) == std::string_view::npos) throw ProtocolError(foreign_peer_message(peer_, in_));
      heard_ = true;
    }
    while (start < in_.size() && in_[start] != '$' && in_[start] != '%') {
      if (in_[start] == '-' && !no_ack_) {
        // The stub asks for our last packet again (which one is not known
        // within a batch).
        if (in_batch_) throw ProtocolError("the stub refused one of our packets ('-')");
        // The counter is shared with failed checksums and goes back to 0 on a good packet. Three
        // retries are made; the fourth failure in a row throws.
        if (++bad_checksums_ > kChecksumRetries) throw ProtocolError("the stub refused our packet " + std::to_string(kChecksumRetries + 1) + " times");
        write_all(last_sent_);
      }
      ++start;  // '+' and stray bytes between packets
    }
    in_.erase(0, start);
    if (in_.empty()) return std::nullopt;
    const size_t hash = in_.find('#');
    // An unfinished packet stays in in_ for the next fill(). The size test keeps a peer that never
    // sends '#' from growing the buffer without limit.
    if (hash == std::string::npos) {
      if (in_.size() > kMaxPacket)
        throw ProtocolError("the stub sent a packet longer than " + std::to_string(kMaxPacket) + " bytes: refused");
      return std::nullopt;
    }
    if (hash + 1 > kMaxPacket) throw ProtocolError("the stub sent a packet longer than " + std::to_string(kMaxPacket) + " bytes: refused");
    // Two checksum digits must follow '#'. In "$OK#9a" the hash is at index 3, so 6 bytes are
    // needed; the body is "OK" and the sum is 9 * 16 + 10 = 154.
    if (in_.size() < hash + 3) return std::nullopt;
    const std::string_view body = std::string_view(in_).substr(1, hash - 1);
    // A '$' in the body means that a new packet began before the old one had its '#'.
    if (body.find('$') != std::string_view::npos)
      throw ProtocolError("the stub sent a malformed packet (a packet inside '" + printable(body) + "')");
    const int h1 = hex_digit(in_[hash + 1]), h2 = hex_digit(in_[hash + 2]);
    if (h1 < 0 || h2 < 0) throw ProtocolError("the stub sent a malformed packet (no checksum after '" + printable(body) + "')");
    const uint8_t sum = checksum(body);
    const bool notification = in_[0] == '%';
    // A copy is needed because body points into in_, which the erase below changes. The
    // notification mark is read before the erase for the same reason.
    const std::string raw(body);
    in_.erase(0, hash + 3);
    if (sum != h1 * 16 + h2) {
      // Without acknowledgements there is no asking again.
      if (no_ack_ || in_batch_) throw ProtocolError("the stub sent a packet whose checksum fails ('" + printable(raw) + "')");
      if (++bad_checksums_ > kChecksumRetries)
        throw ProtocolError("the stub's packets failed their checksum " + std::to_string(kChecksumRetries + 1) + " times in a row");
      write_all("-");
      // Goes round again rather than returning, since in_ may already hold further bytes.
      continue;
    }
    bad_checksums_ = 0;
    if (notification) continue;  // asynchronous notifications: none is asked for
    // A pipelining stub takes our next packet as the acknowledgement.
    if (!no_ack_ && !pipelined_) write_all("+");
    return decode_body(raw);
  }
}

bool RspClient::fill(int timeout_ms, const std::function<void(int)>& wait) {
  // A caller's wait function replaces poll() altogether, so the signal and alive checks below do
  // not run with it.
  if (wait) {
    wait(fd_.get());
  } else {
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {handshaking_ ? signal_fd() : -1, POLLIN, 0}};
    // Checked on both sides of poll(): here for a signal that is already pending, below for one
    // that arrives during the wait.
    if (handshaking_) check_signal("while waiting for " + peer_ + " to answer");
    // Long waits are cut into slices of 100 ms so that the alive check runs regularly. The false
    // returned after a slice is not a timeout yet; receive() compares the clock with its own
    // deadline.
    if (alive_check_ && (timeout_ms < 0 || timeout_ms > 100)) timeout_ms = 100;
    const int r = ::poll(p, 2, timeout_ms);
    if (handshaking_) check_signal("while waiting for " + peer_ + " to answer");
    if (r == 0 && alive_check_) alive_check_();
    if (r < 0 && errno != EINTR) throw Disconnected(std::string("cannot wait for the stub: ") + std::strerror(errno));
    if (r <= 0 || p[0].revents == 0) return false;
  }
  pollfd p{fd_.get(), POLLIN, 0};
  // A wait function may return with nothing to read, so this poll with no timeout keeps the read
  // below from blocking.
  if (::poll(&p, 1, 0) <= 0) return !wait ? false : true;
  char buf[16384];
  const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    // receive() empties the buffer of complete packets before each fill(), so a start mark still
    // in it belongs to a reply cut short.
    const bool mid = in_.find_first_of("$%") != std::string::npos;
    throw Disconnected(mid ? "the stub hung up in the middle of a reply" : "the stub closed the connection");
  }
  in_.append(buf, static_cast<size_t>(n));
  log('<', std::string_view(buf, static_cast<size_t>(n)));
  return true;
}

std::optional<std::string> RspClient::receive(int timeout_ms, const std::function<void(int)>& wait) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The buffer comes before the clock: a packet already received is returned even when the time
    // is up, and a timeout of 0 returns only what is buffered.
    if (std::optional<std::string> p = take_packet()) return p;
    // A negative timeout keeps -1 here, which poll() takes as no limit, and the deadline is not
    // consulted.
    int left = -1;
    if (timeout_ms >= 0) {
      left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) return std::nullopt;
    }
    if (!fill(left, wait) && timeout_ms >= 0 && Clock::now() >= deadline) return std::nullopt;
  }
}

std::optional<std::string> RspClient::feature(const std::string& name) const {
  // The map is filled by handshake(); before that every name gives nullopt and supports() is
  // false.
  const auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kmx::remote
