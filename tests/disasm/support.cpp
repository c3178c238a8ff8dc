/*
 * Turns code window positions into target addresses, and bytes into text for failure messages.
 */
#include "support.h"

#include <cstdio>

uint32_t test_eip = 0x00401000;
const char* test_window = nullptr;

uint32_t code_address(const char* p) {
  auto distance = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(test_window);
  // The sum wraps modulo 2^32: FFFFFFFEh plus 5 gives 3.
  return test_eip + static_cast<uint32_t>(distance);
}

std::string hex_bytes(const std::vector<unsigned char>& b) {
  std::string s;
  char t[4];
  for (unsigned char c : b) {
    std::snprintf(t, sizeof t, "%02X ", c);
    s += t;
  }
  return s;
}
