// The breakpoints and watchpoints of a stub: the Z and z packets that
// plant and lift them, what the stub offers of each kind (not known until
// first tried, then yes or no for the session, as gdb and LLDB keep it),
// the words of a refusal, and the watchpoint that a stop reply names.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kormalix/backend.h"
#include "kormalix/backends/remote/rsp_client.h"

namespace kmx::remote {

// How a stub answers a request it may not offer.
enum class Answer {
  Ok,
  Refused,      // an error reply: offered, but not for this
  Unsupported,  // the empty reply: the stub does not know the request
};

// The protocol's kinds of point: Z0 to Z4.
enum class PointType : uint8_t { Software = 0, Hardware = 1, Write = 2, Read = 3, Access = 4 };
inline constexpr size_t kPointTypes = 5;

// "Z2,804c020,4" (insert) or "z2,804c020,4": `length` is the watched
// bytes of a watchpoint, the breakpoint instruction's length (1) of a
// breakpoint.
std::string point_request(bool insert, PointType type, uint32_t address, uint32_t length);
// The point type of a watchpoint's kind.
PointType point_type(Watchpoint::Kind kind);
// How the stub answered an insert: OK, an error (offered, refused here) or
// the empty reply (it does not know the packet).
Answer point_answer(std::string_view reply);

// What the stub offers of each type, learnt from its answers to inserts.
class PointSupport {
 public:
  Support of(PointType t) const { return s_[static_cast<size_t>(t)]; }
  // An insert's answer: the empty one says No, any other Yes.
  void learn(PointType t, Answer a) { s_[static_cast<size_t>(t)] = a == Answer::Unsupported ? Support::No : Support::Yes; }

 private:
  std::array<Support, kPointTypes> s_{};
};

// The words of a refused insert: "the stub refuses read watchpoints (Z3)"
// when it does not know the type, "the stub refuses a write watchpoint of
// 3 bytes at 0804C020 (Z2)" when it refused this one.
std::string refusal_words(PointType type, Answer answer, uint32_t address, uint32_t length);

// The watchpoint key of a T stop reply: "watch:804c020;" (a write),
// "rwatch:", "awatch:", with the data address the stub gives.
struct WatchKey {
  PointType type = PointType::Write;
  uint32_t address = 0;
  bool operator==(const WatchKey&) const = default;
};
std::optional<WatchKey> watch_key(std::string_view stop_reply);
// The watchpoint of `set` that the key names: the first whose bytes hold
// the address (stubs give the watched address, QEMU the accessed byte),
// else one whose bytes begin within the three after it (an access of
// several bytes that begins before the watched ones), else the only one.
std::optional<size_t> watch_index(std::span<const Watchpoint> set, const WatchKey& key);

}  // namespace kmx::remote
