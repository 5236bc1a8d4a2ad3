/*
 * Rewrites rows into training examples for sequence models and joins string columns. Recurrence
 * expands each row into one output row per decoding step: the source prefix up to that step,
 * paired with a label that encodes the step and its target token, or an end token, as token + step
 * * (V + 1). NextWordPrediction expands a row of n tokens into n - 1 pairs of context and next
 * token, and keeps only those two columns. Both expanding transforms first build prefix sums of
 * output rows per input row, then fill their slots in parallel, so each input row writes only its
 * own range. StringConcat joins string columns row by row with a separator into one flat string
 * column.
 */
#include "data/transformations/sequences.hpp"

#include <algorithm>
#include <stdexcept>

#include "data/impl/array_rows.hpp"
#include "data/impl/row_errors.hpp"
#include "data/impl/settings.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

// --- Recurrence --------------------------------------------------------------

Recurrence::Recurrence(std::string sourceInputColumn, std::string targetInputColumn,
                       std::string sourceOutputColumn, std::string targetOutputColumn,
                       uint64_t targetVocabSize, uint64_t maxSeqLen)
    : _sourceInputColumn(std::move(sourceInputColumn)),
      _targetInputColumn(std::move(targetInputColumn)),
      _sourceOutputColumn(std::move(sourceOutputColumn)),
      _targetOutputColumn(std::move(targetOutputColumn)),
      _targetVocabSize(targetVocabSize),
      _maxSeqLen(maxSeqLen) {
  // Settings are checked up front, so apply can encode labels in 32 bits without overflow.
  checkSettings();
}

Recurrence::Recurrence(const ar::Archive& archive)
    : _sourceInputColumn(archive.getAs<std::string>("source_input_column")),
      _targetInputColumn(archive.getAs<std::string>("target_input_column")),
      _sourceOutputColumn(archive.getAs<std::string>("source_output_column")),
      _targetOutputColumn(archive.getAs<std::string>("target_output_column")),
      _targetVocabSize(archive.getAs<uint64_t>("target_vocab_size")),
      _maxSeqLen(archive.getAs<uint64_t>("max_seq_len")) {
  // The saved type is confirmed before the loaded settings are checked.
  impl::checkSavedType(archive, "recurrence");
  checkSettings();
}

void Recurrence::checkSettings() const {
  // The largest label is (V + 1) * L - 1; above 2^32 labels would wrap onto
  // those of earlier steps.
  constexpr uint64_t kLabelSpace = 4294967296ULL;
  // With max_seq_len 0 there are no labels, and returning here also avoids dividing by zero below.
  if (_maxSeqLen == 0) {
    return;
  }
  // For example, V = 65535 and L = 65536 give exactly 2^32 labels and pass, while L = 65537 fails.
  // The first test also rejects a V too large to fit a 32-bit label.
  if (_targetVocabSize >= kLabelSpace || _targetVocabSize + 1 > kLabelSpace / _maxSeqLen) {
    throw std::invalid_argument(
        "Invalid settings for Recurrence: target_vocab_size " + std::to_string(_targetVocabSize) +
        " and max_seq_len " + std::to_string(_maxSeqLen) +
        " give (target_vocab_size + 1) * max_seq_len labels, more than fit in 32 bits.");
  }
}

// For example, with V = 100, label 302 = 2 * 101 + 100 is the end token at step 2.
bool Recurrence::isEos(uint32_t label) const {
  return static_cast<uint64_t>(label) % (_targetVocabSize + 1) ==
         static_cast<uint32_t>(_targetVocabSize);
}

std::vector<size_t> Recurrence::rowOffsets(const ArrayColumnBase<uint32_t>& source) const {
  std::vector<size_t> offsets(source.numRows() + 1, 0);
  for (size_t row = 0; row < source.numRows(); row++) {
    // A row of n source tokens gives n + 1 steps, the last one predicting the end token, capped at
    // max_seq_len. For example, n = 3 gives 4 steps when L = 10 but 2 steps when L = 2, and in
    // that case no end-token step is produced.
    const uint64_t steps = std::min<uint64_t>(_maxSeqLen, source.row(row).size() + 1);
    offsets[row + 1] = offsets[row] + steps;
  }
  return offsets;
}

