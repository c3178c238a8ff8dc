// Target memory read through a stub, kept until the target moves: the
// plan of requests that reads ranges in one round trip, the windows kept
// by start address, and what a step's writes drop of them. It reads
// through a function given to it (the client's batch of requests), so
// that it needs no stub of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "kormalix/instruction_facts.h"

namespace kmx::remote {

struct Range {
  uint32_t address;
  uint32_t size;
  bool operator==(const Range&) const = default;
};

// The unit of what a stub can read or not: a refused request that spans
// pages is asked for again page by page, so that an unreadable page spoils
// only its own bytes.
inline constexpr uint32_t kPage = 4096;
// More kept ranges than this (a long trace through many places): the
// next read starts afresh.
inline constexpr size_t kKeptRangesMost = 64;

class MemoryCache {
 public:
  // Sends requests together and returns their replies in order.
  using Read = std::function<std::vector<std::string>(const std::vector<std::string>& requests)>;
  explicit MemoryCache(Read read) : read_(std::move(read)) {}

  // The most bytes that one request asks for (from the stub's packet size).
  void set_piece_bytes(size_t n) { piece_ = n; }

  // The pieces that read the ranges, one request each (read_request).
  std::vector<Range> plan(const std::vector<Range>& ranges);
  // Keeps the pieces' replies (hex, or an error: FFh); returns the pages of
  // the refused pieces that span pages, to be asked for one by one.
  std::vector<Range> keep(const std::vector<Range>& pieces, std::span<const std::string> replies);
  // plan, read, keep, and the refused pages again: the whole of a read.
  void fetch(const std::vector<Range>& ranges);

  // The kept bytes of [address, address + out.size()), piece by piece from
  // the kept ranges that hold them; false when any byte is not kept.
  bool cached(uint32_t address, std::span<uint8_t> out) const;
  // The parts of the window [address, address + size) that are not kept,
  // appended to `out`, each lengthened into the `ahead` bytes after the
  // window up to the next kept byte (a gap that begins past the window
  // is not asked for).
  void gaps(uint32_t address, uint32_t size, uint32_t ahead, std::vector<Range>& out) const;
  // Drops the kept bytes of a range (they changed).
  void forget(uint32_t address, uint32_t size);
  // Drops what a step of an instruction wrote: the bytes it names, and
  // for a push the bytes below the old ESP that any push may write.
  void forget(const MemoryWrites& writes, uint32_t old_esp);
  void clear() { kept_.clear(); }
  bool empty() const { return kept_.empty(); }

 private:
  Read read_;
  size_t piece_ = 16;
  std::map<uint32_t, std::vector<uint8_t>> kept_;  // by start address (FFh where unreadable)
};

}  // namespace kmx::remote
