/*
 * Decodes a PNG file with libpng's simplified API into one packed RGB value a pixel, top row
 * first.
 */
#include "picture.h"

#include <png.h>

namespace vxltest {

Picture read_png(const std::filesystem::path& path) {
  Picture out;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return out;
  img.format = PNG_FORMAT_RGB;
  std::vector<png_byte> buf(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr)) return out;
  // Set only after the whole decode succeeds, so a failed read returns a default Picture.
  out.width = img.width;
  out.height = img.height;
  out.pixels.reserve(buf.size() / 3);
  // Bytes 12 34 56 become 0x123456.
  for (size_t i = 0; i + 2 < buf.size(); i += 3) out.pixels.push_back(uint32_t{buf[i]} << 16 | uint32_t{buf[i + 1]} << 8 | buf[i + 2]);
  return out;
}

}  // namespace vxltest
