// A PNG file (a screenshot of the host's) read back into pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace vxltest {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

struct Picture {
  unsigned width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB, row after row from the top
  bool empty() const { return pixels.empty(); }
  uint32_t at(unsigned x, unsigned y) const { return pixels.at(size_t{y} * width + x); }
  Rgb rgb(unsigned x, unsigned y) const {
    const uint32_t p = at(x, y);
    return {static_cast<int>(p >> 16 & 0xFF), static_cast<int>(p >> 8 & 0xFF), static_cast<int>(p & 0xFF)};
  }
};

// The file's pixels; an empty picture when it is missing or no PNG.
Picture read_png(const std::filesystem::path& path);

}  // namespace vxltest
