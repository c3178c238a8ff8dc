/*
 * Turns typed characters and keys into PC keys. EscFallback holds back at most one Esc, which
 * key() settles with the next key, tick() once the wait is over, and enable() when the fallback
 * goes off. Times passed in must come from one clock, since they are compared with the stored one.
 */
#include "kormalix/displays/key_input.h"

#include <algorithm>

#include "kormalix/screen/cp437.h"

namespace kmx {

std::optional<uint8_t> unicode_to_cp437(char32_t c) {
  if (c < 0x80) return static_cast<uint8_t>(c);
  for (unsigned i = 0x80; i < 0x100; ++i)
    if (cp437_to_unicode(static_cast<uint8_t>(i)) == c) return static_cast<uint8_t>(i);
  return std::nullopt;
}

void EscFallback::enable(bool on, std::vector<Key>& out) {
  off_ = !on;
  if (off_ && pending_) {
    pending_ = false;
    out.push_back(kEsc);
  }
}

void EscFallback::key(Key k, int64_t now_ms, std::vector<Key>& out) {
  if (off_) {
    out.push_back(k);
    return;
  }
  if (!pending_) {
    if (k == kEsc) {
      pending_ = true;
      since_ = now_ms;
    } else {
      out.push_back(k);
    }
    return;
  }
  pending_ = false;
  // Digits without a scan code are not taken as function keys. Esc 3 gives F1 + 2, which is F3.
  if (k.ascii >= '1' && k.ascii <= '9' && k.scan != 0) {
    out.push_back(extended_key(static_cast<uint8_t>(scan::F1 + (k.ascii - '1'))));
  } else if (k.ascii == '0' && k.scan != 0) {
    out.push_back(extended_key(scan::F10));
  } else if (k == kEsc) {
    out.push_back(kEsc);
  } else {
    out.push_back(kEsc);
    out.push_back(k);
  }
}

void EscFallback::tick(int64_t now_ms, std::vector<Key>& out) {
  if (pending_ && now_ms - since_ >= kWaitMs) {
    pending_ = false;
    out.push_back(kEsc);
  }
}

int EscFallback::wait_ms(int64_t now_ms) const {
  if (!pending_) return -1;
  // An overdue Esc gives 0, as a negative result would read as none pending.
  return static_cast<int>(std::max<int64_t>(0, since_ + kWaitMs - now_ms));
}

}  // namespace kmx
