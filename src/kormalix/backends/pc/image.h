// Loading a target image: an ELF32 i386 executable without an interpreter,
// placed at its own addresses, or a flat binary placed at 00100000h and
// entered at its first byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kmx::pc {

struct Segment {
  uint32_t address = 0;      // where the bytes go
  uint32_t memory_size = 0;  // bytes the segment occupies (zero-filled tail)
  bool writable = true;
  std::vector<uint8_t> bytes;  // the file's bytes, at most memory_size
};

struct Image {
  uint32_t entry = 0;
  uint32_t low = 0;   // lowest address the image occupies
  uint32_t high = 0;  // one past the highest
  std::vector<Segment> segments;
};

// Builds the image from the file's contents; `name` is used in messages.
// Throws LoadError when the file is not a target this host can run or does
// not fit in the target's memory.
Image parse_image(const std::string& name, const std::vector<uint8_t>& file);

// Reads a whole file; throws LoadError naming it when it cannot be read or
// is larger than `limit` bytes.
std::vector<uint8_t> read_whole_file(const std::string& path, uint64_t limit, const char* what);

}  // namespace kmx::pc
