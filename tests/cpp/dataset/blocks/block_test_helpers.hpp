#pragma once

// Running one block over one row, for the block tests.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dataset/blocks/block.hpp"

namespace velmora::dataset::testing {

using Features = std::vector<std::pair<uint32_t, float>>;

// The (index, value) pairs a vector holds, in order.
inline Features featuresOf(const KeshVector& vector) {
  Features features;
  for (uint32_t i = 0; i < vector.len; i++) {
    features.emplace_back(vector.isDense() ? i : vector.active_neurons[i], vector.activations[i]);
  }
  return features;
}

// What `block` writes for `row` as the only block of a list.
inline Features encode(const BlockPtr& block, ColumnarInputSample& row) {
  BlockList list({block});
  return featuresOf(list.buildVector(row, false)->toKeshVector());
}

// A row addressed by column number.
inline CsvSampleRef csvRow(std::vector<std::string> cells) { return CsvSampleRef(std::move(cells)); }

}  // namespace velmora::dataset::testing
