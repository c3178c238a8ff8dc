/*
 * Talks to QEMU's monitor over a connected descriptor, one JSON message a line, with small text
 * searches in place of a JSON parser. The constructor shakes hands first; after that `command`
 * writes a request and takes lines from `line` until one is its answer. `in_` holds bytes read but
 * not yet consumed, shared by `line` and `drain`, so a message split over two reads is joined
 * there. The free functions build the JSON sent and pick values out of the JSON received.
 */
#include "kormalix/backends/qemu/qmp.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "kormalix/backends/remote/rsp_client.h"

namespace kmx::qemu {

using remote::ProtocolError;

std::string json_quote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// In {"event":"icount","icount": 7} the first match is followed by a comma and passed over, and
// the second gives 7. A minus sign, a quoted value or a number beyond 64 bits gives nullopt.
std::optional<uint64_t> json_number(const std::string& json, const std::string& key) {
  // The key is the quoted word followed by a colon (the same word as a
  // string value is not it).
  const std::string k = "\"" + key + "\"";
  size_t at = std::string::npos;
  for (size_t p = json.find(k); p != std::string::npos && at == std::string::npos; p = json.find(k, p + 1)) {
    const size_t colon = json.find_first_not_of(" \t", p + k.size());
    if (colon != std::string::npos && json[colon] == ':') at = json.find_first_not_of(" \t", colon + 1);
  }
  if (at == std::string::npos) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(json.data() + at, json.data() + json.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::string json_string(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\"";
  size_t p = json.find(k);
  if (p == std::string::npos) return "";
  // When no colon follows, the inner find gives npos, the outer search from there finds nothing,
  // and the result is empty.
  p = json.find('"', json.find(':', p + k.size()));
  if (p == std::string::npos) return "";
  std::string out;
  for (size_t i = p + 1; i < json.size() && json[i] != '"'; ++i) {
    if (json[i] != '\\' || i + 1 >= json.size()) {
      out += json[i];
      continue;
    }
    const char e = json[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u':
        if (i + 4 < json.size()) {
          const unsigned long v = std::strtoul(json.substr(i + 1, 4).c_str(), nullptr, 16);
          out += v < 0x80 ? static_cast<char>(v) : '?';
          // Stops on the last hex digit; the loop's own step then moves past it.
          i += 4;
        }
        break;
      default: out += e; break;
    }
  }
  return out;
}

// The press is built before the release, the order in which the guest must see them. Each pass
// leaves out the half that a lone press or release does not have, and the opening bracket comes
// with whichever event is first.
std::string key_events(const Key& k) {
  if (k.scan == 0) return {};
  std::string events;
  for (const bool down : {true, false}) {
    if (k.press == (down ? Key::Press::Up : Key::Press::Down)) continue;
    events += std::string(events.empty() ? "[" : ",") + "{\"type\":\"key\",\"data\":{\"down\":" + (down ? "true" : "false") +
              ",\"key\":{\"type\":\"number\",\"data\":" + std::to_string(k.scan) + "}}}";
  }
  return events + "]";
}

// The greeting must be read before anything is sent, and QEMU takes no other command until
// qmp_capabilities has been answered.
Qmp::Qmp(UniqueFd fd) : fd_(std::move(fd)) {
  const std::string greeting = line();
  if (greeting.find("\"QMP\"") == std::string::npos) throw ProtocolError("QEMU's monitor did not greet as QMP does");
  command("qmp_capabilities");
}

std::string Qmp::line() {
  // Fixed once for the whole line, so that bytes trickling in or interrupted waits do not extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(remote::kReplyTimeoutMs);
  for (;;) {
    // Looked for before any wait: one read may bring several lines, and the later ones are served
    // from `in_` without touching the descriptor.
    const size_t nl = in_.find('\n');
    if (nl != std::string::npos) {
      std::string l = in_.substr(0, nl);
      in_.erase(0, nl + 1);
      return l;
    }
    if (in_.size() > 4 * 1024 * 1024) throw ProtocolError("QEMU's monitor sent a line longer than 4 MiB");
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) throw ProtocolError("QEMU's monitor did not answer within 5 s");
    pollfd p{fd_.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, left);
    if (r < 0 && errno != EINTR) throw ProtocolError(std::string("cannot wait for QEMU's monitor: ") + std::strerror(errno));
    // A timeout or a signal goes round again, where the time left is worked out anew and ends the
    // wait if none remains.
    if (r <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw remote::Disconnected("QEMU's monitor closed the connection");
    in_.append(buf, static_cast<size_t>(n));
  }
}

std::string Qmp::command(const std::string& name, const std::string& arguments) {
  std::string msg = "{\"execute\":" + json_quote(name);
  if (!arguments.empty()) msg += ",\"arguments\":" + arguments;
  msg += "}\n";
  // A write may take only part of the message, so the rest is sent until nothing is left.
  for (std::string_view rest = msg; !rest.empty();) {
    const ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw remote::Disconnected("QEMU's monitor closed the connection");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  for (;;) {
    std::string l = line();
    // Events may arrive ahead of the answer. A line that also holds "return" is kept, since an
    // answer's own data may have an "event" key.
    if (l.find("\"event\"") != std::string::npos && l.find("\"return\"") == std::string::npos) continue;
    if (l.find("\"error\"") != std::string::npos)
      throw ProtocolError("QEMU's monitor refused " + name + ": " + json_string(l, "desc"));
    if (l.find("\"return\"") != std::string::npos) return l;
  }
}

// Call it only between commands: it drops complete lines unread, and an answer among them would be
// lost.
void Qmp::drain() {
  for (;;) {
    pollfd p{fd_.get(), POLLIN, 0};
    // A timeout of zero makes poll report only what is already there.
    const int r = ::poll(&p, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[65536];
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) throw remote::Disconnected("QEMU's monitor closed the connection");
    in_.append(buf, static_cast<size_t>(n));
  }
  // Only events come between commands; a line cut short stays for later.
  const size_t nl = in_.rfind('\n');
  if (nl != std::string::npos) in_.erase(0, nl + 1);
}

// The monitor's output comes back as one JSON string under "return", so its line ends arrive
// escaped and json_string restores them.
std::string Qmp::human(const std::string& command_line) {
  return json_string(command("human-monitor-command", "{\"command-line\":" + json_quote(command_line) + "}"), "return");
}

}  // namespace kmx::qemu
