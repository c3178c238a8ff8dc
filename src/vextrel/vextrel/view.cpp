// The target screen view and its snapshot.
#include "vextrel/vextrel.h"

void target_view(int) {}
void snapshot() {}
int snap_exists(int, char*) { return 0; }
