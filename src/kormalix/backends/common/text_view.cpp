#include "kormalix/backends/common/text_view.h"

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

}  // namespace kmx::common
