// The BIOS scan codes of the extended keys: the high byte of a key whose
// character byte is zero, as INT 16h gives it. The host's displays make these
// keys from what the user types and the debugger's command loop reads them.
#pragma once

#include <cstdint>

namespace kmx::scan {

inline constexpr uint8_t F1 = 0x3B, F2 = 0x3C, F3 = 0x3D, F4 = 0x3E, F5 = 0x3F, F6 = 0x40, F7 = 0x41, F8 = 0x42, F9 = 0x43, F10 = 0x44;
inline constexpr uint8_t Home = 0x47, Up = 0x48, PgUp = 0x49, Left = 0x4B, Right = 0x4D, End = 0x4F, Down = 0x50, PgDn = 0x51;
inline constexpr uint8_t Insert = 0x52, Delete = 0x53;
inline constexpr uint8_t CtrlF4 = 0x61, AltF10 = 0x71;
// Shift+F7, F8, F9: the host's keys for going backwards (the debugger has
// no command for them).
inline constexpr uint8_t ShiftF7 = 0x5A, ShiftF8 = 0x5B, ShiftF9 = 0x5C;

}  // namespace kmx::scan
