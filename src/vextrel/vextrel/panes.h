// The panes that update_screen draws, and the number cells they share.
#pragma once

#include <cstdint>

void code_pane();
void data_pane();

// Writes the low `digits` hexadecimal digits of v, upper case with leading
// zeros, at cell (x, y): the cells "%02X", "%04X" and "%08lX" would give,
// without a trip through printf for every number of every refresh.
void put_hex(int x, int y, char a, uint32_t v, int digits);
