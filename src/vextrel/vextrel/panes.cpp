// The panes, redrawn from the target state block on every pass.
#include "debint/debint.h"
#include "vextrel/vextrel.h"

char* next_inst;

void update_screen() {}
