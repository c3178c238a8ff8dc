// Numbers as hexadecimal cells.
#include "vextrel/hex.h"

#include "auxcrt/auxcrt.h"

const char hex_digit[17] = "0123456789ABCDEF";

void put_hex(int x, int y, char a, uint32_t v, int digits) {
  char text[9];
  if (digits > 8) digits = 8;
  text[digits] = 0;
  // Fills from the right, lowest nibble first: 1AFh with 2 digits gives "AF", the higher digit
  // dropped.
  for (int i = digits - 1; i >= 0; --i, v >>= 4) text[i] = hex_digit[v & 15];
  tputs(x, y, text, a);
}
