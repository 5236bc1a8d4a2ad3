#pragma once

// Reshaping token sequences into training rows: one row per step of a
// sequence (Recurrence), one row per next token (NextWordPrediction); and
// joining string columns (StringConcat).

#include <cstdint>
#include <string>
#include <vector>

#include "data/transformation.hpp"

namespace velmora::data {

// Each row of a source and a target sequence of equal length becomes one row
// per step g < min(max_seq_len, length + 1): the first g source tokens, and
// the label target[g] + g * (V + 1), or V + g * (V + 1) at the end of the
// sequence (V = target_vocab_size). Every other column is repeated.
class Recurrence final : public Transformation {
 public:
  // Throws std::invalid_argument when (V + 1) * max_seq_len is above 2^32,
  // so that every label fits in 32 bits.
  Recurrence(std::string sourceInputColumn, std::string targetInputColumn,
             std::string sourceOutputColumn, std::string targetOutputColumn,
             uint64_t targetVocabSize, uint64_t maxSeqLen);
  explicit Recurrence(const ar::Archive& archive);
  // Only for loading the old binary form.
  Recurrence() = default;

  ColumnMap apply(ColumnMap columns, State& state) const final;
  ar::ArchivePtr toArchive() const final;

  // Whether the label is an end-of-sequence class.
  bool isEos(uint32_t label) const;

  uint64_t targetVocabSize() const { return _targetVocabSize; }
  uint64_t maxSeqLen() const { return _maxSeqLen; }

  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  void checkSettings() const;
  std::vector<size_t> rowOffsets(const ArrayColumnBase<uint32_t>& source) const;

  std::string _sourceInputColumn;
  std::string _targetInputColumn;
  std::string _sourceOutputColumn;
  std::string _targetOutputColumn;
  uint64_t _targetVocabSize = 0;
  uint64_t _maxSeqLen = 0;
};

// A row of n tokens gives n - 1 rows: each prefix as context and the token
// after it as target. The result holds only those two columns.
class NextWordPrediction final : public Transformation {
 public:
  NextWordPrediction(std::string inputColumn, std::string contextColumn, std::string targetColumn);
  explicit NextWordPrediction(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  ar::ArchivePtr toArchive() const final;

 private:
  std::string _inputColumn;
  std::string _contextColumn;
  std::string _targetColumn;
};

// The string columns joined row by row with the separator between values.
// One input column is set under the output name as the very same column.
class StringConcat final : public Transformation {
 public:
  StringConcat(std::vector<std::string> inputColumns, std::string outputColumn,
               std::string separator);
  explicit StringConcat(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  ar::ArchivePtr toArchive() const final;

 private:
  std::vector<std::string> _inputColumns;
  std::string _outputColumn;
  std::string _separator;
};

}  // namespace velmora::data
