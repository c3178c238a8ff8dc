/*
 * Keeps target memory in a map from start address to bytes, so that repeated reads need no round
 * trip. `gaps` tells what a window lacks, `fetch` reads it by way of `plan` and `keep`, and
 * `cached` copies it out; `forget` must follow whatever changes the target's memory, or old bytes
 * are served. Range ends are computed in 64 bits because the end of the address space does not fit
 * in 32, and a kept range never runs past that end.
 */
#include "kormalix/backends/remote/memory_cache.h"

#include <algorithm>

#include "kormalix/backends/common/constants.h"
#include "kormalix/backends/remote/packet.h"
#include "kormalix/backends/remote/stub_client.h"

namespace kmx::remote {

namespace {

constexpr uint64_t kTop = 0x100000000ull;  // the end of the address space

// A push writes at most 128 bytes below the old ESP (ENTER with nesting
// level 31: the old EBP, 30 frame pointers and the new one, 32 dwords; its
// allocation moves ESP on without writing); this much below it goes.
constexpr uint32_t kPushReach = 256;

}  // namespace

std::vector<Range> MemoryCache::plan(const std::vector<Range>& ranges) {
  // A request asks for at least 16 bytes however small a size was set, so the loop below always
  // moves on.
  const size_t most = std::max<size_t>(16, piece_);
  // This drops every kept window, so bytes cached before a fetch may be gone after it.
  if (kept_.size() > kKeptRangesMost) kept_.clear();
  std::vector<Range> pieces;
  for (const Range& r : ranges) {
    for (uint64_t done = 0; done < r.size;) {
      const uint32_t at = r.address + static_cast<uint32_t>(done);
      // A piece stops at the top of the address space and the next starts at 0: 20h bytes at
      // FFFFFFF0h become 10h there and 10h at 0.
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({r.size - done, most, kTop - at}));
      pieces.push_back({at, n});
      done += n;
    }
  }
  return pieces;
}

// Replies are matched to pieces by index, so there must be one for each piece.
std::vector<Range> MemoryCache::keep(const std::vector<Range>& pieces, std::span<const std::string> replies) {
  std::vector<Range> by_page;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Range& p = pieces[i];
    const std::string& r = replies[i];
    std::vector<uint8_t>& bytes = kept_[p.address];
    // Filled first, so that a reply that is short or stops being hex leaves the remaining bytes
    // marked unreadable.
    bytes.assign(p.size, common::kUnreadable);
    if (r.starts_with("E")) {
      // 20h bytes at 1FF0h cross a page and are split into 10h at 1FF0h and 10h at 2000h. A
      // refused piece inside one page stays kept as unreadable, so it is not asked for again.
      if (p.address % kPage + uint64_t{p.size} > kPage) {
        // `bytes` refers into this entry and must not be used after the erase.
        kept_.erase(p.address);
        for (uint64_t done = 0; done < p.size;) {
          const uint32_t at = p.address + static_cast<uint32_t>(done);
          const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(p.size - done, kPage - at % kPage));
          by_page.push_back({at, n});
          done += n;
        }
      }
      continue;
    }
    const std::vector<uint8_t> b = from_hex(r);
    std::copy_n(b.begin(), std::min<size_t>(b.size(), p.size), bytes.begin());
  }
  return by_page;
}

void MemoryCache::fetch(const std::vector<Range>& ranges) {
  const std::vector<Range> pieces = plan(ranges);
  if (pieces.empty()) return;
  std::vector<std::string> asks;
  for (const Range& p : pieces) asks.push_back(read_request(p.address, p.size));
  const std::vector<std::string> replies = read_(asks);
  const std::vector<Range> again = keep(pieces, replies);
  // Goes one level deep at most: these pieces each lie in one page, so a second refusal keeps them
  // as unreadable.
  if (!again.empty()) fetch(again);
}

// Cuts a hole in the kept ranges: with 1000h to 1010h kept, forgetting 4 bytes at 1004h leaves
// 1000h to 1004h and 1008h to 1010h.
void MemoryCache::forget(uint32_t address, uint32_t size) {
  const uint64_t end = uint64_t{address} + size;
  if (end > kTop) {
    forget(address, static_cast<uint32_t>(kTop - address));
    forget(0, static_cast<uint32_t>(end - kTop));
    return;
  }
  for (auto it = kept_.begin(); it != kept_.end();) {
    const uint64_t s = it->first, e = s + it->second.size();
    if (e <= address || s >= end) {
      ++it;
      continue;
    }
    std::vector<uint8_t> bytes = std::move(it->second);
    it = kept_.erase(it);
    // The head goes back under its old key, which lies before `it`, so the loop does not meet it
    // again.
    if (s < address) kept_[static_cast<uint32_t>(s)].assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(address - s));
    if (e > end) {
      std::vector<uint8_t> rest(bytes.begin() + static_cast<ptrdiff_t>(end - s), bytes.end());
      // Another range may already start at `end`; the longer one wins. try_emplace leaves `rest`
      // unmoved when the key is taken, so it can still be used below.
      auto [at, fresh] = kept_.try_emplace(static_cast<uint32_t>(end), std::move(rest));
      if (!fresh && at->second.size() < rest.size()) at->second = std::move(rest);
    }
  }
}

void MemoryCache::forget(const MemoryWrites& writes, uint32_t old_esp) {
  for (const MemoryWrites::Range& r : writes.ranges) forget(r.address, r.size);
  // The subtraction may wrap for a small ESP; the range then crosses the top and is forgotten in
  // two parts.
  if (writes.stack) forget(old_esp - kPushReach, kPushReach);
}

// With 1010h to 1020h kept, a window of 30h at 1000h and `ahead` 10h gives 10h at 1000h and 20h at
// 1020h. The window is cut off at the top of the address space, not wrapped.
void MemoryCache::gaps(uint32_t address, uint32_t size, uint32_t ahead, std::vector<Range>& out) const {
  const uint64_t need_end = std::min<uint64_t>(uint64_t{address} + size, kTop);
  const uint64_t want_end = std::min<uint64_t>(need_end + ahead, kTop);
  uint64_t at = address;
  // Only gaps that begin inside the window are asked for; `ahead` only
  // lengthens them, up to what is kept next.
  while (at < need_end) {
    // The kept range that holds `at`, or the first one after it.
    auto it = kept_.upper_bound(static_cast<uint32_t>(at));
    if (it != kept_.begin()) {
      auto prev = std::prev(it);
      const uint64_t e = uint64_t{prev->first} + prev->second.size();
      if (e > at) {
        at = e;
        continue;
      }
    }
    const uint64_t gap_end = it == kept_.end() ? want_end : std::min<uint64_t>(it->first, want_end);
    out.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(gap_end - at)});
    at = gap_end;
  }
}

// On false, `out` may already be partly filled.
bool MemoryCache::cached(uint32_t address, std::span<uint8_t> out) const {
  size_t k = 0;
  while (k < out.size()) {
    const uint32_t at = address + static_cast<uint32_t>(k);
    // The range that could hold `at` is the last one starting at or below it, one step before
    // upper_bound's result.
    auto it = kept_.upper_bound(at);
    if (it == kept_.begin()) return false;
    --it;
    const uint64_t end = uint64_t{it->first} + it->second.size();
    if (at >= end) return false;
    const size_t n = std::min<uint64_t>(out.size() - k, end - at);
    std::copy_n(it->second.begin() + (at - it->first), n, out.begin() + static_cast<ptrdiff_t>(k));
    k += n;
  }
  return true;
}

}  // namespace kmx::remote
