// PNG screenshots through libpng.
#include <png.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kormalix/displays/headless/capture_file.h"
#include "kormalix/displays/headless/headless.h"
#include "kormalix/screen/screen.h"

namespace kmx {

namespace {

// libpng calls this with each piece of output; the io pointer is the string that write_png
// registers.
void append(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

void no_flush(png_structp) {}

}  // namespace

// The picture is encoded in memory and then written as one capture.
bool write_png(const std::string& path, const Picture& pic) {
  if (pic.width == 0 || pic.height == 0) {
    errno = EINVAL;
    return false;
  }
  std::string bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_write_struct(&png, &info);
    errno = ENOMEM;
    return false;
  }
  std::vector<png_byte> row(size_t{pic.width} * 3);
  // libpng reports an error by jumping back here, as no error handler was given. bytes and row are
  // built before this point, so the jump skips neither destructor.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    errno = EIO;
    return false;
  }
  png_set_write_fn(png, &bytes, append, no_flush);
  png_set_IHDR(png, info, pic.width, pic.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (unsigned y = 0; y < pic.height; ++y) {
    for (unsigned x = 0; x < pic.width; ++x) {
      // Red is in bits 16 to 23, green in 8 to 15, blue in 0 to 7: 0xAA5500 becomes the bytes AA
      // 55 00.
      const uint32_t p = pic.pixels[size_t{y} * pic.width + x];
      row[x * 3] = static_cast<png_byte>(p >> 16);
      row[x * 3 + 1] = static_cast<png_byte>(p >> 8);
      row[x * 3 + 2] = static_cast<png_byte>(p);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  // The target is first touched here, so a failed encoding leaves an existing file as it was. On
  // failure here errno is the one write_capture set.
  return write_capture(path, bytes);
}

}  // namespace kmx
