// The numbers of the emulated PC's hardware and services: I/O ports,
// interrupt vectors, the functions of the services the host provides, the
// flags and opcodes the processor code looks at.
#pragma once

#include <cstdint>

#include "machine/block.h"
#include "machine/machine.h"

namespace kmx::pc {

// I/O ports.
inline constexpr uint32_t kPortPicCommand = 0x20;    // read: in-service register
inline constexpr uint32_t kPortPicData = 0x21;       // the mask register
inline constexpr uint32_t kPortPitChannel0 = 0x40;
inline constexpr uint32_t kPortPitCommand = 0x43;
inline constexpr uint32_t kPortKeyboardData = 0x60;  // the last scan code
inline constexpr uint32_t kPortKeyboardStatus = 0x64;
inline constexpr uint32_t kPortDacReadIndex = 0x3C7;  // read: the DAC's state
// 3C8h and 3C9h are the machine's own: kmx::kPortDacWriteIndex, kPortDacData.
inline constexpr uint32_t kPortInputStatus = 0x3DA;  // retrace bits

inline constexpr uint8_t kPicEndOfInterrupt = 0x20;  // bit of a command
inline constexpr uint8_t kPicSpecific = 0x40;        // bit of a command: the line is in bits 0-2
inline constexpr uint8_t kKeyboardStatusIdle = 0x1C;
inline constexpr uint8_t kDacStateReading = 3;
inline constexpr uint8_t kRetraceBits = 0x09;  // display enable and vertical retrace

// Interrupt vectors besides the exceptions (machine/block.h): the two
// interrupt lines, the services.
inline constexpr uint8_t kVectorTimer = 0x08;           // line 0
inline constexpr uint8_t kVectorKeyboard = 0x09;        // line 1
inline constexpr uint32_t kVectorVideo = 0x10;
inline constexpr uint32_t kVectorKeyboardBios = 0x16;
inline constexpr uint32_t kVectorDos = 0x21;

inline constexpr unsigned kLineCount = 2;  // lines 0 (timer) and 1 (keyboard): kLineTimer, kLineKeyboard

// INT 21h, by AH.
inline constexpr uint8_t kDosSetVector = 0x25;
inline constexpr uint8_t kDosGetVector = 0x35;
inline constexpr uint8_t kDosAllocate = 0x48;
inline constexpr uint8_t kDosExit = 0x4C;
inline constexpr uint32_t kDosInvalidFunction = 1;  // error code in AX

// INT 10h, by AX, and the VESA mode in BX.
inline constexpr uint16_t kVideoSetMode13h = 0x0013;
inline constexpr uint16_t kVideoSetTextMode = 0x0003;
inline constexpr uint16_t kVesaSetMode = kInt10VesaSetMode;
inline constexpr uint32_t kVesaModeMask = 0x1FF;
inline constexpr uint32_t kVesaMode110h = 0x110;
inline constexpr uint32_t kVesaKeepMemory = 0x8000;  // the "do not clear" bit
inline constexpr uint32_t kVesaDone = 0x004F;
inline constexpr uint32_t kVesaFailed = 0x014F;

// INT 16h, by AH.
inline constexpr uint8_t kKeyRead = 0x00;
inline constexpr uint8_t kKeyReadExtended = 0x10;
inline constexpr uint8_t kKeyPeek = 0x01;
inline constexpr uint8_t kKeyPeekExtended = 0x11;
inline constexpr uint8_t kKeyShiftState = 0x02;

// The video modes as the system pane reports them (SystemInfo::mode): the
// state block's own values.
inline constexpr uint16_t kShownMode13h = kTargetMode13h;
inline constexpr uint16_t kShownHiColour = kTargetHiColour;
inline constexpr uint16_t kShownTextMode = kTargetNoVideo;

// EFLAGS.
inline constexpr uint32_t kFlagCarry = 1u << 0;
inline constexpr uint32_t kFlagZero = 1u << 6;
inline constexpr uint32_t kFlagTrap = 1u << 8;
inline constexpr uint32_t kFlagInterrupt = 1u << 9;
inline constexpr uint32_t kInitialFlags = 0x202;  // IF and the reserved bit 1

// Page table entries.
inline constexpr uint32_t kPtePresent = 1;
inline constexpr uint32_t kPteWritable = 2;

// CR0: paging and write protection in the host's own code too.
inline constexpr uint32_t kCr0PagingWriteProtect = 0x8001'0000u;

// Opcodes.
inline constexpr uint8_t kOpOperandSize = 0x66;
inline constexpr uint8_t kOpPushf = 0x9C;
inline constexpr uint8_t kOpPopf = 0x9D;
inline constexpr uint8_t kOpInt = 0xCD;
inline constexpr uint8_t kOpIret = 0xCF;
inline constexpr uint8_t kOpHlt = 0xF4;
inline constexpr uint32_t kIntLength = 2;  // INT imm8

}  // namespace kmx::pc
