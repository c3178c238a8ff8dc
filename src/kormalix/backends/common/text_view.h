// A view of text cells (the program's terminal, its map) put into the
// machine's text memory.
#pragma once

#include <span>

#include "kormalix/backends/common/terminal.h"

namespace kmx {
class MachineMemory;
}

namespace kmx::common {

// Puts the cells, kTextCols to a row, into the rows of the machine's text
// mode; rows the cells do not reach are left as they are.
void show_cells(std::span<const Cell> cells, MachineMemory& m);

}  // namespace kmx::common
