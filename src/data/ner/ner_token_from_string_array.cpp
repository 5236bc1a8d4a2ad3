/*
 * Expands each row of token lists into one output row per token, laid out row after row, holding
 * the token and its next and previous neighbours. With both a target column and a tag map it also
 * gives each token an integer label from the row's matching tag list. A precomputed offset table
 * gives every row a disjoint slice of the output, so rows are filled in parallel without locking.
 * Only the column names are archived.
 */
#include "data/ner/ner_token_from_string_array.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "data/ner/impl/row_offsets.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

NerTokenFromStringArray::NerTokenFromStringArray(
    std::string sourceColumn, std::string tokenColumn, std::string tokenNextColumn,
    std::string tokenPreviousColumn, std::optional<std::string> targetColumn,
    std::optional<std::unordered_map<std::string, uint32_t>> tagToLabel)
    : _sourceColumn(std::move(sourceColumn)),
      _tokenColumn(std::move(tokenColumn)),
      _tokenNextColumn(std::move(tokenNextColumn)),
      _tokenPreviousColumn(std::move(tokenPreviousColumn)),
      _targetColumn(std::move(targetColumn)),
      _tagToLabel(std::move(tagToLabel)) {
  // A target column without a tag map is allowed; apply then writes no label column.
  if (_targetColumn && _tagToLabel && _tagToLabel->empty()) {
    throw std::invalid_argument("The tag to label map of the target column '" + *_targetColumn +
                                "' is empty: its labels would have no dimension.");
  }
}

ColumnMap NerTokenFromStringArray::apply(ColumnMap columns, State& /*state*/) const {
  const auto source = columns.getArrayColumn<std::string>(_sourceColumn);
  std::shared_ptr<ArrayColumnBase<std::string>> tags;
  if (_targetColumn) {
    tags = columns.getArrayColumn<std::string>(*_targetColumn);
  }
  const bool withLabels = tags && _tagToLabel;
  // offsets[i] is where row i's tokens start in the flat output and offsets.back() is the total
  // token count, so rows of sizes 2, 0 and 3 land at 0, 2 and 2 out of 5.
  const std::vector<size_t> offsets = ner::impl::rowOffsets(*source);
  const size_t total = offsets.back();
  std::vector<std::string> token(total);
  std::vector<std::string> next(total);
  std::vector<std::string> previous(total);
  std::vector<uint32_t> labels(total, 0);

  // Each iteration writes only slots offsets[i] to offsets[i] + row size - 1, so the shared
  // vectors need no lock.
  parallelFor<size_t>(0, source->numRows(), [&](size_t i) {
    const auto row = source->row(i);
    for (size_t h = 0; h < row.size(); h++) {
      const size_t g = offsets[i] + h;
      token[g] = row[h];
      next[g] = h + 1 < row.size() ? row[h + 1] : kBoundaryToken;
      previous[g] = h > 0 ? row[h - 1] : kBoundaryToken;
      if (withLabels) {
        // at() throws std::out_of_range when the tag row is shorter than the token row; a longer
        // tag row is not noticed.
        const std::string& tag = tags->row(i).at(h);
        const auto found = _tagToLabel->find(tag);
        if (found == _tagToLabel->end()) {
          throw std::out_of_range("String not found in label map: " + tag);
        }
        labels[g] = found->second;
      }
    }
  });

  ColumnMap::Columns output;
  output[_tokenColumn] = StringColumn::make(std::move(token));
  output[_tokenNextColumn] = StringColumn::make(std::move(next));
  output[_tokenPreviousColumn] = StringColumn::make(std::move(previous));
  if (withLabels) {
    // The label dimension is the largest label plus one, not the map's size, so {"O": 0, "NAME":
    // 3} gives 4 and leaves gaps as unused classes.
    uint32_t largest = 0;
    for (const auto& [tag, label] : *_tagToLabel) {
      largest = std::max(largest, label);
    }
    output[*_targetColumn] = TokenColumn::make(std::move(labels), size_t{largest} + 1);
  }
  return ColumnMap(std::move(output));
}

// The tag map is not written, so an archived copy cannot produce labels.
ar::ArchivePtr NerTokenFromStringArray::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("ner_token_from_string_array"));
  map->set("source_column", ar::Value<std::string>::make(_sourceColumn));
  map->set("token_column", ar::Value<std::string>::make(_tokenColumn));
  map->set("token_next_column", ar::Value<std::string>::make(_tokenNextColumn));
  map->set("token_previous_column", ar::Value<std::string>::make(_tokenPreviousColumn));
  if (_targetColumn) {
    map->set("target_column", ar::Value<std::string>::make(*_targetColumn));
  }
  return map;
}

}  // namespace velmora::data
