// Which images the qemu machine takes, and where each one's 32-bit code starts.
#include <elf.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "kormalix/backend.h"
#include "kormalix/backends/qemu/qemu_backend.h"

namespace {

using kmx::qemu::ImageFacts;

// Copies in the host's byte order and checks no bounds, so at + 4 must not pass the end of b.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

std::vector<uint8_t> multiboot(size_t at, uint32_t flags, bool good_sum = true) {
  std::vector<uint8_t> b(4096, 0);
  put32(b, at, 0x1BADB002u);
  put32(b, at + 4, flags);
  // Magic, flags and checksum must add up to 0 modulo 2^32: for flags 0x10003 the sum is
  // 0x1BAEB005, so the checksum is 0xE4514FFB. A bad sum is one too high.
  put32(b, at + 8, static_cast<uint32_t>(-(0x1BADB002u + flags)) + (good_sum ? 0 : 1));
  // Written whatever the flags are; only bit 16, set in 0x10003, makes the address fields count.
  put32(b, at + 28, 0x00101234);  // entry_addr, with the address fields
  return b;
}

std::vector<uint8_t> elf_multiboot(uint16_t machine) {
  // Offset 64 keeps the Multiboot header clear of the 52-byte ELF header copied over the start
  // below.
  std::vector<uint8_t> b = multiboot(64, 0);
  Elf32_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = machine == EM_386 ? ELFCLASS32 : ELFCLASS64;
  eh.e_machine = machine;
  // Differs from the 0x00101234 that multiboot() leaves in entry_addr, so the expected entry shows
  // which field was used.
  eh.e_entry = 0x0010000C;
  std::memcpy(b.data(), &eh, sizeof eh);
  return b;
}

std::vector<uint8_t> linux_boot(uint32_t code32) {
  std::vector<uint8_t> b(4096, 0);
  std::memcpy(b.data() + 0x202, "HdrS", 4);
  put32(b, 0x214, code32);
  return b;
}

TEST(QemuImage, EntryOfEachKindOfImage) {
  const struct {
    const char* name;
    std::vector<uint8_t> image;
    ImageFacts::Kind kind;
    uint32_t entry;
  } cases[] = {
      {"Multiboot with its address fields", multiboot(8, 0x10003), ImageFacts::Kind::Multiboot, 0x00101234},
      {"Multiboot ELF: the ELF entry", elf_multiboot(EM_386), ImageFacts::Kind::Multiboot, 0x0010000C},
      {"the Linux boot protocol: code32_start", linux_boot(0x00100000), ImageFacts::Kind::LinuxBoot, 0x00100000},
      {"code32_start 0 is the default", linux_boot(0), ImageFacts::Kind::LinuxBoot, 0x00100000},
  };
  for (const auto& c : cases) {
    // Nothing catches a LoadError here: a refused image fails the test and skips the cases after
    // it.
    const ImageFacts f = kmx::qemu::inspect_image(c.image, "img");
    EXPECT_EQ(f.kind, c.kind) << c.name;
    EXPECT_EQ(f.entry, c.entry) << c.name;
  }
}

TEST(QemuImage, WhatIsNoImageIsRefusedWithTheReason) {
  const struct {
    const char* name;
    std::vector<uint8_t> image;
    const char* reason;
  } cases[] = {
      {"nothing", {}, "neither a Multiboot kernel"},
      {"text", std::vector<uint8_t>(100, 'x'), "neither a Multiboot kernel"},
      {"a Multiboot magic with a bad checksum", multiboot(8, 0x10003, false), "neither a Multiboot kernel"},
      {"Multiboot without addresses in a file that is not ELF", multiboot(8, 0), "not ELF"},
      {"Multiboot in a 64-bit ELF file", elf_multiboot(EM_X86_64), "32-bit i386 ELF"},
      {"a header past the first 8 KiB", [] {
         std::vector<uint8_t> b = multiboot(8, 0x10003);
         // Moves the magic from offset 8 to 8200, just beyond the first 8192 bytes; the header
         // itself stays valid.
         b.insert(b.begin(), 8192, 0);
         return b;
       }(), "neither a Multiboot kernel"},
  };
  for (const auto& c : cases) {
    try {
      kmx::qemu::inspect_image(c.image, "img");
      // Reached only when nothing was thrown; an exception other than LoadError leaves the loop
      // and fails the test.
      ADD_FAILURE() << c.name << ": taken";
    } catch (const kmx::LoadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
