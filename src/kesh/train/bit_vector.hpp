#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace velmora::kesh {

// One flag per row or column of a parameter array, 32 flags per word (flag i
// is bit i % 32 of word i / 32). Layers set flags from many samples at once
// and optimizers clear them from many rows at once, so `set` and `clear`
// change their word atomically: the flags end up the union of all sets.
class BitVector {
 public:
  BitVector() = default;
  explicit BitVector(uint64_t size) : _size(size), _words((size + 31) / 32, 0) {}

  uint64_t size() const { return _size; }

  bool test(uint64_t i) const {
    // atomic_ref needs a mutable object; the load never writes.
    auto& word = const_cast<uint32_t&>(_words[i / 32]);
    return (std::atomic_ref<uint32_t>(word).load(std::memory_order_relaxed) & mask(i)) != 0;
  }

  // Safe against concurrent set / clear / test of any flag.
  void set(uint64_t i) {
    std::atomic_ref<uint32_t> word(_words[i / 32]);
    // Reading first keeps an already set flag from bouncing the cache line.
    if ((word.load(std::memory_order_relaxed) & mask(i)) == 0) {
      word.fetch_or(mask(i), std::memory_order_relaxed);
    }
  }

  // Safe against concurrent set / clear / test of any flag.
  void clear(uint64_t i) {
    std::atomic_ref<uint32_t>(_words[i / 32]).fetch_and(~mask(i), std::memory_order_relaxed);
  }

  // Clears every flag; must not overlap other calls.
  void clearAll() { std::fill(_words.begin(), _words.end(), 0U); }

  bool any() const {
    for (uint32_t word : _words) {
      if (word != 0) {
        return true;
      }
    }
    return false;
  }

  const std::vector<uint32_t>& words() const { return _words; }

 private:
  static uint32_t mask(uint64_t i) { return 1U << (i % 32); }

  uint64_t _size = 0;
  std::vector<uint32_t> _words;
};

}  // namespace velmora::kesh
