// The panes, redrawn from the target state block on every pass: registers,
// flags, the host's memory manager and heap, the interrupt lines and the
// stack column here; the code and data panes in their own files.
#include "vextrel/panes.h"

#include "auxcrt/auxcrt.h"
#include "debint/debint.h"
#include "vextrel/hex.h"
#include "vextrel/vextrel.h"

namespace {

constexpr char value_attr = 0x70;
constexpr char lit_attr = 0x1F;
constexpr int value_column = 71;

// The memory manager the host runs under, by the low 16 bits of sys_type.
const char* const mem_manager[] = {
    "raw",
    "XMS",
    "VCPI",
};
constexpr unsigned mem_managers = sizeof mem_manager / sizeof mem_manager[0];

struct flag_cell {
  int x, y;
  uint32_t bit;
};

// The flags in the order they are drawn; the other bits have no cell.
const flag_cell flags[] = {
    {71, 10, 0x800},  // OF
    {71, 11, 0x080},  // SF
    {71, 12, 0x010},  // AF
    {71, 13, 0x001},  // CF
    {77, 10, 0x400},  // DF
    {77, 11, 0x040},  // ZF
    {77, 12, 0x004},  // PF
};

uint32_t le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// Writes a text at the value column of row y, padded with blanks to the
// eight cells of a number, so that a shorter text never leaves letters or
// digits of a longer one behind ("raw" after "VCPI", "no data" after a
// file base).
void put_text8(int y, const char* s) {
  char text[9];
  int n = 0;
  for (; n < 8 && s[n] != 0; ++n) text[n] = s[n];
  for (; n < 8; ++n) text[n] = ' ';
  text[8] = 0;
  tputs(value_column, y, text, value_attr);
}

// The name of the memory manager. A kind the table does not know is shown
// as "?" and its number in hexadecimal (the low 16 bits, the part of
// sys_type that selects a name); the table is never indexed with it.
void system_name() {
  const unsigned kind = processor.sys_type & 0xFFFF;
  if (kind < mem_managers) {
    put_text8(15, mem_manager[kind]);
    return;
  }
  char text[6] = {'?'};
  int digits = 1;
  while (digits < 4 && (kind >> (4 * digits)) != 0) ++digits;
  for (int i = 0; i < digits; ++i) text[1 + i] = hex_digit[(kind >> (4 * (digits - 1 - i))) & 15];
  text[1 + digits] = 0;
  put_text8(15, text);
}

}  // namespace

void update_screen() {
  // Registers, rows 1 to 8.
  const uint32_t regs[] = {processor.eax, processor.ebx, processor.ecx, processor.edx,
                           processor.esi, processor.edi, processor.esp, processor.ebp};
  for (int k = 0; k < 8; ++k) put_hex(value_column, 1 + k, value_attr, regs[k], 8);

  for (const flag_cell& f : flags) tputs(f.x, f.y, (processor.eflags & f.bit) != 0 ? "1" : "0", value_attr);

  system_name();
  put_hex(value_column, 17, value_attr, processor.heap_base, 8);
  put_hex(value_column, 18, value_attr, processor.heap_top, 8);
  put_hex(value_column, 19, value_attr, processor.heap_cur, 8);
  if (processor.file_base == 0)
    put_text8(20, "no data");
  else
    put_hex(value_column, 20, value_attr, processor.file_base, 8);

  // The interrupt lines the host marked since the last refresh, then the
  // marks are taken.
  for (int k = 0; k < 8; ++k) {
    const char digit[2] = {static_cast<char>('0' + k), 0};
    tputs(value_column + k, 34, digit, (processor.irqs >> k & 1) != 0 ? lit_attr : value_attr);
  }
  processor.irqs = 0;

  // The first twelve doublewords from esp.
  for (int k = 0; k < 12; ++k) put_hex(value_column, 36 + k, value_attr, le32(processor.stack_buffer + 4 * k), 8);

  code_pane();
  data_pane();
}
