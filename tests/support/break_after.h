// A user of a backend's run who breaks it after `ms` of it and does nothing
// before, for the tests that drive a backend through its interface.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "kormalix/backend.h"

namespace vxltest {

class BreakAfter final : public kmx::RunControl {
 public:
  explicit BreakAfter(int ms) : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
  bool poll(int timeout_ms, int) override {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end_) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end_ - now, std::chrono::milliseconds(timeout_ms)));
    return false;
  }
  std::vector<kmx::Key> take_keys() override { return {}; }

 private:
  std::chrono::steady_clock::time_point end_;
};

}  // namespace vxltest
