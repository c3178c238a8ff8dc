// Test support: a code window in its own heap block of exactly its size (so
// that AddressSanitizer sees any read past its end) and the target address
// of a window position.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "386.h"

// Target address of the window's first byte, used by code_address.
extern uint32_t test_eip;
extern const char* test_window;

struct Window {
  std::unique_ptr<char[]> bytes;
  size_t size;

  explicit Window(const std::vector<unsigned char>& b, uint32_t eip = 0x00401000)
      : bytes(new char[b.empty() ? 1 : b.size()]), size(b.size()) {
    if (!b.empty()) std::memcpy(bytes.get(), b.data(), b.size());
    test_eip = eip;
    test_window = bytes.get();
    set_code_window(begin(), end());
  }
  const char* begin() const { return bytes.get(); }
  const char* end() const { return bytes.get() + size; }
};

// Decodes the first instruction of b; returns its length, text in ins_name.
inline size_t decode_length(const Window& w) { return static_cast<size_t>(make_inst(w.begin()) - w.begin()); }

std::string hex_bytes(const std::vector<unsigned char>& b);
