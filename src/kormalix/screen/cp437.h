// Code page 437 in Unicode, for displays and dumps of the text screen.
#pragma once

#include <cstdint>
#include <string>

namespace kmx {

char32_t cp437_to_unicode(uint8_t c);
void append_utf8(std::string& out, char32_t c);

}  // namespace kmx
