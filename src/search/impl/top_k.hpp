#pragma once

// Private to search/: the bounded top-k selection shared by the retrievers.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "search/retriever.hpp"

namespace velmora::search::impl {

// Keeps the k highest-scoring pairs pushed so far in a heap of at most k + 1
// pairs whose front is the lowest score. A pair that only equals the lowest
// score held does not displace it, so among equal scores at the cut the
// earlier pair stays.
class TopK {
 public:
  // `expected` (how many pairs will be pushed, when known) bounds the
  // reservation, so a huge k costs nothing.
  explicit TopK(uint32_t k, uint64_t expected = 0) : _k(k) {
    _heap.reserve(static_cast<size_t>(std::min<uint64_t>(k, expected)) + 1);
  }

  // Whether push would keep a pair of this score.
  bool admits(float score) const {
    return _heap.size() < _k || (_k > 0 && score > _heap.front().second);
  }
  // Whether k pairs are held, and (then) the lowest score held: push keeps
  // only higher ones from now on.
  bool full() const { return _heap.size() >= _k; }
  float lowest() const { return _heap.front().second; }

  void push(uint64_t id, float score) {
    if (admits(score)) {
      _heap.emplace_back(id, score);
      std::push_heap(_heap.begin(), _heap.end(), higherScore);
      if (_heap.size() > _k) {
        std::pop_heap(_heap.begin(), _heap.end(), higherScore);
        _heap.pop_back();
      }
    }
  }

  // The kept pairs, highest score first.
  Results finish() && {
    std::sort_heap(_heap.begin(), _heap.end(), higherScore);
    return std::move(_heap);
  }

 private:
  static bool higherScore(const DocScore& a, const DocScore& b) { return a.second > b.second; }

  uint32_t _k;
  Results _heap;
};

// The k best of the lists, taken one after another, each in its own order;
// equal ids are not merged.
inline Results mergeTopK(const std::vector<const Results*>& lists, uint32_t k) {
  uint64_t total = 0;
  for (const Results* list : lists) {
    total += list->size();
  }
  TopK best(k, total);
  for (const Results* list : lists) {
    for (const auto& [id, score] : *list) {
      best.push(id, score);
    }
  }
  return std::move(best).finish();
}

inline Results mergeTopK(const std::vector<Results>& lists, uint32_t k) {
  std::vector<const Results*> pointers;
  pointers.reserve(lists.size());
  for (const auto& list : lists) {
    pointers.push_back(&list);
  }
  return mergeTopK(pointers, k);
}

}  // namespace velmora::search::impl
