// A view of text cells (the program's terminal, its map) put into the
// machine's text memory.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "kormalix/backends/common/terminal.h"

namespace kmx {
class MachineMemory;
}

namespace kmx::common {

// Puts the cells, kTextCols to a row, into the rows of the machine's text
// mode; rows the cells do not reach are left as they are.
void show_cells(std::span<const Cell> cells, MachineMemory& m);

// Writes `text` on the line after the last one that is not blank, in a
// view of `rows` rows (the view scrolls by one when that is past its
// bottom): the output view's note of how the target ended.
void add_end_line(std::vector<Cell>& cells, unsigned rows, const std::string& text);

}  // namespace kmx::common
