#pragma once

// Private to search/: what one thread needs to score a query against a shard,
// kept between queries. A document reached by the query gets the next
// position; its score sits at that position in a dense array (a few thousand
// entries, so it stays in the fastest cache), found through a per-slot
// array. Which slots were reached is a bitmap (a bit per document, small
// enough for the fastest cache too), the only thing reset afterwards.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "search/impl/reached_postings.hpp"
#include "search/impl/token_lists.hpp"

namespace velmora::search::impl {

struct ScoreScratch {
  // Postings looked at per pass when only reached documents gain.
  static constexpr size_t kHitBlock = 1024;

  std::vector<uint64_t> reachedBits;  // by slot: reached by the current query
  // By slot: position, read only where reached; 16 bits wide when a shard
  // scores at most 65536 documents.
  std::vector<uint16_t> narrowPositions;
  std::vector<uint32_t> widePositions;
  std::vector<uint32_t> order;        // position -> slot
  std::vector<float> scores;          // position -> score
  // Offsets of the postings of reached documents within a block.
  std::vector<uint32_t> hits = std::vector<uint32_t>(kHitBlock + kReachedSlack);
  std::vector<const PostingList*> lists;  // per query token: the shard's list, or null
  size_t reached = 0;

  // Room for a shard of `slots` documents of which at most `cap` are scored.
  void fit(size_t slots, uint64_t cap) {
    const size_t room = static_cast<size_t>(std::min<uint64_t>(slots, cap));
    if (room <= 65536 && narrowPositions.size() < slots) {
      narrowPositions.resize(slots);
    } else if (room > 65536 && widePositions.size() < slots) {
      widePositions.resize(slots);
    }
    if (reachedBits.size() < (slots + 63) / 64) {
      reachedBits.resize((slots + 63) / 64, 0);
    }
    if (scores.size() < room) {
      order.resize(room);
      scores.resize(room);
    }
  }

  // No slot reached again. The bit words of the reached slots are cleared
  // whole (every bit set in them is a reached slot), or all words when that
  // is cheaper.
  void reset() {
    if (reached > reachedBits.size() / 8) {
      std::fill(reachedBits.begin(), reachedBits.end(), 0);
    } else {
      for (size_t i = 0; i < reached; i++) {
        reachedBits[order[i] >> 6] = 0;
      }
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
