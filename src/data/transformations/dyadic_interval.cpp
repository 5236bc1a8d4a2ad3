/*
 * Turns token sequences into next-token training rows. The optional context row is prepended to
 * the input row, and the result is cut into chunks of 2^(n-1) + 1 tokens. Each position after a
 * chunk's first token and past the context becomes one output row. That row holds n windows of
 * widths 1, 2, 4, .. ending before the position, optional windows of the same widths from the
 * chunk start, the target token and a copy of the prompt row. rowOffsets counts those rows first
 * so the parallel loop writes disjoint slices. inferenceFeaturization makes one row per input row
 * instead.
 */
#include "data/transformations/dyadic_interval.hpp"

#include <algorithm>
#include <stdexcept>

#include "module/parallel.hpp"

namespace velmora::data {

namespace {

uint32_t windowLength(size_t interval) { return uint32_t{1} << interval; }

using Rows = std::vector<std::vector<uint32_t>>;

}  // namespace

DyadicInterval::DyadicInterval(const ar::Archive& archive)
    : _inputColumn(archive.getAs<std::string>("input_column")),
      _contextColumn(archive.getOpt<std::string>("context_column")),
      _promptColumn(archive.getOpt<std::string>("prompt_column")),
      _outputIntervalPrefix(archive.getAs<std::string>("output_interval_prefix")),
      _targetColumn(archive.getAs<std::string>("target_column")),
      _isBidirectional(archive.getAs<bool>("is_bidirectional")),
      _nIntervals(archive.getAs<uint64_t>("n_intervals")) {
  checkSettings();
}

void DyadicInterval::checkSettings() const {
  // Window lengths 2^i and the chunk length 2^(n - 1) + 1 are 32-bit.
  if (_nIntervals < 1 || _nIntervals > 32) {
    throw std::invalid_argument("Invalid n_intervals " + std::to_string(_nIntervals) +
                                " for DyadicInterval: it must be between 1 and 32.");
  }
}

std::string DyadicInterval::fromEndColumn(size_t interval) const {
  // Names carry the window length, not the index: prefix "p_" with interval 2 gives
  // "p_from_end_4".
  return _outputIntervalPrefix + "from_end_" + std::to_string(windowLength(interval));
}

std::string DyadicInterval::fromStartColumn(size_t interval) const {
  return _outputIntervalPrefix + "from_start_" + std::to_string(windowLength(interval));
}

std::vector<std::string> DyadicInterval::intervalColumns() const {
  std::vector<std::string> names;
  for (size_t i = 0; i < _nIntervals; i++) {
    names.push_back(fromEndColumn(i));
  }
  if (_isBidirectional) {
    for (size_t i = 0; i < _nIntervals; i++) {
      names.push_back(fromStartColumn(i));
    }
  }
  return names;
}

std::vector<size_t> DyadicInterval::rowOffsets(const ArrayColumnBase<uint32_t>& input,
                                               const ArrayColumnBase<uint32_t>* context) const {
  const uint64_t chunk = windowLength(_nIntervals - 1) + uint64_t{1};
  std::vector<size_t> offsets(input.numRows() + 1, 0);
  // Counts per input row the positions apply predicts. filling is the input tokens that complete
  // the chunk the context ends in, and all of them are predicted. after is the rest; it starts on
  // a chunk boundary and loses its first token in each chunk. With chunk 3, 4 context and 5 input
  // tokens: rest 1, filling 2, after 3, one chunk start, so 4 rows.
  for (size_t row = 0; row < input.numRows(); row++) {
    const uint64_t tokens = input.row(row).size();
    const uint64_t contextTokens = context ? context->row(row).size() : 0;
    // When the context ends on a chunk boundary, the first input token starts a chunk and is not
    // predicted, so filling is 0.
    const uint64_t rest = contextTokens % chunk;
    const uint64_t filling = rest == 0 ? 0 : std::min(chunk - rest, tokens);
    const uint64_t after = tokens - filling;
    offsets[row + 1] = offsets[row] + filling + after - (after + chunk - 1) / chunk;
  }
  return offsets;
}

ColumnMap DyadicInterval::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getArrayColumn<uint32_t>(_inputColumn);
  std::shared_ptr<ArrayColumnBase<uint32_t>> context;
  if (_contextColumn) {
    context = columns.getArrayColumn<uint32_t>(*_contextColumn);
  }
  std::shared_ptr<ArrayColumnBase<uint32_t>> prompt;
  if (_promptColumn) {
    prompt = columns.getArrayColumn<uint32_t>(*_promptColumn);
  }

  // The allocations below are sized from these counts, so rowOffsets and the loop must agree on
  // which positions are predicted.
  const std::vector<size_t> offsets = rowOffsets(*input, context.get());
  const size_t numOutputRows = offsets.back();
  const size_t chunk = windowLength(_nIntervals - 1) + size_t{1};
  std::vector<Rows> fromEnd(_nIntervals, Rows(numOutputRows));
  std::vector<Rows> fromStart(_isBidirectional ? _nIntervals : 0, Rows(numOutputRows));
  std::vector<uint32_t> targets(numOutputRows);
  Rows prompts(prompt ? numOutputRows : 0);

