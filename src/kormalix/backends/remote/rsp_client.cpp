#include "kormalix/backends/remote/rsp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kmx::remote {

namespace {

using Clock = std::chrono::steady_clock;

std::string printable(std::string_view s, size_t max = 40) {
  std::string out;
  for (const char c : s.substr(0, max)) out += (c >= 0x20 && c < 0x7F) ? c : '.';
  if (s.size() > max) out += "...";
  return out;
}

bool wait_writable(int fd, int timeout_ms) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r >= 0) return r > 0;
    if (errno != EINTR) return false;
  }
}

}  // namespace

UniqueFd connect_to(const std::string& address, int timeout_ms) {
  const auto fail = [&](const std::string& why) -> ProtocolError { return ProtocolError("cannot connect to " + address + ": " + why); };
  std::string path = address;
  if (path.starts_with("unix:")) path = path.substr(5);
  if (path.find('/') != std::string::npos) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) throw fail("the path is too long for a socket");
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw fail(std::strerror(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) throw fail(std::strerror(errno));
    return fd;
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) throw fail("give HOST:PORT or the path of a Unix socket");
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "localhost";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;  // a port number, not a service's name
  addrinfo* list = nullptr;
  if (const int e = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); e != 0) throw fail(gai_strerror(e));
  std::string why = "no address";
  UniqueFd result;
  for (addrinfo* a = list; a != nullptr && !result; a = a->ai_next) {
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
      if (!wait_writable(fd.get(), timeout_ms)) {
        why = "no answer within " + std::to_string(timeout_ms / 1000) + " s";
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        why = std::strerror(err);
        continue;
      }
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      why = std::strerror(errno);
      continue;
    }
    const int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // small packets, one at a time
    result = std::move(fd);
  }
  freeaddrinfo(list);
  if (!result) throw fail(why);
  return result;
}

bool is_local_address(const std::string& address) {
  if (address.find('/') != std::string::npos) return true;
  const size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "localhost" || host == "::1") return true;
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

RspClient::RspClient(UniqueFd fd) : fd_(std::move(fd)) {}

void RspClient::handshake() {
  if (const char* path = std::getenv(kLogVariable); path != nullptr && *path != '\0' && !log_.is_open()) {
    log_.open(path, std::ios::app);
    if (!log_) throw ProtocolError(std::string("cannot open the protocol log ") + path + " (" + kLogVariable + "): " + std::strerror(errno));
    log_start_ = Clock::now();
    log_ << "# kormalix " << getpid() << ": connected\n" << std::flush;
  }
  // The features this client understands in stop replies.
  const std::string reply = request("qSupported:swbreak+;hwbreak+;vContSupported+");
  size_t start = 0;
  while (start < reply.size()) {
    size_t end = reply.find(';', start);
    if (end == std::string::npos) end = reply.size();
    const std::string item = reply.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    if (const size_t eq = item.find('='); eq != std::string::npos) {
      features_[item.substr(0, eq)] = item.substr(eq + 1);
    } else if (item.back() == '+' || item.back() == '-' || item.back() == '?') {
      features_[item.substr(0, item.size() - 1)] = item.substr(item.size() - 1);
    }
  }
  if (const std::optional<std::string> ps = feature("PacketSize")) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(ps->c_str(), &end, 16);
    // Our own limit on what we take keeps the replies we ask for smaller.
    if (end != ps->c_str() && v >= 64) packet_size_ = std::min<size_t>(v, kMaxPacket / 2);
  }
  if (supports("QStartNoAckMode") && request("QStartNoAckMode") == "OK") no_ack_ = true;
}

