// The services the host gives the target in place of DOS and the BIOS:
// INT 21h (end, heap, interrupt vectors), INT 10h (video modes) and INT 16h
// (keys).
#include "kormalix/backends/pc/machine.h"

namespace kmx {
using namespace pc;

namespace {

constexpr uint8_t kInterruptGate = 0x8E;  // present, ring 0, 32-bit interrupt gate

uint8_t ah(uint32_t eax) { return static_cast<uint8_t>(eax >> 8); }
uint32_t with_ax(uint32_t eax, uint32_t ax) { return (eax & 0xFFFF0000u) | ax; }

}  // namespace

void PcBackend::Machine::serve(uint32_t vector) {
  if (vector == kVectorDos) dos();
  if (vector == kVectorVideo) video();
  if (vector == kVectorKeyboardBios) keyboard_bios();
}

void PcBackend::Machine::dos() {
  const uint32_t eax = cpu_.get(UC_X86_REG_EAX);
  switch (ah(eax)) {
    case kDosExit: cpu_.end(static_cast<uint8_t>(eax)); return;
    case kDosAllocate: {
      // Allocation in 16-byte units; the pages it reaches become present.
      const uint64_t size = (uint64_t{cpu_.get(UC_X86_REG_EBX)} + 15) & ~uint64_t{15};
      if (uint64_t{heap_cur_} + size > heap_top_) {
        cpu_.set(UC_X86_REG_EAX, 0);
        cpu_.set(UC_X86_REG_EBX, heap_top_ - heap_cur_);
        cpu_.set_flag(kFlagCarry, true);
        return;
      }
      cpu_.set(UC_X86_REG_EAX, heap_cur_);
      cpu_.map_range(heap_cur_, size, kPtePresent | kPteWritable);
      heap_cur_ = static_cast<uint32_t>(heap_cur_ + size);
      // No TLB flush is needed: absent pages are never cached.
      cpu_.set_flag(kFlagCarry, false);
      return;
    }
    case kDosSetVector: {
      const uint8_t v = static_cast<uint8_t>(eax);
      const uint32_t edx = cpu_.get(UC_X86_REG_EDX);
      pic_.handler[v] = edx;
      const uint64_t gate =
          edx == 0 ? 0
                   : (uint64_t{edx & 0xFFFF} | uint64_t{kCodeSelector} << 16 | uint64_t{kInterruptGate} << 40 | uint64_t{edx >> 16} << 48);
      cpu_.write_physical(kIdtBase + v * 8u, &gate, 8);
      update_deliverable();
      cpu_.set_flag(kFlagCarry, false);
      return;
    }
    case kDosGetVector:
      cpu_.set(UC_X86_REG_EBX, pic_.handler[eax & 0xFF]);
      cpu_.set_flag(kFlagCarry, false);
      return;
    default:
      cpu_.set(UC_X86_REG_EAX, with_ax(eax, kDosInvalidFunction));
      cpu_.set_flag(kFlagCarry, true);
      return;
  }
}

void PcBackend::Machine::video() {
  const uint32_t eax = cpu_.get(UC_X86_REG_EAX);
  const uint16_t ax = static_cast<uint16_t>(eax);
  if (ax == kVideoSetMode13h) {
    vga_.set_mode13h(cpu_);
    cpu_.set(UC_X86_REG_EDI, kVgaWindow);
  } else if (ax == kVideoSetTextMode) {
    vga_.set_text_mode();
  } else if (ax == kVesaSetMode) {
    const uint32_t bx = cpu_.get(UC_X86_REG_EBX) & 0xFFFF;
    if ((bx & kVesaModeMask) == kVesaMode110h) {
      vga_.set_hi_colour(cpu_, (bx & kVesaKeepMemory) != 0);
      cpu_.set(UC_X86_REG_EDI, kLfbBase);
      cpu_.set(UC_X86_REG_EAX, with_ax(eax, kVesaDone));
    } else {
      cpu_.set(UC_X86_REG_EAX, with_ax(eax, kVesaFailed));  // mode not supported
    }
  }
  // Other functions are ignored, as a BIOS ignores what it does not have.
}

void PcBackend::Machine::keyboard_bios() {
  const uint32_t eax = cpu_.get(UC_X86_REG_EAX);
  switch (ah(eax)) {
    case kKeyRead:
    case kKeyReadExtended:
      if (const auto key = keyboard_.peek()) {
        cpu_.set(UC_X86_REG_EAX, with_ax(eax, *key));
        keyboard_.pop();
        return;
      }
      // Wait outside the engine; the INT is executed again once a key is there.
      cpu_.rewind(kIntLength);
      return cpu_.stop(Cpu::Cause::WaitKey);
    case kKeyPeek:
    case kKeyPeekExtended: {
      const auto key = keyboard_.peek();
      if (key) cpu_.set(UC_X86_REG_EAX, with_ax(eax, *key));
      cpu_.set_flag(kFlagZero, !key);
      return;
    }
    case kKeyShiftState:
      cpu_.set(UC_X86_REG_EAX, eax & 0xFFFFFF00u);  // no shift key held
      return;
    default: return;
  }
}

}  // namespace kmx
