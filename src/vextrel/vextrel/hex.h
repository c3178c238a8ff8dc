// Numbers as hexadecimal cells, shared by the panes.
#pragma once

#include <cstdint>

// The digits 0 to F, upper case.
extern const char hex_digit[17];

// Writes the low `digits` hexadecimal digits of v, upper case with leading
// zeros, at cell (x, y): the cells "%02X", "%04X" and "%08lX" would give,
// without a trip through printf for every number of every refresh.
void put_hex(int x, int y, char a, uint32_t v, int digits);
