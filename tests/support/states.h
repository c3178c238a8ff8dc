// States of the test backend that tests of more than one folder draw: the
// host tests take their first screen from the same state as the golden
// screen they compare it with.
#pragma once

namespace vxltest {

// A nop and a return at eip: the least that fills every pane.
inline constexpr char kMinimalState[] =
    "reg eax=11111111 eip=00401000 esp=0012FF00 eflags=00000246\nmem 00401000 90 C3\n";

}  // namespace vxltest
