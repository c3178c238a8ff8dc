// The registers a stub describes (qXfer:features:read, target.xml and
// the documents it includes): their names, sizes and numbers, where each
// is in a `g` reply, and the ones beyond the debugger's eight as the host
// shows them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kormalix/backend.h"

namespace kmx::remote {

struct RegisterDescription {
  std::string name;
  uint32_t bits = 0;
  uint32_t number = 0;  // the P and p packets' number
  bool operator==(const RegisterDescription&) const = default;
};

// The <reg> elements of a description, in the order of their numbers (a
// register without regnum= takes the one after the last), those inside
// comments left out. `include` reads a document that an <xi:include
// href="..."/> names (empty when it cannot), taken in its place; includes
// go at most four deep.
std::vector<RegisterDescription> parse_target_description(std::string_view xml,
                                                           const std::function<std::string(const std::string&)>& include);

// The group of the host's register list that a register of the
// description belongs to ("segment", "base", "control", "x87", "sse"),
// or empty for one the host does not list (the debugger's eight, EIP and
// EFLAGS, orig_eax, the AVX halves).
std::string register_group(const std::string& name);

// The listed registers (see register_group) read from a `g` reply, where
// each register of the description follows the one before it in the order
// of their numbers. Registers that the reply does not hold whole, or that
// it gives as "xx" (unavailable), are left out.
std::vector<MachineRegister> registers_from_g(const std::vector<RegisterDescription>& description, std::string_view g);

// QEMU's stub gives st0-st7 in the order of the x87's physical registers
// (R0-R7), where gdb's names mean the stack (ST(0) the top): the values
// put in the stack's order, TOP from fstat's bits 11-13.
void x87_physical_to_stack(std::vector<MachineRegister>& registers);

// The number of a register in the description (for P), or the i386 order
// of a `g` reply's first ten when there is no description.
std::optional<uint32_t> register_number(const std::vector<RegisterDescription>& description, const std::string& name);

// CR0, CR2, CR3 and CR4 from the text of QEMU's "info registers"
// ("CR0=00000011 CR2=00000000 CR3=00000000 CR4=00000000"); those not in
// it are left out.
std::vector<MachineRegister> control_registers_from_monitor(std::string_view info_registers);

}  // namespace kmx::remote
