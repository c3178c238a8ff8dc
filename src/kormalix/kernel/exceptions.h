// The processor's exceptions in words: each vector's mnemonic, its error
// code decoded, and a chain of exceptions (each raised while the one
// before was delivered) as one line:
// "#PF at 0010006Ch, CR2 00000000 -> #DF -> triple fault".
// And the chain read from QEMU's interrupt log (-d int,cpu_reset).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kmx::kernel {

// "#DE" ... "#XM" (NMI for 2), empty for the vectors without one.
std::string vector_mnemonic(uint8_t vector);
// The mnemonic, or "vector 20h" for a vector without one.
std::string vector_words(uint8_t vector);

// Whether the processor pushes an error code for the vector.
bool has_error_code(uint8_t vector);

// The error code in words. A page fault's: "not present, write, user"
// (P: protection rather than not present; W: write or read; U: user or
// supervisor; R: a reserved bit; I: an instruction fetch). A selector's
// (#TS #NP #SS #GP): "GDT selector 0010h", "LDT selector 000Ch", "IDT
// vector 03h", with ", external" for EXT; empty for an error code 0 of
// those, which names no selector.
std::string error_code_words(uint8_t vector, uint32_t code);

struct ExceptionEvent {
  uint8_t vector = 0;
  std::optional<uint32_t> error_code;  // as pushed; nullopt when unknown or none
  uint32_t eip = 0;                    // where it was raised: the faulting instruction (QEMU logs INT n at the INT too)
  std::optional<uint32_t> cr2;         // page faults: the address
  bool software = false;               // INT n, INT3, INTO: raised by an instruction on purpose
  uint8_t cpl = 0;                     // the ring it came from
  bool operator==(const ExceptionEvent&) const = default;
};

// One event: "#PF at 0010006Ch, CR2 00000000, error 0002h (not present,
// write, supervisor)". `with_eip` false leaves "at ..." out.
std::string event_words(const ExceptionEvent& e, bool with_eip = true);

// The chain in one line, oldest first; an event at the EIP of the one
// before (raised while that one was delivered) leaves its EIP out, as do
// #DF and #AC their error code, always 0. `triple_fault` ends it with
// "-> triple fault".
std::string fault_chain(std::span<const ExceptionEvent> events, bool triple_fault);

// The last chain of QEMU's log of -d int,cpu_reset: the interrupts and
// exceptions from the last one that was not raised while delivering
// another, and whether the log then tells a triple fault.
struct LoggedChain {
  std::vector<ExceptionEvent> events;
  bool triple_fault = false;
  bool operator==(const LoggedChain&) const = default;
};
LoggedChain chain_from_qemu_log(std::string_view log);

}  // namespace kmx::kernel
