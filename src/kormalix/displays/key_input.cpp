#include "kormalix/displays/key_input.h"

#include "kormalix/screen/cp437.h"

namespace kmx {

std::optional<uint8_t> unicode_to_cp437(char32_t c) {
  if (c < 0x80) return static_cast<uint8_t>(c);
  for (unsigned i = 0x80; i < 0x100; ++i)
    if (cp437_to_unicode(static_cast<uint8_t>(i)) == c) return static_cast<uint8_t>(i);
  return std::nullopt;
}

}  // namespace kmx