ColumnMap Recurrence::apply(ColumnMap columns, State& /*state*/) const {
  auto source = columns.getArrayColumn<uint32_t>(_sourceInputColumn);
  auto target = columns.getArrayColumn<uint32_t>(_targetInputColumn);
  const std::optional<size_t> targetDim = target->dim();
  // The target's dimension must equal V, because V sets the block width and the end-token value.
  if (!targetDim) {
    throw std::invalid_argument("Recurrence: Expected target column to have a dimension.");
  }
  if (*targetDim != _targetVocabSize) {
    throw std::invalid_argument("Recurrence: Expected target vocab size " +
                                std::to_string(_targetVocabSize) +
                                " but received target column with dimension " +
                                std::to_string(*targetDim));
  }

  const std::vector<size_t> offsets = rowOffsets(*source);
  const size_t numOutputRows = offsets.back();
  std::vector<std::vector<uint32_t>> prefixes(numOutputRows);
  std::vector<uint32_t> labels(numOutputRows);
  // Labels wrap at 32 bits, which the settings check keeps from happening.
  const auto blockSize = static_cast<uint32_t>(_targetVocabSize + 1);
  const auto eos = static_cast<uint32_t>(_targetVocabSize);

  parallelFor<size_t>(0, source->numRows(), [&](size_t row) {
    impl::runAsRowOperation([&] {
      auto sequence = source->row(row);
      auto targets = target->row(row);
      // Source and target must have the same length, because step i pairs source prefix [0, i)
      // with target i.
      if (sequence.size() != targets.size()) {
        throw std::invalid_argument("Recurrence error: source is not the same size as target (" +
                                    std::to_string(sequence.size()) + " vs. " +
                                    std::to_string(targets.size()) + ") in row " +
                                    std::to_string(row) + ".");
      }
      // The loop stops at this row's offset range, so the step count matches rowOffsets exactly.
      for (size_t step = 0; offsets[row] + step < offsets[row + 1]; step++) {
        const size_t out = offsets[row] + step;
        // The prefix holds the first `step` source tokens, so step 0 gets an empty prefix. step
        // never exceeds the sequence length.
        prefixes[out].assign(sequence.begin(), sequence.begin() + step);
        const uint32_t token = step < sequence.size() ? targets[step] : eos;
        // For example, with V = 100 and targets [7, 8], the labels are 7, then 8 + 101 = 109, then
        // 100 + 202 = 302 for the end token.
        labels[out] = token + static_cast<uint32_t>(step) * blockSize;
      }
    });
  });

  // The prefix column keeps the source's dimension, so it can be used as the same kind of feature.
  auto prefixColumn = ArrayColumn<uint32_t>::make(std::move(prefixes), source->dim());
  auto labelColumn = ValueColumn<uint32_t>::make(
      std::move(labels), static_cast<size_t>((_targetVocabSize + 1) * _maxSeqLen));

  // repeated lists each output row's source row. For example, offsets [0, 4, 6] give [0, 0, 0, 0,
  // 1, 1].
  std::vector<size_t> repeated(numOutputRows);
  parallelFor<size_t>(0, source->numRows(), [&](size_t row) {
    std::fill(repeated.begin() + static_cast<std::ptrdiff_t>(offsets[row]),
              repeated.begin() + static_cast<std::ptrdiff_t>(offsets[row + 1]), row);
  });

  // Permuting copies every other column onto the expanded rows, so the rows stay aligned. The two
  // new columns are then set over or beside the repeated ones.
  ColumnMap output = columns.permute(repeated);
  output.setColumn(_sourceOutputColumn, std::move(prefixColumn));
  output.setColumn(_targetOutputColumn, std::move(labelColumn));
  return output;
}

ar::ArchivePtr Recurrence::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("recurrence"));
  map->set("source_input_column", ar::Value<std::string>::make(_sourceInputColumn));
  map->set("target_input_column", ar::Value<std::string>::make(_targetInputColumn));
  map->set("source_output_column", ar::Value<std::string>::make(_sourceOutputColumn));
  map->set("target_output_column", ar::Value<std::string>::make(_targetOutputColumn));
  map->set("target_vocab_size", ar::Value<uint64_t>::make(_targetVocabSize));
  map->set("max_seq_len", ar::Value<uint64_t>::make(_maxSeqLen));
  return map;
}

// --- NextWordPrediction ------------------------------------------------------

NextWordPrediction::NextWordPrediction(std::string inputColumn, std::string contextColumn,
                                       std::string targetColumn)
    : _inputColumn(std::move(inputColumn)),
      _contextColumn(std::move(contextColumn)),
      _targetColumn(std::move(targetColumn)) {}

NextWordPrediction::NextWordPrediction(const ar::Archive& archive)
    : _inputColumn(archive.getAs<std::string>("input_column")),
      _contextColumn(archive.getAs<std::string>("context_column")),
      _targetColumn(archive.getAs<std::string>("target_column")) {}

