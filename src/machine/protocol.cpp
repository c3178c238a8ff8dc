// Validation of the messages that cross the request socket. Whatever arrives
// is checked before any field is used, so that a malformed or truncated
// message ends the link instead of reaching memory it should not.
#include "machine/protocol.h"

namespace kmx {

namespace {

// The range test relies on Op's values running without a gap from Int66 (1) to KeyRead (4); an
// operation added after KeyRead is refused until the upper end moves.
bool known_op(uint32_t op) { return op >= static_cast<uint32_t>(Op::Int66) && op <= static_cast<uint32_t>(Op::KeyRead); }

size_t payload_limit(Op op) {
  switch (op) {
    case Op::Int66: return kBlockSize;
    case Op::Int10: return 256 * 32;  // up to 256 glyphs of 32 bytes
    case Op::PortOut:
    case Op::KeyRead: return 0;
  }
  return 0;
}

}  // namespace

// The mark kCarriedKey keeps a carried zero byte (200h) distinct from nothing carried (0). F1, the
// bytes 0 and 3Bh, gives 3B0300h.
uint32_t carry_key(KeyBytes k) {
  if (k.count == 0) return 0;
  uint32_t next = kCarriedKey | k.bytes[0];
  if (k.count > 1) next |= kNextKeyByte | uint32_t{k.bytes[1]} << 16;
  return next;
}

// Undoes carry_key: 3B0300h gives back 0 and 3Bh, and without kCarriedKey the count stays 0
// whatever the other bits hold.
KeyBytes carried_key(uint32_t next) {
  KeyBytes k;
  if ((next & kCarriedKey) == 0) return k;
  k.bytes[k.count++] = static_cast<uint8_t>(next);
  if ((next & kNextKeyByte) != 0) k.bytes[k.count++] = static_cast<uint8_t>(next >> 16);
  return k;
}

bool request_valid(const Request& r, size_t received, const char** why) {
  // Comes first, since the fields below hold this message's data only if that many bytes arrived.
  if (received < kRequestFields) {
    *why = "request shorter than its fields";
    return false;
  }
  if (r.magic != kRequestMagic) {
    *why = "request without the protocol's mark";
    return false;
  }
  if (!known_op(r.op)) {
    *why = "unknown request";
    return false;
  }
  const Op op = static_cast<Op>(r.op);
  // The cap matters for Int10: its 8192 bytes come down to 4096, the size of the payload array, so
  // 128 glyphs of 32 bytes fit one request.
  const size_t limit = payload_limit(op) < kMaxPayload ? payload_limit(op) : kMaxPayload;
  if (r.payload_size > limit) {
    *why = "request payload too large";
    return false;
  }
  if (op == Op::Int66 && r.payload_size != kBlockSize) {
    *why = "INT 66h request without the whole state block";
    return false;
  }
  if (received != kRequestFields + r.payload_size) {
    *why = "request of the wrong size";
    return false;
  }
  return true;
}

bool reply_valid(const Reply& r, size_t received, const Request& sent, const char** why) {
  if (received < kReplyFields) {
    *why = "reply of the wrong size";
    return false;
  }
  // Comparing with the request's own op makes a known_op test needless here.
  if (r.magic != kReplyMagic || r.op != sent.op) {
    *why = "reply does not answer the request";
    return false;
  }
  // Judged before the payload, so that a refused INT 66h reports its status even when the reply
  // carries no block.
  if (r.status != static_cast<uint32_t>(Status::Ok)) {
    *why = r.status == static_cast<uint32_t>(Status::Closed) ? "the host ended the session" : "the host refused the request";
    return false;
  }
  if (r.payload_size > kMaxPayload || (sent.op == static_cast<uint32_t>(Op::Int66) && r.payload_size != kBlockSize)) {
    *why = "reply payload of the wrong size";
    return false;
  }
  if (received != kReplyFields + r.payload_size) {
    *why = "reply of the wrong size";
    return false;
  }
  return true;
}

}  // namespace kmx
