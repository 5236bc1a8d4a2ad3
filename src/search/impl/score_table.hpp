#pragma once

// Private to search/: the per-query score accumulator of one shard. Open
// addressing over document slots with room fixed up front (at most half
// full), so scoring allocates three arrays instead of a node per document.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

namespace velmora::search::impl {

class ScoreTable {
 public:
  static constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();

  // Room for `capacity` slots; inserting more is not allowed.
  explicit ScoreTable(size_t capacity)
      : _mask(std::bit_ceil(std::max<size_t>(2 * capacity, 16)) - 1),
        _keys(_mask + 1, kEmpty),
        _scores(_mask + 1, 0.0F) {
    _order.reserve(capacity);
  }

  // The score of `slot` (slot != kEmpty): its cell, created at 0 when absent
  // and `mayInsert` is set; null when absent otherwise.
  float* find(uint32_t slot, bool mayInsert) {
    size_t position = (static_cast<uint64_t>(slot) * 0x9E3779B97F4A7C15ULL >> 32) & _mask;
    while (_keys[position] != kEmpty) {
      if (_keys[position] == slot) {
        return &_scores[position];
      }
      position = (position + 1) & _mask;
    }
    if (!mayInsert) {
      return nullptr;
    }
    _keys[position] = slot;
    _order.push_back(static_cast<uint32_t>(position));
    return &_scores[position];
  }

  size_t size() const { return _order.size(); }

  // body(slot, score) in the order the slots were first met.
  template <class Body>
  void forEach(Body&& body) const {
    for (uint32_t position : _order) {
      body(_keys[position], _scores[position]);
    }
  }

 private:
  size_t _mask;
  std::vector<uint32_t> _keys;
  std::vector<float> _scores;
  std::vector<uint32_t> _order;
};

}  // namespace velmora::search::impl
