// Instruction text: the decoder's buffers and size flags, and the helpers
// that append numbers and operand pairs. Numbers are always fixed-width
// upper-case hexadecimal without prefix or sign; two operands are joined by a
// bare comma. Every append stops at 79 characters, the room of the buffers.
#include <cstring>

#include "386.h"

char ins_name[80];
char ins_mem[80];
char ins_reg[80];
int ins_opsize = 1;
int ins_adrsize = 0;

namespace {

constexpr size_t text_room = 79;
const char hex_digit[] = "0123456789ABCDEF";

// Writes the low `digits` hexadecimal digits of v into data, terminated.
void format_hex(char* data, unsigned long v, int digits) {
  data[digits] = 0;
  for (int i = digits - 1; i >= 0; i--) {
    data[i] = hex_digit[v & 15];
    v >>= 4;
  }
}

}  // namespace

void cat_text(char* s, const char* t) {
  size_t n = strlen(s);
  while (n < text_room && *t) s[n++] = *t++;
  s[n] = 0;
}

void cat_byte(char* s, unsigned char b) {
  char data[16];
  format_hex(data, b, 2);
  cat_text(s, data);
}

void cat_word(char* s, unsigned int w) {
  char data[16];
  format_hex(data, w, 4);
  cat_text(s, data);
}

void cat_dword(char* s, unsigned long d) {
  char data[16];
  format_hex(data, d, 8);
  cat_text(s, data);
}

void cat_opw(char* s, unsigned long d) {
  if (ins_opsize)
    cat_dword(s, d);
  else
    cat_word(s, static_cast<unsigned int>(d & 0xFFFF));
}

void cat_couple(char* s, const char* p1, const char* p2) {
  cat_text(s, p1);
  cat_text(s, ",");
  cat_text(s, p2);
}
