// Fuzzes the decoder over code windows: the input (up to 1024 bytes) is one
// window in a heap block of exactly its size, so that any read past its end
// is caught. It is decoded as the code pane decodes it, 34 rows from the
// start, and then on to the window end; every step must advance, stay inside
// the window, stay within 15 bytes and leave a text that fits its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "386.h"

namespace {
const char* window = nullptr;
}

uint32_t code_address(const char* p) {
  return 0x00401000u + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(window));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (size > 1024) size = 1024;
  std::unique_ptr<char[]> bytes(new char[size]);
  std::memcpy(bytes.get(), data, size);
  window = bytes.get();
  const char* end = window + size;
  set_code_window(window, end);

  const char* p = window;
  for (int row = 0; p < end; row++) {
    const char* q = make_inst(p);
    if (q <= p || q > end || q - p > 15) std::abort();
    if (std::strlen(ins_name) > 79) std::abort();
    if (row < 34) ins_name[34] = 0;  // the pane cuts its rows here
    volatile_inst(p);
    p = q;
  }
  return 0;
}
