// The facts of a core file in the user's words, and its registers beyond
// the debugger's eight.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kormalix/backend.h"
#include "kormalix/backends/core/core_file.h"

namespace kmx::core {

// Whether the instruction `code` (at regs.eip) faulted writing `address`
// (true) or reading it (false); nothing when its writes cannot be told.
// A push, call or enter writes below ESP: a fault within 64 bytes under
// ESP is that write.
std::optional<bool> fault_is_write(std::span<const uint8_t> code, const Registers& regs, uint32_t address);

// The signal that made the core: "SIGSEGV at 00000000 (read)" for a fault
// with its address (and its access where `write` tells it), "SIGABRT
// raised by the program itself" for a signal the process `pid` sent
// itself, "SIGTERM sent by process 12", else the signal's name.
std::string signal_words(const Signal& s, int32_t pid, std::optional<bool> write);

// The debugger's eight registers of an i386 gregset.
Registers registers_of(const Gregset& g);

// The segment registers, FS/GS base (from the thread's TLS descriptors),
// the x87 registers and control words (FSAVE's note, FXSAVE's opcode) and
// the SSE registers, as gdb names them.
std::vector<MachineRegister> machine_registers_of(const Thread& t);

}  // namespace kmx::core
