#pragma once

// Input features for next-token prediction with power-of-two windows. For
// each position we take the tokens just before it in windows of 1, 2, 4,
// ... up to 2^(n - 1) tokens (clipped at the start of the position's chunk)
// and put every window length into a separate column named
// "<prefix>from_end_<length>". A bidirectional instance additionally gives,
// for each length, the leading tokens of the chunk in
// "<prefix>from_start_<length>".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/transformation.hpp"

namespace velmora::data {

class DyadicInterval final : public Transformation {
 public:
  // Throws std::invalid_argument for n_intervals outside 1 .. 32 (the window
  // and chunk lengths are 32-bit).
  explicit DyadicInterval(const ar::Archive& archive);
  // Only for loading the old binary form.
  DyadicInterval() = default;

  // Builds training examples. A row's context tokens, if any, are prepended
  // to its input tokens and the joined sequence is split into consecutive
  // pieces of 2^(n - 1) + 1 tokens. Each token of a piece apart from the
  // piece's first, and apart from context tokens, yields one output row: it
  // is the target, next to the windows ending just before it (plus a copy of
  // the row's prompt when a prompt column is set). Only the window, target
  // and prompt columns are returned; everything else is dropped.
  ColumnMap apply(ColumnMap columns, State& state) const final;
  // Model input for generation: the windows at the end of each whole row,
  // set into the given columns.
  ColumnMap inferenceFeaturization(ColumnMap columns) const;
  ar::ArchivePtr toArchive() const final;

  const std::string& inputColumn() const { return _inputColumn; }
  const std::optional<std::string>& contextColumn() const { return _contextColumn; }
  const std::optional<std::string>& promptColumn() const { return _promptColumn; }
  const std::string& targetColumn() const { return _targetColumn; }
  // The window column names, shortest first; from-start names after the
  // from-end ones when bidirectional.
  std::vector<std::string> intervalColumns() const;

  // Old binary form: input column, context column, prefix, target column,
  // n_intervals, is_bidirectional, prompt column. Instantiated with the
  // other old forms.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  void checkSettings() const;
  std::string fromEndColumn(size_t interval) const;
  std::string fromStartColumn(size_t interval) const;
  std::vector<size_t> rowOffsets(const ArrayColumnBase<uint32_t>& input,
                                 const ArrayColumnBase<uint32_t>* context) const;

  std::string _inputColumn;
  std::optional<std::string> _contextColumn;
  std::optional<std::string> _promptColumn;
  std::string _outputIntervalPrefix;
  std::string _targetColumn;
  bool _isBidirectional = false;
  uint64_t _nIntervals = 0;
};

}  // namespace velmora::data
