// The rules of the qemu machine's kernel debugging that need no QEMU: where
// an image's code holds the magic breakpoint, the state of a processor
// that nothing can wake, and how an exception's delivery is undone so that
// the stop is at the instruction that raised it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kormalix/kernel/exceptions.h"
#include "kormalix/kernel/qemu_monitor.h"

namespace kmx::qemu {

// Whether `code` begins with LIDT (0F 01 /3 with a memory operand, after
// any of the prefixes 66h, 67h and the segment overrides).
bool is_lidt(std::span<const uint8_t> code);

// The instructions the qemu machine watches for in a kernel's code: the
// magic breakpoint (kernel::magic_break_length: 66 87 DB at the 66h, 87
// DB without it) and LIDT (a new IDT: the caught vectors' handlers are
// read again), each at its link address in the executable segments of an
// i386 ELF file. Candidates only: an address inside another instruction
// is never reached as an instruction, and the bytes are looked at again
// at the stop. Empty for a file that is not such an ELF file.
struct CodeCandidates {
  std::vector<uint32_t> magic, lidt;  // in order
  bool operator==(const CodeCandidates&) const = default;
};
CodeCandidates code_candidates(std::span<const uint8_t> file);

// Why a processor that QEMU's monitor shows this way can never go on by
// itself (in a HLT with interrupts off), in words, or empty.
std::string stuck_words(const kernel::MonitorRegisters& r);

// The registers before the processor delivered `e`, from those at the
// first instruction of its handler: EIP at the instruction that raised it
// (a fault's pushed EIP; an INT n's own address), EFLAGS as pushed, ESP
// above the frame (error code, EIP, CS, EFLAGS). nullopt when the frame
// came from another ring (its SS:ESP on another stack, which the
// debugger's registers cannot put back) or names another instruction.
struct Undone {
  uint32_t eip = 0, eflags = 0, esp = 0;
  bool operator==(const Undone&) const = default;
};
std::optional<Undone> undo_delivery(const kernel::ExceptionEvent& e, uint16_t handler_cs, uint32_t esp,
                                    std::span<const uint8_t> frame);

// The byte of QEMU's monitor's port read (`i /b 0x3d5`: "portb[0x03d5] =
// 0x0f"), nullopt for any other answer.
std::optional<uint8_t> port_byte(std::string_view reply);

// The text screen's cells as the card shows them: from `start` (the CRT
// controller's start address, registers 0Ch-0Dh, in bytes: two a cell)
// in the 32 KiB text window at B8000h, going on at its beginning past its
// end, as the card's address counter wraps.
inline constexpr uint32_t kTextWindowBytes = 0x8000;
void text_from_window(std::span<const uint8_t> window, uint32_t start, std::span<uint8_t> out);


}  // namespace kmx::qemu
