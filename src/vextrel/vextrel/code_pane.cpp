// The code pane: 34 instructions from eip, each with its address, its bytes
// and its text, the one about to execute on a blue bar. Decoding is linear
// from the start of the code window; the end of the first instruction is
// kept in next_inst for the step commands.
#include <cstring>

#include "386.h"
#include "auxcrt/auxcrt.h"
#include "debint/debint.h"
#include "vextrel/panes.h"
#include "vextrel/vextrel.h"

char* next_inst;

namespace {

constexpr int rows = 34;
constexpr size_t byte_digits = 18;  // nine bytes
constexpr size_t text_width = 34;

const char blank65[] = "                                                                 ";
static_assert(sizeof blank65 == 66);

char data[80];  // the row's bytes as hexadecimal text

}  // namespace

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
    tputs(1, y, blank65, a);
    if (p >= end) {
      if (i == 0) next_inst = end;
      continue;
    }
    put_hex(2, y, a, code_address(p), 8);
    tputs(10, y, ":", a);
    char* const pstart = p;
    p = make_inst(p);
    char* const pend = p;
    if (i == 0) next_inst = p;
    data[0] = 0;
    for (const char* q = pstart; q < pend && std::strlen(data) < byte_digits; ++q)
      cat_byte(data, static_cast<unsigned char>(*q));
    ins_name[text_width] = 0;
    tputs(11, y, data, a);
    tputs(31, y, ins_name, a);
  }
}
