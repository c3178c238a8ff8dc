// The about box.
#include "vextrel/vextrel.h"

void about() {}
