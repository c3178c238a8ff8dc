// What the emulated PC's benches share: the store loop's image and the
// speed of a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kormalix/backends/pc/pc_backend.h"

namespace pcbench {

using Clock = std::chrono::steady_clock;
inline constexpr uint32_t kBase = 0x100000;
// The store loop at kLoop: inc dword [kBase+2000h]; jmp back. (Not at the
// image's first byte: a breakpoint there faults the run, see the README.)
// The NOPs before it run once, at the start.
inline constexpr uint32_t kLoop = kBase + 0x10;

inline double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The store loop's image, written into `dir`: its path.
inline std::string write_store_loop(const std::filesystem::path& dir) {
  std::vector<uint8_t> code(kLoop - kBase, 0x90);
  for (const uint8_t c : {0xFF, 0x05, 0x00, 0x20, 0x10, 0x00, 0xEB, 0xF8}) code.push_back(c);
  code.resize(0x3000, 0);
  const auto p = dir / "store.bin";
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(code.data()), static_cast<std::streamsize>(code.size()));
  return p.string();
}

// Instructions a second of one run of `b`, until `user` breaks it.
inline double run_rate(kmx::PcBackend& b, kmx::RunControl& user) {
  const auto t = Clock::now();
  b.run(user);
  return static_cast<double>(b.instructions()) / ms_since(t) * 1e3;
}

}  // namespace pcbench