ColumnMap NextWordPrediction::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getArrayColumn<uint32_t>(_inputColumn);
  std::vector<size_t> offsets(input->numRows() + 1, 0);
  for (size_t row = 0; row < input->numRows(); row++) {
    const size_t length = input->row(row).size();
    // A row of length n gives n - 1 pairs. Rows that are empty or hold a single token give none.
    offsets[row + 1] = offsets[row] + (length == 0 ? 0 : length - 1);
  }

  std::vector<std::vector<uint32_t>> contexts(offsets.back());
  std::vector<uint32_t> targets(offsets.back());
  parallelFor<size_t>(0, input->numRows(), [&](size_t row) {
    auto tokens = input->row(row);
    for (size_t i = 1; i < tokens.size(); i++) {
      const size_t out = offsets[row] + i - 1;
      // For example, [5, 6, 7] gives the pairs ([5], 6) and ([5, 6], 7).
      contexts[out].assign(tokens.begin(), tokens.begin() + i);
      targets[out] = tokens[i];
    }
  });

  const std::optional<size_t> dim = input->dim();
  ColumnMap::Columns output;
  output[_contextColumn] = ArrayColumn<uint32_t>::make(std::move(contexts), dim);
  // Targets keep the input's dimension, because each target is a token drawn from the same
  // vocabulary.
  output[_targetColumn] = ValueColumn<uint32_t>::make(std::move(targets), dim);
  // Only the context and target columns are returned. Every other column is dropped, not repeated.
  return ColumnMap(std::move(output));
}

ar::ArchivePtr NextWordPrediction::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("next_word_prediction"));
  map->set("input_column", ar::Value<std::string>::make(_inputColumn));
  map->set("context_column", ar::Value<std::string>::make(_contextColumn));
  map->set("target_column", ar::Value<std::string>::make(_targetColumn));
  return map;
}

// --- StringConcat ------------------------------------------------------------

StringConcat::StringConcat(std::vector<std::string> inputColumns, std::string outputColumn,
                           std::string separator)
    : _inputColumns(std::move(inputColumns)),
      _outputColumn(std::move(outputColumn)),
      _separator(std::move(separator)) {}

StringConcat::StringConcat(const ar::Archive& archive)
    : _inputColumns(archive.getAs<std::vector<std::string>>("input_columns")),
      _outputColumn(archive.getAs<std::string>("output_column")),
      _separator(archive.getAs<std::string>("separator")) {}

ColumnMap StringConcat::apply(ColumnMap columns, State& /*state*/) const {
  if (_inputColumns.size() == 1) {
    // With one input column, that column is set under the output name unchanged, and no separator
    // is involved.
    columns.setColumn(_outputColumn, columns.getValueColumn<std::string>(_inputColumns[0]));
    return columns;
  }
  std::vector<std::shared_ptr<ValueColumnBase<std::string>>> inputs;
  inputs.reserve(_inputColumns.size());
  for (const auto& name : _inputColumns) {
    inputs.push_back(columns.getValueColumn<std::string>(name));
  }

  // The callback gets a range of rows [begin, end) and writes into the single flat output. endRow
  // closes each joined string.
  auto joined = impl::buildFlatColumns<char>(
      columns.numRows(), 1,
      [&](size_t begin, size_t end, std::vector<impl::RowWriter<char>>& writers) {
        impl::RowWriter<char>& out = writers[0];
        for (size_t row = begin; row < end; row++) {
          for (size_t i = 0; i < inputs.size(); i++) {
            if (i > 0) {
              // Separators go between cells even when a cell is empty. For example, the cells "",
              // "b" with separator "-" give "-b", and "a", "b" give "a-b".
              out.append(_separator.data(), _separator.size());
            }
            const std::string_view cell = inputs[i]->view(row);
            out.append(cell.data(), cell.size());
          }
          out.endRow();
        }
      });

  // The flat characters and row offsets become one string column with the same row count as the
  // input.
  columns.setColumn(_outputColumn, StringColumn::fromFlat(std::move(joined[0].values),
                                                          std::move(joined[0].offsets)));
  return columns;
}

ar::ArchivePtr StringConcat::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("string_concat"));
  // The input column names are saved in order, so a reloaded transform joins the cells in the same
  // order.
  map->set("input_columns", ar::Value<std::vector<std::string>>::make(_inputColumns));
  map->set("output_column", ar::Value<std::string>::make(_outputColumn));
  map->set("separator", ar::Value<std::string>::make(_separator));
  return map;
}

}  // namespace velmora::data
