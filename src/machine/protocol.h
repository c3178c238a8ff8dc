// The request protocol between the debugger and the host: one request and
// one reply at a time, each put in its mailbox in the machine (machine/link.h
// says how the other side learns of it). A message is its fixed fields and
// then exactly the used part of its payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include <algorithm>

#include "machine/machine.h"

namespace kmx {

inline constexpr int kMachineFd = 3;  // the machine (memfd) in the debugger
inline constexpr int kRequestFd = 4;  // the request link's socket in the debugger

inline constexpr uint32_t kRequestMagic = 0x5251'4B4Du;  // "MKQR"
inline constexpr uint32_t kReplyMagic = 0x5052'4B4Du;    // "MKRP"
inline constexpr size_t kBlockSize = 3144;               // target state block
inline constexpr size_t kMaxPayload = 4096;

enum class Op : uint32_t {
  Int66 = 1,    // ax: AH in bits 8..15; bx, cx; payload: the block
  Int10 = 2,    // ax, bx, cx, dx; payload: font bytes for AX=1110h
  PortOut = 3,  // dx: port; ax: value; bx: width in bytes (1 or 2)
  KeyRead = 4,  // reply value: one BIOS key byte
};

struct Request {
  uint32_t magic;
  uint32_t op;
  uint32_t ax, bx, cx, dx;
  uint32_t payload_size;
  uint32_t reserved;
  uint8_t payload[kMaxPayload];
};

enum class Status : uint32_t { Ok = 0, Bad = 1, Closed = 2 };

// A key read of an extended key answers with both of its bytes: the zero
// in `value` and the scan code in `next` (with kNextKeyByte set). The
// debugger keeps the scan code for its next key read, as if it were still
// in the host's queue; the queue's order is the same either way.
inline constexpr uint32_t kNextKeyByte = 0x100;

// An INT 66h reply may carry the debugger's next key in `next`, when the
// host already holds one that it would give to the debugger's next key read
// anyway (a held key, a key script): the debugger queues its bytes and its
// next key reads take them without a request, which saves a round trip on
// every key of a burst. Bits 0-7: the first byte; kNextKeyByte and bits
// 16-23: the second (an extended key's scan code); kCarriedKey: a key is
// carried at all.
inline constexpr uint32_t kCarriedKey = 0x200;

// One key as the debugger's key reads take it: one byte, or a zero and
// the scan code.
struct KeyBytes {
  uint8_t count = 0;
  uint8_t bytes[2] = {};
  bool operator==(const KeyBytes&) const = default;
};
uint32_t carry_key(KeyBytes k);        // the reply's `next` (0: nothing carried)
KeyBytes carried_key(uint32_t next);   // the bytes that `next` carries

struct Reply {
  uint32_t magic;
  uint32_t op;
  uint32_t status;
  uint32_t value;
  uint32_t payload_size;
  uint32_t next;
  uint8_t payload[kMaxPayload];
};

static_assert(sizeof(Request) <= sizeof(Mailbox::bytes) && sizeof(Reply) <= sizeof(Mailbox::bytes));

inline constexpr size_t kRequestFields = offsetof(Request, payload);
inline constexpr size_t kReplyFields = offsetof(Reply, payload);

// The bytes of a message on the socket.
inline size_t message_size(const Request& r) { return kRequestFields + std::min<size_t>(r.payload_size, kMaxPayload); }
inline size_t message_size(const Reply& r) { return kReplyFields + std::min<size_t>(r.payload_size, kMaxPayload); }

// Checks a received message of `received` bytes (its fields and exactly its
// payload); on failure `why` names the fault.
bool request_valid(const Request& r, size_t received, const char** why);
bool reply_valid(const Reply& r, size_t received, const Request& sent, const char** why);

}  // namespace kmx