void RspClient::log(char direction, std::string_view bytes) {
  if (!log_.is_open()) return;
  char when[32];
  std::snprintf(when, sizeof when, "%11.6f %c ", std::chrono::duration<double>(Clock::now() - log_start_).count(), direction);
  std::string line = when;
  for (const char c : bytes) {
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
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        wait_writable(fd_.get(), kReplyTimeoutMs);
        continue;
      }
      throw Disconnected(std::string("the connection to the stub broke: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void RspClient::send(std::string_view payload) {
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
      if (p.starts_with("qRcmd,") && r->starts_with("O") && *r != "OK") {
        text += text_from_hex(std::string_view(*r).substr(1));
        continue;
      }
      out.push_back(p.starts_with("qRcmd,") && *r == "OK" ? text : std::move(*r));
      return;
    }
  };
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
  in_batch_ = !no_ack_;
  try {
    for (const std::string& p : payloads) take(p);
  } catch (...) {
    in_batch_ = false;
    throw;
  }
  in_batch_ = false;
  return out;
}

void RspClient::interrupt() { write_all("\x03"); }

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
    while (start < in_.size() && in_[start] != '$' && in_[start] != '%') {
      if (in_[start] == '-' && !no_ack_) {
        // The stub asks for our last packet again (which one is not known
        // within a batch).
        if (in_batch_) throw ProtocolError("the stub refused one of our packets ('-')");
        if (++bad_checksums_ > kChecksumRetries) throw ProtocolError("the stub refused our packet " + std::to_string(kChecksumRetries + 1) + " times");
        write_all(last_sent_);
      }
      ++start;  // '+' and stray bytes between packets
    }
    in_.erase(0, start);
    if (in_.empty()) return std::nullopt;
    const size_t hash = in_.find('#');
    if (hash == std::string::npos) {
      if (in_.size() > kMaxPacket)
        throw ProtocolError("the stub sent a packet longer than " + std::to_string(kMaxPacket) + " bytes: refused");
      return std::nullopt;
    }
    if (hash + 1 > kMaxPacket) throw ProtocolError("the stub sent a packet longer than " + std::to_string(kMaxPacket) + " bytes: refused");
    if (in_.size() < hash + 3) return std::nullopt;
    const std::string_view body = std::string_view(in_).substr(1, hash - 1);
    if (body.find('$') != std::string_view::npos)
      throw ProtocolError("the stub sent a malformed packet (a packet inside '" + printable(body) + "')");
    const int h1 = hex_digit(in_[hash + 1]), h2 = hex_digit(in_[hash + 2]);
    if (h1 < 0 || h2 < 0) throw ProtocolError("the stub sent a malformed packet (no checksum after '" + printable(body) + "')");
    const uint8_t sum = checksum(body);
    const bool notification = in_[0] == '%';
    const std::string raw(body);
    in_.erase(0, hash + 3);
    if (sum != h1 * 16 + h2) {
      // Without acknowledgements there is no asking again.
      if (no_ack_ || in_batch_) throw ProtocolError("the stub sent a packet whose checksum fails ('" + printable(raw) + "')");
      if (++bad_checksums_ > kChecksumRetries)
        throw ProtocolError("the stub's packets failed their checksum " + std::to_string(kChecksumRetries + 1) + " times in a row");
      write_all("-");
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
  if (wait) {
    wait(fd_.get());
  } else {
    pollfd p{fd_.get(), POLLIN, 0};
    if (alive_check_ && (timeout_ms < 0 || timeout_ms > 100)) timeout_ms = 100;
    const int r = ::poll(&p, 1, timeout_ms);
    if (r == 0 && alive_check_) alive_check_();
    if (r < 0 && errno != EINTR) throw Disconnected(std::string("cannot wait for the stub: ") + std::strerror(errno));
    if (r <= 0) return false;
  }
  pollfd p{fd_.get(), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return !wait ? false : true;
  char buf[16384];
  const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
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
    if (std::optional<std::string> p = take_packet()) return p;
    int left = -1;
    if (timeout_ms >= 0) {
      left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) return std::nullopt;
    }
    if (!fill(left, wait) && timeout_ms >= 0 && Clock::now() >= deadline) return std::nullopt;
  }
}

std::optional<std::string> RspClient::feature(const std::string& name) const {
  const auto it = features_.find(name);
  if (it == features_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kmx::remote
