// A real PC: qemu-system-i386 started by the host, debugged through its
// gdb stub with the remote backend and driven through its QMP monitor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kormalix/backend.h"

namespace kmx::qemu {

// What the host knows of an image before QEMU loads it.
struct ImageFacts {
  enum class Kind { Multiboot, LinuxBoot, Boot } kind;  // Boot: a raw disk or floppy image
  uint32_t entry = 0;  // the first instruction in 32-bit protected mode
};
// Multiboot 1 (its header in the first 8 KiB: the header's entry address,
// else the ELF entry) or a Linux boot-protocol image ("HdrS": code32_start).
// Throws LoadError naming the file and the reason.
ImageFacts inspect_image(std::span<const uint8_t> head, const std::string& name);

std::unique_ptr<Backend> make_qemu_backend(const BackendOptions& options);

}  // namespace kmx::qemu
