// The code pane: 34 instructions from eip, each with its address, its bytes
// and its text, the one about to execute on a blue bar. Decoding is linear
// from the start of the code window; the end of the first instruction is
// kept in next_inst for the step commands.
#include <cstdint>

#include "386.h"
#include "auxcrt/auxcrt.h"
#include "debint/debint.h"
#include "vextrel/hex.h"
#include "vextrel/panes.h"
#include "vextrel/vextrel.h"

char* next_inst;

namespace {

constexpr int rows = 34;
constexpr int width = 65;      // columns 1 to 65
constexpr int address_at = 1;  // column 2: "%08lX:"
constexpr int bytes_at = 10;   // column 11: at most nine bytes, 18 digits
constexpr int text_at = 30;    // column 31: at most 34 characters of the text
constexpr int max_bytes = 9;
constexpr int text_width = 34;

char line[width + 1];

}  // namespace

// Each row is put together in `line` (65 blanks, then the address and its
// colon, the bytes as two digits each and the text at their columns) and
// written with one tputs, which gives the cells that writing the blanks and
// then each part would give, with each cell stored once.
void code_pane() {
  char* const begin = processor.code_buffer;
  char* const end = processor.code_buffer + sizeof processor.code_buffer;
  // The decoder reads nothing outside the window: an instruction that would
  // run past its end is cut there and shows what could be decoded and
  // "...". A row that starts at the end of the window (34 instructions of
  // at most 15 bytes never get there) is left as a bare bar, with no
  // address or bytes that the window does not hold.
  set_code_window(begin, end);
  char* p = begin;
  for (int i = 0; i < rows; ++i) {
    const int y = i + 1;
    const char a = i == 0 ? 0x1F : 0x70;
    for (int k = 0; k < width; ++k) line[k] = ' ';
    line[width] = 0;
    if (p >= end) {
      if (i == 0) next_inst = end;
      tputs(1, y, line, a);
      continue;
    }
    uint32_t address = code_address(p);
    for (int k = 7; k >= 0; --k, address >>= 4) line[address_at + k] = hex_digit[address & 15];
    line[address_at + 8] = ':';
    char* const pstart = p;
    p = make_inst(p);
    char* const pend = p;
    if (i == 0) next_inst = p;
    int at = bytes_at;
    for (const char* q = pstart; q < pend && q - pstart < max_bytes; ++q, at += 2) {
      const auto b = static_cast<unsigned char>(*q);
      line[at] = hex_digit[b >> 4];
      line[at + 1] = hex_digit[b & 15];
    }
    ins_name[text_width] = 0;
    for (int k = 0; ins_name[k] != 0; ++k) line[text_at + k] = ins_name[k];
    tputs(1, y, line, a);
  }
}
