// The data pane: twelve rows of sixteen bytes from the data window, each
// after its target address, as bytes, words, doublewords or bytes with
// their characters (data_type 0 to 3).
#include "auxcrt/auxcrt.h"
#include "debint/debint.h"
#include "vextrel/hex.h"
#include "vextrel/panes.h"
#include "vextrel/vextrel.h"

namespace {

constexpr char attr = 0x70;

unsigned byte_at(const char* p, int k) { return static_cast<unsigned char>(p[k]); }

// A byte as a text cell: codes 14h to 7Fh as the font draws them, every
// other code as ".".
char text_cell(unsigned b) { return b >= 0x14 && b <= 0x7F ? static_cast<char>(b) : '.'; }

}  // namespace

void data_pane() {
  if (data_type < 0 || data_type > 3) return;  // no format: no cells at all
  const char* p = processor.data_buffer;
  for (int r = 0; r < 12; ++r, p += 16) {
    const int y = 36 + r;
    put_hex(2, y, attr, data_address(p), 8);
    tputs(10, y, ":", attr);
    switch (data_type) {
      case 0:
        for (int k = 0; k < 16; ++k) put_hex(12 + 3 * k, y, attr, byte_at(p, k), 2);
        break;
      case 1:
        for (int k = 0; k < 8; ++k) put_hex(12 + 5 * k, y, attr, byte_at(p, 2 * k) | byte_at(p, 2 * k + 1) << 8, 4);
        break;
      case 2:
        for (int k = 0; k < 4; ++k) {
          const uint32_t d =
              byte_at(p, 4 * k) | byte_at(p, 4 * k + 1) << 8 | byte_at(p, 4 * k + 2) << 16 | uint32_t{byte_at(p, 4 * k + 3)} << 24;
          put_hex(12 + 9 * k, y, attr, d, 8);
        }
        break;
      case 3:
        for (int k = 0; k < 16; ++k) {
          put_hex(12 + 2 * k, y, attr, byte_at(p, k), 2);
          tputc(45 + k, y, text_cell(byte_at(p, k)), attr);
        }
        break;
      default: break;
    }
  }
}
