#pragma once

// Private to search/: what one thread needs to score a query against a shard,
// kept between queries. Scores sit in a flat array indexed by document slot,
// so adding a posting's term is one indexed add; only the slots a query
// reached are reset afterwards.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::search::impl {

struct ScoreScratch {
  std::vector<float> scores;    // by slot; 0 outside a query
  std::vector<uint8_t> seen;    // by slot: reached by the current query
  std::vector<uint32_t> order;  // reached slots, first reached first; one spare cell
  size_t reached = 0;

  // Room for a shard of `slots` documents.
  void fit(size_t slots) {
    if (scores.size() < slots) {
      scores.resize(slots, 0.0F);
      seen.resize(slots, 0);
      order.resize(slots + 1);
    }
  }

  // Back to all zeros, touching only the reached slots.
  void reset() {
    for (size_t i = 0; i < reached; i++) {
      scores[order[i]] = 0.0F;
      seen[order[i]] = 0;
    }
    reached = 0;
  }
};

// Scratch objects handed to the threads that query one index: a thread takes
// one for a run of queries and gives it back, so concurrent callers never
// share one and a batch allocates nothing per query.
class ScratchPool {
 public:
  class Lease {
   public:
    Lease(ScratchPool& pool, std::unique_ptr<ScoreScratch> scratch)
        : _pool(pool), _scratch(std::move(scratch)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { _pool.giveBack(std::move(_scratch)); }
    ScoreScratch& operator*() const { return *_scratch; }

   private:
    ScratchPool& _pool;
    std::unique_ptr<ScoreScratch> _scratch;
  };

  Lease take() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_free.empty()) {
      return Lease(*this, std::make_unique<ScoreScratch>());
    }
    std::unique_ptr<ScoreScratch> scratch = std::move(_free.back());
    _free.pop_back();
    return Lease(*this, std::move(scratch));
  }

  // Frees the idle scratch objects (none may be leased).
  void clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _free.clear();
  }

 private:
  void giveBack(std::unique_ptr<ScoreScratch> scratch) noexcept {
    scratch->reset();
    std::lock_guard<std::mutex> lock(_mutex);
    try {
      _free.push_back(std::move(scratch));
    } catch (...) {
      // Out of memory for the list: the scratch is freed instead of kept.
    }
  }

  std::mutex _mutex;
  std::vector<std::unique_ptr<ScoreScratch>> _free;
};

}  // namespace velmora::search::impl
