/*
 * Copies terminal cells into the machine's text memory, and adds a closing line to a view held as
 * a vector of cells.
 */
#include "kormalix/backends/common/text_view.h"

#include <algorithm>

#include "kormalix/machine_memory.h"

namespace kmx::common {

void show_cells(std::span<const Cell> cells, MachineMemory& m) {
  const unsigned rows = text_rows(m.video());
  for (unsigned y = 0; y < rows && (y + 1) * kTextCols <= cells.size(); ++y)
    for (unsigned x = 0; x < kTextCols; ++x) {
      const Cell& c = cells[y * kTextCols + x];
      m.set_text(x, y, c.ch, c.attr);
    }
}

// `cells` must hold at least `rows` full rows; text past kTextCols is cut off.
void add_end_line(std::vector<Cell>& cells, unsigned rows, const std::string& text) {
  const auto blank = [&](unsigned y) {
    return std::all_of(cells.begin() + y * kTextCols, cells.begin() + (y + 1) * kTextCols, [](const Cell& c) { return c.ch == ' '; });
  };
  unsigned at = rows;
  while (at > 0 && blank(at - 1)) --at;
  // The bottom row is in use: the top row goes, and with 25 rows the text lands in row 24.
  if (at == rows) {
    cells.erase(cells.begin(), cells.begin() + kTextCols);
    cells.resize(rows * kTextCols);
    at = rows - 1;
  }
  for (unsigned x = 0; x < kTextCols; ++x)
    cells[at * kTextCols + x] = Cell{x < text.size() ? static_cast<uint8_t>(text[x]) : uint8_t{' '}, 0x07};
}

}  // namespace kmx::common
