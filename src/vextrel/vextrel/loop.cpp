// The command loop.
#include "auxcrt/auxcrt.h"
#include "debint/debint.h"
#include "vextrel/vextrel.h"

int8_t data_type;

void main_loop() {
  data_type = 0;
  for (;;) {
    update_screen();
    const int key = get_key();
    if (key == 'q') return;
  }
}
