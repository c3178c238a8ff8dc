// The panel's Registers section: the debugger's eight, EIP, EFLAGS with
// every flag named, and what the machine gives beyond them (segments,
// FS/GS base, control registers, the x87 stack with its tags, SSE with
// MXCSR). A value that changed since the last stop is highlighted
// (kHostMark).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "kormalix/backend.h"
#include "kormalix/host_layer.h"

namespace kmx::panel {

// EFLAGS as pwndbg shows it, every flag named: set flags upper case, clear
// ones lower case, then IOPL: "[ cf PF af ZF sf tf IF df of nt rf vm ac
// vif vip id ] IOPL=0".
std::string eflags_text(uint32_t eflags);

// The value of a machine register as hexadecimal digits, the most
// significant first (its bytes are little-endian).
std::string register_hex(std::span<const uint8_t> value);

// An x87 register's 80-bit value as a number ("1", "-2.5", "inf", "nan").
std::string x87_value(std::span<const uint8_t> value);

// The tag of st(i) ("valid", "zero", "special", "empty") from the full tag
// word (two bits a physical register) and the status word's TOP.
std::string x87_tag(uint16_t ftag, uint16_t fstat, int i);

// Every value of a stop by its name: the debugger's registers as 4 bytes
// each, the machine's as it gives them.
using RegisterValues = std::map<std::string, std::vector<uint8_t>>;
RegisterValues register_values(const Registers& r, std::span<const MachineRegister> machine);

// The section's lines at `width` columns; the values that differ from
// `last` (empty at the first stop: none) highlighted.
std::vector<HostLine> register_lines(const Registers& r, std::span<const MachineRegister> machine, const RegisterValues& last,
                                     size_t width);

// The x87 and SSE lines (a section of their own: they take more rows than
// the others together), highlighted as register_lines does.
std::vector<HostLine> vector_lines(std::span<const MachineRegister> machine, const RegisterValues& last, size_t width);

}  // namespace kmx::panel
