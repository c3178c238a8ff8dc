// The answers of the commands that show the target: x/NFU and info
// registers, as gdb lays them out, with the debugger's hex.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kormalix/backend.h"

namespace kmx::commands {

struct Examine {
  uint32_t address = 0;
  int count = 1;
  char format = 'x';  // x d u o t c a i s
  char size = 'w';    // b h w g
};

// What the lines read from the target: bytes (false when they cannot be
// read) and a place's name ("main+0x4", empty when none).
struct TargetView {
  std::function<bool(uint32_t, std::span<uint8_t>)> read;
  std::function<std::string(uint32_t)> describe;
};

// The lines of x/NFU, and the address after the last unit (where the
// next x without an address goes on, as in gdb).
struct Examined {
  std::vector<std::string> lines;
  uint32_t next = 0;
};
Examined examine(const Examine& e, const TargetView& view);

// One 32-bit value in a format of x/NFU's (x d u o t c a), as print gives it.
std::string value_text(char format, uint32_t v, const TargetView& view);

// The flags of EFLAGS that are set, as gdb writes them: "[ PF ZF IF ]".
std::string eflags_text(uint32_t eflags);

// info registers: the debugger's ten, then every register the machine
// gives beyond them (segment, bases, control, x87, SSE), one a line;
// `only`: the names asked for (none: all).
std::vector<std::string> register_lines(const Registers& r, const std::vector<MachineRegister>& more, const std::vector<std::string>& only);

// A part of the machine's system tables (Backend::system_tables: the
// registers' line, the GDT (and LDT), IDT and TSS each under its heading,
// the page walk from "linear ..." to its "-> physical" or "stopped:" line,
// then the linter's findings): for `which` "gdt", "idt" or "tss" the
// registers' line (and its problems), that table and the findings; for "tab" the registers'
// line, the walk and the findings; for "tables" all of them.
std::vector<std::string> table_part(const std::vector<std::string>& tables, std::string_view which);

// One instruction in Intel syntax at `address`, and its length (0 when
// the bytes are no instruction).
std::string disassemble(std::span<const uint8_t> code, uint32_t address, size_t& length);

}  // namespace kmx::commands
