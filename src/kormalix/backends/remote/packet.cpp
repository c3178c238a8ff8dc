/*
 * Turns bytes, numbers and payloads into the text of the remote protocol and back, with no state
 * between calls. `frame` prepares what is sent, while `decode_body` undoes the escapes and runs of
 * a received body, whose hex the other functions then read. Bad hex is tolerated, ending the
 * result early or counting as 0, but a malformed escape or run throws ProtocolError.
 */
#include "kormalix/backends/remote/packet.h"

#include <cstdio>

namespace kmx::remote {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (const uint8_t x : bytes) {
    s += kDigits[x >> 4];
    s += kDigits[x & 15];
  }
  return s;
}

std::string to_hex(std::string_view text) { return to_hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())); }

std::vector<uint8_t> from_hex(std::string_view digits) {
  std::vector<uint8_t> out;
  out.reserve(digits.size() / 2);
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    const int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string text_from_hex(std::string_view digits) {
  const std::vector<uint8_t> b = from_hex(digits);
  return std::string(b.begin(), b.end());
}

std::string hex_number(uint32_t v) {
  char b[12];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

// Goes from the fourth pair down to the first, since the lowest byte comes first: "78563412" gives
// 12345678h. A bad pair zeroes only its own byte.
uint32_t le32_at(std::string_view digits, size_t n) {
  if (digits.size() < (n + 1) * 8) return 0;
  uint32_t v = 0;
  for (size_t i = 4; i-- > 0;) {
    const int hi = hex_digit(digits[n * 8 + i * 2]), lo = hex_digit(digits[n * 8 + i * 2 + 1]);
    v = v << 8 | static_cast<uint32_t>(hi < 0 || lo < 0 ? 0 : hi * 16 + lo);
  }
  return v;
}

uint8_t checksum(std::string_view body) {
  unsigned sum = 0;
  for (const char c : body) sum += static_cast<unsigned char>(c);
  return static_cast<uint8_t>(sum & 0xFF);
}

std::string frame(std::string_view payload) {
  std::string body;
  body.reserve(payload.size() + 8);
  for (const char c : payload) {
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      body += '}';
      body += static_cast<char>(c ^ 0x20);
    } else {
      body += c;
    }
  }
  // Summed over the escaped body, as the bytes travel: payload "g" gives "$g#67", and a '*' counts
  // as '}' and 0Ah.
  const uint8_t sum = checksum(body);
  return "$" + body + "#" + to_hex(std::span(&sum, 1));
}

std::string decode_body(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '}') {
      // The escaped byte is consumed here, so one that looks like '*' or '}' is not taken for a
      // run or another escape.
      if (++i >= raw.size()) throw ProtocolError("the stub sent a packet that ends in an escape");
      out += static_cast<char>(raw[i] ^ 0x20);
    } else if (c == '*') {
      if (out.empty() || ++i >= raw.size()) throw ProtocolError("the stub sent a run of nothing");
      // The count is of further copies: in "0* " the space is 32, less 29 is 3, giving "0000".
      const int n = static_cast<unsigned char>(raw[i]) - 29;
      // Also keeps a negative count from turning into a huge size in the cast below.
      if (n < 3) throw ProtocolError("the stub sent a run with a bad count");
      out.append(static_cast<size_t>(n), out.back());
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kmx::remote
