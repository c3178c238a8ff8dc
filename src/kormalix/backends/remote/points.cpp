/*
 * Writes the requests that insert and remove breakpoints and watchpoints, sorts the stub's replies
 * to them, and words a refusal for the user. For a stop, `watch_key` takes the kind and address
 * out of the reply and `watch_index` matches that address to one of the watchpoints set. Nothing
 * is stored here, so the caller passes in the set and keeps what it learns.
 */
#include "kormalix/backends/remote/points.h"

#include <cstdio>
#include <cstdlib>

#include "kormalix/backends/remote/packet.h"

namespace kmx::remote {

namespace {

struct TypeWords {
  const char* one;   // "a write watchpoint"
  const char* many;  // "write watchpoints"
};
// Indexed by PointType's value, so the order must stay that of the enum.
constexpr TypeWords kWords[kPointTypes] = {
    {"a software breakpoint", "software breakpoints"}, {"a hardware breakpoint", "hardware breakpoints"},
    {"a write watchpoint", "write watchpoints"},       {"a read watchpoint", "read watchpoints"},
    {"an access watchpoint", "access watchpoints"},
};

}  // namespace

std::string point_request(bool insert, PointType type, uint32_t address, uint32_t length) {
  return std::string(insert ? "Z" : "z") + std::to_string(static_cast<int>(type)) + "," + hex_number(address) + "," + hex_number(length);
}

PointType point_type(Watchpoint::Kind kind) {
  switch (kind) {
    case Watchpoint::Kind::Write: return PointType::Write;
    case Watchpoint::Kind::Read: return PointType::Read;
    case Watchpoint::Kind::Access: return PointType::Access;
  }
  return PointType::Write;
}

// Whatever is neither "OK" nor empty counts as a refusal, not just replies that begin with E.
Answer point_answer(std::string_view reply) {
  if (reply == "OK") return Answer::Ok;
  return reply.empty() ? Answer::Unsupported : Answer::Refused;
}

// Meant for an answer other than Ok, which would be worded as a refusal too. An unsupported type
// is named without address or size, because no point of that type would be taken.
std::string refusal_words(PointType type, Answer answer, uint32_t address, uint32_t length) {
  const TypeWords& w = kWords[static_cast<size_t>(type)];
  const std::string packet = " (Z" + std::to_string(static_cast<int>(type)) + ")";
  if (answer == Answer::Unsupported) return std::string("the stub refuses ") + w.many + packet;
  char at[16];
  std::snprintf(at, sizeof at, "%08X", address);
  // Relies on the three watchpoint types coming after both breakpoint types in the enum.
  const bool watch = type >= PointType::Write;
  const std::string size = watch ? " of " + std::to_string(length) + (length == 1 ? " byte" : " bytes") : "";
  return std::string("the stub refuses ") + w.one + size + " at " + at + packet;
}

std::optional<WatchKey> watch_key(std::string_view reply) {
  if (!reply.starts_with("T")) return std::nullopt;
  // The pairs "key:value;" after the signal's two digits.
  for (size_t at = 3; at < reply.size();) {
    size_t end = reply.find(';', at);
    if (end == std::string_view::npos) end = reply.size();
    const std::string_view pair = reply.substr(at, end - at);
    at = end + 1;
    const size_t colon = pair.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = pair.substr(0, colon), value = pair.substr(colon + 1);
    WatchKey k;
    if (key == "watch") {
      k.type = PointType::Write;
    } else if (key == "rwatch") {
      k.type = PointType::Read;
    } else if (key == "awatch") {
      k.type = PointType::Access;
    } else {
      // Other pairs, such as expedited registers, are passed over; the first watch key decides the
      // result.
      continue;
    }
    // Up to 16 digits are taken, since a stub may write a 64-bit address; only its low 32 bits are
    // kept.
    if (value.empty() || value.size() > 16) return std::nullopt;
    uint64_t v = 0;
    for (const char c : value) {
      const int d = hex_digit(c);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint64_t>(d);
    }
    k.address = static_cast<uint32_t>(v);
    return k;
  }
  return std::nullopt;
}

std::optional<size_t> watch_index(std::span<const Watchpoint> set, const WatchKey& key) {
  // One unsigned comparison tests both ends: for 4 bytes at 1000h, key 1002h gives 2 and matches,
  // while FFFh wraps to a huge number and does not.
  for (size_t i = 0; i < set.size(); ++i)
    if (key.address - set[i].address < set[i].length) return i;
  // A second pass, so that a watchpoint holding the address wins over a nearby one earlier in the
  // set. Key FFFh is 1 below 1000h and matches here.
  for (size_t i = 0; i < set.size(); ++i)
    if (set[i].address - key.address <= 3) return i;
  if (set.size() == 1) return 0;
  return std::nullopt;
}

}  // namespace kmx::remote
