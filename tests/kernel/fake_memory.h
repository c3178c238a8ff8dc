// A sparse memory for the kernel tools' tests: only the bytes put there
// can be read; a read that touches any other byte fails, as memory that a
// stub cannot read does.
#pragma once

#include <cstdint>
#include <map>
#include <span>

#include "kormalix/kernel/memory_reader.h"

namespace kerneltest {

class FakeMemory {
 public:
  void put(uint64_t address, uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes_[address + static_cast<uint64_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
  }
  void put32(uint64_t address, uint32_t v) { put(address, v, 4); }
  void put64(uint64_t address, uint64_t v) { put(address, v, 8); }
  // `count` zero bytes from `address`: readable, all clear.
  void clear(uint64_t address, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) bytes_[address + i] = 0;
  }
  void forget(uint64_t address) { bytes_.erase(address); }
  kmx::kernel::MemoryReader reader() const {
    return [this](uint64_t address, std::span<uint8_t> out) {
      for (size_t i = 0; i < out.size(); ++i) {
        const auto it = bytes_.find(address + i);
        if (it == bytes_.end()) return false;
        out[i] = it->second;
      }
      return true;
    };
  }

 private:
  std::map<uint64_t, uint8_t> bytes_;
};

}  // namespace kerneltest
