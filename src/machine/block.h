// The target state block and the requests that carry it (INT 66h): the
// same 3144 bytes that the debugger holds, field for field (the debugger's
// own declaration is checked against this one in debint/debint.h).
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
  uint32_t result;    // why the target stopped: a processor exception or a kStop value
  uint32_t sys_type;  // the memory manager the host runs under, in the low 16 bits
  uint32_t heap_base;
  uint32_t heap_top;
  uint32_t heap_cur;
  uint32_t file_base;                  // 0: no data file loaded
  uint16_t irqs;                       // interrupt lines marked by the host, bit n for line n
  uint16_t mode;                       // the target's display: a kTargetMode value
  uint32_t data;                       // target address of the data window
  uint8_t code_buffer[kWindowBytes];   // from eip
  uint8_t stack_buffer[kWindowBytes];  // from esp
  uint8_t data_buffer[kWindowBytes];   // from data
};

static_assert(sizeof(StateBlock) == kBlockSize);
static_assert(offsetof(StateBlock, eip) == 32);
static_assert(offsetof(StateBlock, result) == 40);
static_assert(offsetof(StateBlock, sys_type) == 44);
static_assert(offsetof(StateBlock, file_base) == 60);
static_assert(offsetof(StateBlock, irqs) == 64);
static_assert(offsetof(StateBlock, mode) == 66);
static_assert(offsetof(StateBlock, data) == 68);
static_assert(offsetof(StateBlock, code_buffer) == 72);
static_assert(offsetof(StateBlock, stack_buffer) == 1096);
static_assert(offsetof(StateBlock, data_buffer) == 2120);

// The processor's exception vectors, which are also the stop reasons of
// the exceptions in `result`.
inline constexpr uint32_t kVectorDivide = 0x00;
inline constexpr uint32_t kVectorDebug = 0x01;
inline constexpr uint32_t kVectorBreakpoint = 0x03;
inline constexpr uint32_t kVectorOverflow = 0x04;
inline constexpr uint32_t kVectorBound = 0x05;
inline constexpr uint32_t kVectorInvalidOpcode = 0x06;
inline constexpr uint32_t kVectorSegmentNotPresent = 0x0B;
inline constexpr uint32_t kVectorStackFault = 0x0C;
inline constexpr uint32_t kVectorGeneralProtection = 0x0D;
inline constexpr uint32_t kVectorPageFault = 0x0E;
inline constexpr uint32_t kVectorFpuError = 0x10;
inline constexpr uint32_t kVectorAlignment = 0x11;
inline constexpr uint32_t kVectorExceptionsEnd = 0x12;  // one past the last exception

// The interrupt lines in `irqs`.
inline constexpr uint16_t kLineTimer = 1u << 0;     // line 0
inline constexpr uint16_t kLineKeyboard = 1u << 1;  // line 1

// Stop reasons in `result` besides the processor exceptions 0 to 17.
inline constexpr uint32_t kStopOrdinary = 32;  // the request ended as asked
inline constexpr uint32_t kStopBreak = 33;     // the user broke into the target
inline constexpr uint32_t kStopEnded = 34;     // the program terminated

// The target's display in `mode`.
inline constexpr uint16_t kTargetMode13h = 0;   // 320 x 200, 256 colours
inline constexpr uint16_t kTargetHiColour = 1;  // VESA mode 110h, 16 bits a pixel
inline constexpr uint16_t kTargetNoVideo = 2;   // no video mode to show

// INT 66h requests by AH.
enum class Int66 : uint8_t { Register = 0, Refresh = 1, Trace = 2, GoTo = 3, Run = 4, Show = 5 };

}  // namespace kmx
