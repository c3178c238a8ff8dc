// What the terminal and the window share in turning typed input into PC
// keys: characters beyond ASCII back into code page 437, and the Esc-digit
// fallback for function keys that a terminal keeps for itself.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "kormalix/keys.h"

namespace kmx {

// The code page 437 code of a typed character, if the code page has it.
std::optional<uint8_t> unicode_to_cp437(char32_t c);

}  // namespace kmx
