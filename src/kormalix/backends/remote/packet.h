// The remote protocol's packets and the hexadecimal they carry: the one
// codec of the client and the backend. A packet is "$body#cc", cc the sum
// of the body's bytes modulo 256 in two hex digits; '$', '#', '}' and '*'
// inside a body are escaped as '}' then the byte xor 20h, and a reply may
// repeat its last byte with '*' and a count (the count's byte less 29).
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kmx::remote {

// The conversation with the stub cannot go on: the message says why.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The stub closed the connection (or died).
class Disconnected : public ProtocolError {
 public:
  using ProtocolError::ProtocolError;
};

// A hex digit's value, -1 for any other character.
int hex_digit(char c);
// Bytes as pairs of lower-case hex digits.
std::string to_hex(std::span<const uint8_t> bytes);
std::string to_hex(std::string_view text);
// Pairs of hex digits as bytes; stops at the first pair that is not hex
// (and drops an odd digit at the end).
std::vector<uint8_t> from_hex(std::string_view digits);
std::string text_from_hex(std::string_view digits);
// A number as the protocol writes addresses and lengths: lower-case hex,
// no leading zeros.
std::string hex_number(uint32_t v);
// Register n of a `g` reply or an expedited register: eight hex digits of a
// little-endian word. A pair that is not hex ("xx", unavailable) is 0, and
// so is a register the reply is too short to hold.
uint32_t le32_at(std::string_view digits, size_t n);

// The sum of a body's bytes modulo 256, as a packet's tail carries it.
uint8_t checksum(std::string_view body);
// A packet ready to send: $body#cc, with '$', '#', '}' and '*' escaped.
std::string frame(std::string_view payload);
// The body of a packet as the stub meant it: escapes and runs undone.
// Throws ProtocolError for a run or escape with nothing before or after
// it, or a run shorter than three.
std::string decode_body(std::string_view raw);

}  // namespace kmx::remote
