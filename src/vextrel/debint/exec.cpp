// Requests that move the target or show its screen, and the naming of the
// reason why the target stopped.
#include "auxcrt/auxcrt.h"
#include "debint/debint.h"
#include "pc/pc.h"

namespace {

struct message {
  int code;
  const char* text;
};

// The codes need no order, since system_message scans the whole table. The two kStop entries are
// looked up like the exception numbers, so their values have to differ from those and fit in 16
// bits.
const message messages[] = {
    {0, ".KMX: [00] divide fault"},
    {1, ".KMX: [01] debugger fault/trap"},
    {2, ".KMX: [02] NMI interrupt"},
    {3, ".KMX: [03] breakpoint trap"},
    {4, ".KMX: [04] overflow trap"},
    {5, ".KMX: [05] array bound violation"},
    {6, ".KMX: [06] invalid opcode fault"},
    {7, ".KMX: [07] coprocessor not available fault"},
    {8, ".KMX: [08] double fault abort"},
    {9, ".KMX: [09] coprocessor segment overrun abort"},
    {10, ".KMX: [0A] invalid TSS fault"},
    {11, ".KMX: [0B] segment not present fault"},
    {12, ".KMX: [0C] stack fault"},
    {13, ".KMX: [0D] general protection fault"},
    {14, ".KMX: [0E] page fault"},
    {15, ".KMX: [0F] QOR's fault"},
    {16, ".KMX: [10] coprocessor error fault"},
    {17, ".KMX: [11] alignment check fault"},
    {kmx::kStopBreak, ".KMX: [KB] keyboard break fault"},
    {kmx::kStopEnded, ".KMX: program terminated normally"},
};

const char unknown_message[] = ".KMX: [??] quantum electron misconvergence fault";

// Must stay at least as long as the longest message, now the 48 characters of unknown_message, or
// the tail of a message would remain on the status line.
const char blank55[] = "                                                       ";
static_assert(sizeof blank55 == 56);

// Compares all 32 bits of the result but passes on only the low 16. int66 has copied the host's
// block back by then, so the result belongs to the request just made.
void stop_check() {
  if (processor.result != kmx::kStopOrdinary) system_message(static_cast<int>(processor.result & 0xFFFF));
}

}  // namespace

void vxl_trace() {
  int66(kmx::Int66::Trace, 0, 0, &processor);
  stop_check();
}

void vxl_goto(uint32_t address) {
  // The address travels in two halves: 00401234h goes out as bx = 0040h and cx = 1234h.
  int66(kmx::Int66::GoTo, static_cast<uint16_t>(address >> 16), static_cast<uint16_t>(address & 0xFFFF), &processor);
  stop_check();
}

void vxl_run() {
  int66(kmx::Int66::Run, 0, 0, &processor);
  // Unlike trace and goto, a run reports every stop, kStopOrdinary included, and so always waits
  // for a key.
  system_message(static_cast<int>(processor.result & 0xFFFF));
}

void vxl_show(int num) { int66(kmx::Int66::Show, 0, static_cast<uint16_t>(num), &processor); }

void system_message(int code) {
  const auto c = static_cast<uint16_t>(code);
  const char* text = unknown_message;
  for (const message& m : messages)
    if (m.code == c) text = m.text;
  tprintf(1, 49, 12, "%s", text);
  get_key();
  tputs(1, 49, blank55, 12);
}
