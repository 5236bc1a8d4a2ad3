/*
 * Derives per-row columns from uint32 token-array columns. CountTokens writes each row's token
 * count, clamped to an optional cap, and DeduplicateTokens turns repeated indices of a row into
 * one entry whose value is the sum of their weights. Both take the ColumnMap by value, read their
 * input columns, process rows in parallel into per-row slots, set the output columns and return
 * the map. Each class also round-trips through an archive map: the archive constructor reads back
 * the column keys that toArchive writes, and optional fields are written only when present.
 */
#include "data/transformations/token_counts.hpp"

#include <unordered_map>
#include <vector>

#include "module/parallel.hpp"

namespace velmora::data {

// ---------------------------------------------------------------------------
// CountTokens

CountTokens::CountTokens(std::string inputColumn, std::string outputColumn,
                         std::optional<uint32_t> maxTokens)
    : _inputColumn(std::move(inputColumn)),
      _outputColumn(std::move(outputColumn)),
      _maxTokens(maxTokens) {}

// Reads the keys that toArchive writes; max_tokens is optional, so an archive without it yields an
// uncapped counter.
CountTokens::CountTokens(const ar::Archive& archive)
    : _inputColumn(archive.getAs<std::string>("input_column")),
      _outputColumn(archive.getAs<std::string>("output_column")) {
  if (auto maxTokens = archive.getOpt<uint64_t>("max_tokens")) {
    // Saved widened; the low 32 bits are the cap.
    _maxTokens = static_cast<uint32_t>(*maxTokens);
  }
}

// Example with a cap of 5: a row of 7 tokens gives 5, a row of 3 gives 3, and the output dimension
// is 6 because counts range over 0..5. Without a cap every row keeps its full length and no
// dimension is given.
ColumnMap CountTokens::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getArrayColumn<uint32_t>(_inputColumn);
  ValueColumn<uint32_t>::Values counts(input->numRows());  // every entry written below
  // Each iteration writes only its own slot of counts, so the parallel loop needs no locking.
  parallelFor<size_t>(0, counts.size(), [&](size_t i) {
    auto count = static_cast<uint32_t>(input->row(i).size());
    if (_maxTokens && count > *_maxTokens) {
      count = *_maxTokens;
    }
    counts[i] = count;
  });

  // dim stays empty without a cap, since the counts then have no bound the column could declare.
  std::optional<size_t> dim;
  if (_maxTokens) {
    // Widened first: the largest cap must not wrap the dimension to 0.
    dim = size_t{*_maxTokens} + 1;
  }
  columns.setColumn(_outputColumn, ValueColumn<uint32_t>::fromFlat(std::move(counts), dim));
  return columns;
}

ar::ArchivePtr CountTokens::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("count_tokens"));
  map->set("input_column", ar::Value<std::string>::make(_inputColumn));
  map->set("output_column", ar::Value<std::string>::make(_outputColumn));
  if (_maxTokens) {
    // Stored as uint64 to match the getOpt<uint64_t> read in the archive constructor.
    map->set("max_tokens", ar::Value<uint64_t>::make(*_maxTokens));
  }
  return map;
}

// ---------------------------------------------------------------------------
// DeduplicateTokens

DeduplicateTokens::DeduplicateTokens(std::string inputIndicesColumn,
                                     std::optional<std::string> inputValuesColumn,
                                     std::string outputIndicesColumn,
                                     std::string outputValuesColumn)
    : _inputIndicesColumn(std::move(inputIndicesColumn)),
      _inputValuesColumn(std::move(inputValuesColumn)),
      _outputIndicesColumn(std::move(outputIndicesColumn)),
      _outputValuesColumn(std::move(outputValuesColumn)) {}

DeduplicateTokens::DeduplicateTokens(const ar::Archive& archive)
    : _inputIndicesColumn(archive.getAs<std::string>("input_indices_column")),
      _inputValuesColumn(archive.getOpt<std::string>("input_values_column")),
      _outputIndicesColumn(archive.getAs<std::string>("output_indices_column")),
      _outputValuesColumn(archive.getAs<std::string>("output_values_column")) {}

// Example without weights: row [4, 2, 4] becomes indices {4, 2} and values {2, 1}. With weights
// [0.5, 1, 0.25] the values are 0.75 for 4 and 1 for 2. Entries come out in the hash map's
// iteration order, not in the order the indices first appeared.
ColumnMap DeduplicateTokens::apply(ColumnMap columns, State& /*state*/) const {
  auto indices = columns.getArrayColumn<uint32_t>(_inputIndicesColumn);
  std::shared_ptr<ArrayColumnBase<float>> weights;
  if (_inputValuesColumn) {
    weights = columns.getArrayColumn<float>(*_inputValuesColumn);
  }

  const size_t numRows = indices->numRows();
  std::vector<std::vector<uint32_t>> outIndices(numRows);
  std::vector<std::vector<float>> outValues(numRows);
  // Each row has its own map and its own output slots, so the parallel iterations share nothing
  // they write.
  parallelFor<size_t>(0, numRows, [&](size_t i) {
    const RowView<uint32_t> row = indices->row(i);
    std::unordered_map<uint32_t, float> sums;
    if (weights) {
      const RowView<float> rowWeights = weights->row(i);
      for (size_t j = 0; j < row.size(); j++) {
        sums[row[j]] += rowWeights.at(j);
      }
    } else {
      for (uint32_t index : row) {
        sums[index] += 1.0F;
      }
    }
    outIndices[i].reserve(sums.size());
    outValues[i].reserve(sums.size());
    for (const auto& [index, sum] : sums) {
      outIndices[i].push_back(index);
      outValues[i].push_back(sum);
    }
  });

  // The deduplicated indices keep the input column's dimension, since merging never creates a new
  // index; the values column is made without one.
  columns.setColumn(_outputIndicesColumn,
                    ArrayColumn<uint32_t>::make(std::move(outIndices), indices->dim()));
  columns.setColumn(_outputValuesColumn, ArrayColumn<float>::make(std::move(outValues)));
  return columns;
}

ar::ArchivePtr DeduplicateTokens::toArchive() const {
  auto map = ar::Map::make();
  // input_values_column is written only when set, matching the optional read in the archive
  // constructor, so a step without weights stays without weights after a round trip.
  map->set("type", ar::Value<std::string>::make("dedup_tokens"));
  map->set("input_indices_column", ar::Value<std::string>::make(_inputIndicesColumn));
  if (_inputValuesColumn) {
    map->set("input_values_column", ar::Value<std::string>::make(*_inputValuesColumn));
  }
  map->set("output_indices_column", ar::Value<std::string>::make(_outputIndicesColumn));
  map->set("output_values_column", ar::Value<std::string>::make(_outputValuesColumn));
  return map;
}

}  // namespace velmora::data
