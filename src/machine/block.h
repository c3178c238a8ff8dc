// The target state block as the host sees it: the same 3144 bytes that the
// debugger holds, field for field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/protocol.h"

namespace kmx {

inline constexpr size_t kWindowBytes = 1024;

struct StateBlock {
  uint32_t eax, ebx, ecx, edx, esi, edi, esp, ebp;
  uint32_t eip;
  uint32_t eflags;
  uint32_t result;
  uint32_t sys_type;
  uint32_t heap_base;
  uint32_t heap_top;
  uint32_t heap_cur;
  uint32_t file_base;
  uint16_t irqs;
  uint16_t mode;
  uint32_t data;
  uint8_t code_buffer[kWindowBytes];
  uint8_t stack_buffer[kWindowBytes];
  uint8_t data_buffer[kWindowBytes];
};

static_assert(sizeof(StateBlock) == kBlockSize);
static_assert(offsetof(StateBlock, result) == 40);
static_assert(offsetof(StateBlock, irqs) == 64);
static_assert(offsetof(StateBlock, data) == 68);
static_assert(offsetof(StateBlock, code_buffer) == 72);
static_assert(offsetof(StateBlock, stack_buffer) == 1096);
static_assert(offsetof(StateBlock, data_buffer) == 2120);

// Stop reasons.
inline constexpr uint32_t kStopOrdinary = 32;
inline constexpr uint32_t kStopBreak = 33;
inline constexpr uint32_t kStopEnded = 34;

// INT 66h requests by AH.
enum class Int66 : uint8_t { Register = 0, Refresh = 1, Trace = 2, GoTo = 3, Run = 4, Show = 5 };

}  // namespace kmx
