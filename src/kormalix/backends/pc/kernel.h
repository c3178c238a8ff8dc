// Kernel debugging on the emulated PC: the debug port (E9h), the magic
// breakpoint found in the blocks the engine translates, the error code of
// a page fault, and the processor's system tables and page tables read
// through the kernel tools. Internal to the pc backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kormalix/backend.h"
#include "kormalix/kernel/descriptors.h"
#include "kormalix/kernel/memory_reader.h"
#include "kormalix/kernel/paging.h"

namespace kmx::pc {

// The port that Bochs' and QEMU's -debugcon take a kernel's bytes on.
inline constexpr uint32_t kPortDebug = 0xE9;

// What the target wrote to the debug port: the last kKept bytes of it.
class DebugPort {
 public:
  static constexpr size_t kKept = 64 * 1024;
  void put(uint8_t byte);
  // The bytes kept, oldest first.
  std::string text() const;

 private:
  // The text grows to twice kKept before its older half goes, so that a
  // byte costs no more than an append however much the target writes.
  std::string bytes_;
};

// The addresses of the magic breakpoints (kernel::magic_break_length)
// among the instructions of `code`, the bytes of a block that begins at
// `address`, decoded one after the other from its first byte: never the
// bytes 87 DB inside another instruction.
std::vector<uint32_t> magic_breaks_in(std::span<const uint8_t> code, uint32_t address);

// A page fault's error code as the processor pushes it: P when the page
// was present (a protection fault), W for a write, U from ring 3, I for an
// instruction fetch (which is no write).
uint32_t page_fault_error(bool present, bool write, bool user, bool fetch);

// Where the processor goes for an exception through the guest's IDT, as
// it checks the gate and its code segment (Intel SDM vol. 3, 6.12): the
// handler, or the exception that the delivery itself raises (its error
// code names the gate or the selector, with EXT set), or why this machine
// does not deliver through the gate (a task gate, a 16-bit gate, a handler
// in another ring: the target stops instead).
struct Delivery {
  bool ok = false;
  uint16_t cs = 0;
  uint32_t eip = 0;
  bool interrupt_gate = false;  // IF is cleared on entry
  uint8_t fault = 0;            // when not ok and `refused` is empty
  uint32_t error = 0;
  std::string refused;
};
// An INT n (`software`) needs a gate whose DPL lets its ring in, and its
// faults name the gate without EXT.
Delivery gate_for(const kernel::SystemTables& t, uint8_t vector, uint8_t cpl, bool software = false);

// What the processor does when delivering exception `first` raised
// `second`: #DF (8) for two contributory exceptions (00h, 0Ah-0Dh) or a
// page fault followed by one of them or another page fault, else `second`
// in turn; nothing when `first` was #DF itself (a triple fault, the
// processor shuts down).
std::optional<uint8_t> raised_next(uint8_t first, uint8_t second);

// The last lines of `text` (a line ends at '\n'; a last line without one
// counts), at most `n`, each cut to `width` columns with the bytes that are
// not printable ASCII shown as '.'.
std::vector<std::string> last_lines(const std::string& text, size_t n, size_t width);


}  // namespace kmx::pc