  // Each task writes only the slots offsets[row] .. offsets[row + 1] - 1, so slots of different
  // rows never collide.
  parallelFor<size_t>(0, input->numRows(), [&](size_t row) {
    std::vector<uint32_t> sequence;
    if (context) {
      sequence = context->row(row).toVector();
    }
    const size_t contextTokens = sequence.size();
    auto tokens = input->row(row);
    sequence.insert(sequence.end(), tokens.begin(), tokens.end());

    size_t out = offsets[row];
    for (size_t start = 0; start < sequence.size(); start += chunk) {
      const size_t end = std::min(sequence.size(), start + chunk);
      // Starting at start + 1 leaves each chunk's first token without a target; starting at
      // contextTokens skips targets inside the context.
      for (size_t position = std::max(start + 1, contextTokens); position < end; position++) {
        // Stops before a write would leave this row's slice if the count and the loop disagree.
        if (out >= offsets[row + 1]) {
          throw std::logic_error("DyadicInterval counted too few rows for row " +
                                 std::to_string(row) + ".");
        }
        for (size_t i = 0; i < _nIntervals; i++) {
          // Windows are clipped at the chunk start and may include context tokens. With start 3
          // and position 5, the length-4 window keeps tokens 3 and 4, and the from-start window
          // holds those same two tokens.
          const size_t width = std::min<size_t>(windowLength(i), position - start);
          fromEnd[i][out].assign(sequence.begin() + static_cast<std::ptrdiff_t>(position - width),
                                 sequence.begin() + static_cast<std::ptrdiff_t>(position));
          if (_isBidirectional) {
            fromStart[i][out].assign(
                sequence.begin() + static_cast<std::ptrdiff_t>(start),
                sequence.begin() + static_cast<std::ptrdiff_t>(start + width));
          }
        }
        targets[out] = sequence[position];
        if (prompt) {
          prompts[out] = prompt->row(row).toVector();
        }
        out++;
      }
    }
  });

  const std::optional<size_t> dim = input->dim();
  ColumnMap::Columns output;
  for (size_t i = 0; i < _nIntervals; i++) {
    output[fromEndColumn(i)] = ArrayColumn<uint32_t>::make(std::move(fromEnd[i]), dim);
    if (_isBidirectional) {
      output[fromStartColumn(i)] = ArrayColumn<uint32_t>::make(std::move(fromStart[i]), dim);
    }
  }
  output[_targetColumn] = ValueColumn<uint32_t>::make(std::move(targets), dim);
  if (prompt) {
    output[*_promptColumn] = ArrayColumn<uint32_t>::make(std::move(prompts), prompt->dim());
  }
  // A new ColumnMap is returned because the row count changed, so input columns are not carried
  // over; the prompt column is replaced by its per-output-row copy.
  return ColumnMap(std::move(output));
}

// Makes one row per input row, with no chunking, context or target. Each window is the last 2^i
// tokens (and, when bidirectional, the first), or the whole row when shorter; an empty row gives
// empty windows. Other columns are kept.
ColumnMap DyadicInterval::inferenceFeaturization(ColumnMap columns) const {
  auto input = columns.getArrayColumn<uint32_t>(_inputColumn);
  std::vector<Rows> fromEnd(_nIntervals, Rows(input->numRows()));
  std::vector<Rows> fromStart(_isBidirectional ? _nIntervals : 0, Rows(input->numRows()));

  parallelFor<size_t>(0, input->numRows(), [&](size_t row) {
    auto tokens = input->row(row);
    for (size_t i = 0; i < _nIntervals; i++) {
      const size_t width = std::min<size_t>(windowLength(i), tokens.size());
      fromEnd[i][row].assign(tokens.end() - width, tokens.end());
      if (_isBidirectional) {
        fromStart[i][row].assign(tokens.begin(), tokens.begin() + width);
      }
    }
  });

  const std::optional<size_t> dim = input->dim();
  for (size_t i = 0; i < _nIntervals; i++) {
    columns.setColumn(fromEndColumn(i), ArrayColumn<uint32_t>::make(std::move(fromEnd[i]), dim));
    if (_isBidirectional) {
      columns.setColumn(fromStartColumn(i),
                        ArrayColumn<uint32_t>::make(std::move(fromStart[i]), dim));
    }
  }
  return columns;
}

ar::ArchivePtr DyadicInterval::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("dyadic_interval"));
  // Optional columns are written only when set; the archive constructor reads them back with
  // getOpt.
  if (_promptColumn) {
    map->set("prompt_column", ar::Value<std::string>::make(*_promptColumn));
  }
  if (_contextColumn) {
    map->set("context_column", ar::Value<std::string>::make(*_contextColumn));
  }
  map->set("input_column", ar::Value<std::string>::make(_inputColumn));
  map->set("output_interval_prefix", ar::Value<std::string>::make(_outputIntervalPrefix));
  map->set("target_column", ar::Value<std::string>::make(_targetColumn));
  map->set("is_bidirectional", ar::Value<bool>::make(_isBidirectional));
  map->set("n_intervals", ar::Value<uint64_t>::make(_nIntervals));
  return map;
}

}  // namespace velmora::data
