// What kernel developers get wrong in their system tables, each finding
// one line: a vector that fired into a gate that is not there, a TSS too
// short for a ring change, CR3 not aligned, a stack segment that is no
// writable data, a gate whose DPL or code segment does not fit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kormalix/kernel/descriptors.h"
#include "kormalix/kernel/exceptions.h"
#include "kormalix/kernel/paging.h"

namespace kmx::kernel {

enum class Rule : uint8_t {
  VectorBeyondIdt,  // a vector fired whose gate is beyond the IDT's limit
  GateNotPresent,   // a vector fired whose gate is not present
  NotAGate,         // an IDT entry that is no interrupt, trap or task gate
  GateDpl,          // INT n / INT3 / INTO from a ring above the gate's DPL
  GateSelector,     // a gate whose selector is not a present code segment (a TSS for a task gate)
  HandlerDpl,       // an interrupt or trap gate into code of a lower privilege (DPL above 0)
  TssLimit,         // a TSS limit under 67h (2Bh for a 16-bit TSS)
  Cr3Alignment,     // CR3 not page-aligned (not 32-byte aligned with PAE)
  StackSegment,     // SS (or the TSS's SS0) not a present writable data segment of the right DPL
};

struct Finding {
  Rule rule;
  std::string message;
  bool operator==(const Finding&) const = default;
};

// The state the rules look at beyond the tables.
struct LintState {
  PagingRegisters control;
  uint16_t cs = 0;  // CS's RPL is the CPL
  uint16_t ss = 0;
  std::vector<ExceptionEvent> fired;  // the vectors that fired, with their ring
};

// The findings, in the order of the rules above. The gates' findings of
// consecutive vectors that say the same are one line ("IDT gates 00h-1Fh:
// ...").
std::vector<Finding> lint(const SystemTables& tables, const LintState& state);

// A chain of exceptions explained, a line each: the chain in words
// (fault_chain), then each vector's IDT gate once (or that it lies beyond
// the IDT's limit) with the descriptor of the gate's selector under it (or
// what is wrong with that selector), in 80 columns, then the linter's
// findings with the chain's vectors as the ones that fired.
std::vector<std::string> explain_faults(std::span<const ExceptionEvent> events, bool triple_fault, const SystemTables& tables,
                                        LintState state);

}  // namespace kmx::kernel
