#pragma once

// Token sequences for the dyadic next-token model: a position is described
// by the last 1, 2, 4, ..., 2^(n - 1) tokens before it, each window in a
// column of its own ("<prefix>from_end_<length>"), and when bidirectional
// also by the first tokens of its chunk ("<prefix>from_start_<length>").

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

  // Training rows: sequences (with the context row in front) are cut into
  // chunks of 2^(n - 1) + 1 tokens; every position of a chunk after its first
  // token, outside the context, is a target with its windows (and the row's
  // prompt). The result holds only the window, target and prompt columns.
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
