#pragma once

// Private to search/: a loop that runs on the OpenMP threads only when asked.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/parallel.hpp"
#include "search/retriever.hpp"

namespace velmora::search::impl {

// body(i) for i in [0, count): through parallelFor (static schedule, first
// exception rethrown after the region) when `parallel` is set, otherwise one
// after another on the calling thread.
template <typename Body>
void forEach(size_t count, bool parallel, Body&& body) {
  if (parallel) {
    parallelFor<size_t>(0, count, body);
    return;
  }
  for (size_t i = 0; i < count; i++) {
    body(i);
  }
}

// The batch form of rank: rankOne(query, candidates) for each pair, spread
// over the threads when there are at least two.
template <typename RankOne>
std::vector<Results> rankEach(const std::vector<std::string>& queries,
                              const std::vector<IdSet>& candidates, RankOne&& rankOne) {
  if (queries.size() != candidates.size()) {
    throw std::invalid_argument(
        "Number of queries must match number of candidate sets for ranking.");
  }
  std::vector<Results> results(queries.size());
  forEach(queries.size(), queries.size() >= 2,
          [&](size_t i) { results[i] = rankOne(queries[i], candidates[i]); });
  return results;
}

}  // namespace velmora::search::impl
