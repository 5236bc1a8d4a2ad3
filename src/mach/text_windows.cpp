#include "mach/text_windows.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "data/column_map.hpp"
#include "data/columns.hpp"
#include "dataset/text/text.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/nn/tensor.hpp"

namespace velmora::mach {

namespace {

// Calls visit(begin, end) with the byte range of every word of `text`, in
// order.
template <typename Visit>
void forEachWord(std::string_view text, Visit&& visit) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text::isSpace(text[i])) {
      i++;
    }
    const size_t begin = i;
    while (i < text.size() && !text::isSpace(text[i])) {
      i++;
    }
    if (i > begin) {
      visit(begin, i);
    }
  }
}

// One text or window to score: its row, its bytes within the row's text and
// its weight in the row's result. A row of one piece is its whole text,
// copied as the model scored it.
struct Piece {
  size_t row;
  size_t begin;
  size_t end;
  float weight;
};

// Adds the weighted output rows of consecutive pieces into the result rows.
// Dense rows go straight into a dense result; sparse rows are gathered row
// by row (the pieces of a row come one after the other) into a
// variable-length sparse result, as union of the buckets they hold.
class RowCombiner {
 public:
  RowCombiner(size_t rows, const std::vector<size_t>& piecesOfRow)
      : _rows(rows), _piecesOfRow(piecesOfRow) {}

  void add(const Piece& piece, const kesh::KeshVector& output, size_t dim) {
    if (!_started) {
      start(output.isDense(), dim);
    }
    if (output.isDense() != _dense || (_dense && output.len != _dim)) {
      throw std::logic_error("The pieces of a text were scored into rows of different shapes.");
    }
    if (_dense) {
      float* row = _result->getVector(piece.row).activations;
      if (_piecesOfRow[piece.row] == 1) {
        std::copy(output.activations, output.activations + output.len, row);
        return;
      }
      for (uint32_t j = 0; j < output.len; j++) {
        row[j] += piece.weight * output.activations[j];
      }
      return;
    }
    if (piece.row != _row) {
      finishSparseRow();
      _row = piece.row;
    }
    for (uint32_t i = 0; i < output.len; i++) {
      const uint32_t bucket = output.active_neurons[i];
      if (_piecesOfRow[piece.row] == 1) {
        _indices.push_back(bucket);
        _values.push_back(output.activations[i]);
        continue;
      }
      if (bucket >= _dim) {
        throw std::logic_error("A scored bucket lies outside the model's output.");
      }
      if (_slot[bucket] == kNone) {
        _slot[bucket] = _indices.size();
        _indices.push_back(bucket);
        _values.push_back(0.0F);
      }
      _values[_slot[bucket]] += piece.weight * output.activations[i];
    }
  }

  std::shared_ptr<kesh::Tensor> finish() {
    if (_dense) {
      return std::move(_result);
    }
    finishSparseRow();
    return kesh::Tensor::sparse(std::move(_indices), std::move(_values), _lengths, _dim);
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;

  void start(bool dense, size_t dim) {
    _started = true;
    _dense = dense;
    _dim = dim;
    if (_dense) {
      _result = std::make_shared<kesh::Tensor>(_rows, dim, dim, /*withGradients=*/false);
    } else {
      _slot.assign(dim, kNone);
      _lengths.reserve(_rows);
    }
  }

  // Closes the current row: its buckets leave the slot table.
  void finishSparseRow() {
    if (_row == kNone) {
      return;
    }
    for (size_t i = _rowStart; i < _indices.size(); i++) {
      if (_indices[i] < _dim) {
        _slot[_indices[i]] = kNone;
      }
    }
    _lengths.push_back(_indices.size() - _rowStart);
    _rowStart = _indices.size();
    _row = kNone;
  }

  size_t _rows;
  const std::vector<size_t>& _piecesOfRow;
  bool _started = false;
  bool _dense = true;
  size_t _dim = 0;
  std::shared_ptr<kesh::Tensor> _result;
  size_t _row = kNone;
  size_t _rowStart = 0;
  std::vector<size_t> _slot;
  std::vector<uint32_t> _indices;
  std::vector<float> _values;
  std::vector<size_t> _lengths;
};

}  // namespace

std::vector<std::pair<size_t, size_t>> textWindows(std::string_view text, WindowLengths lengths) {
  size_t words = 0;
  forEachWord(text, [&](size_t, size_t) { words++; });
  if (words <= lengths.longest_whole) {
    return {};
  }
  const size_t limit = std::max<size_t>(lengths.window, 1);
  const size_t most = std::max<size_t>(lengths.most_windows, 1);
  const size_t needed = words / limit + (words % limit != 0 ? 1 : 0);
  std::vector<std::pair<size_t, size_t>> windows;
  if (needed <= most) {
    // Window k holds words [words * k / needed, words * (k + 1) / needed).
    windows.reserve(needed);
    size_t word = 0;
    forEachWord(text, [&](size_t begin, size_t end) {
      const size_t k = windows.size();
      if (word == words * k / needed) {
        windows.emplace_back(begin, end);
      } else {
        windows.back().second = end;
      }
      word++;
    });
    return windows;
  }
  // Window k starts at word (words - limit) * k / (most - 1). The steps are
  // at least a window long (words > most * limit), so the windows never
  // overlap, and the last one ends at the last word.
  const auto startOf = [&](size_t k) {
    return most == 1 ? size_t{0} : (words - limit) * k / (most - 1);
  };
  windows.reserve(most);
  size_t word = 0;
  size_t k = 0;
  size_t start = startOf(0);
  forEachWord(text, [&](size_t begin, size_t end) {
    if (k < most && word >= start) {
      if (word == start) {
        windows.emplace_back(begin, end);
      } else {
        windows.back().second = end;
      }
      if (word + 1 == start + limit) {
        k++;
        start = k < most ? startOf(k) : 0;
      }
    }
    word++;
  });
  return windows;
}

std::shared_ptr<kesh::Tensor> scoreInWindows(
    const data::ColumnMap& columns, const std::string& text_column, size_t rows_per_pass,
    const std::function<std::shared_ptr<kesh::Tensor>(const data::ColumnMap&)>& score,
    WindowLengths lengths, const std::function<void()>& before_pass) {
  const auto texts = columns.getValueColumn<std::string>(text_column);
  const size_t rows = texts->numRows();
  std::vector<Piece> pieces;
  std::vector<size_t> piecesOfRow(rows, 1);
  for (size_t row = 0; row < rows; row++) {
    const std::string_view text = texts->view(row);
    const auto windows = textWindows(text, lengths);
    if (windows.empty()) {
      pieces.push_back({row, 0, text.size(), 1.0F});
      continue;
    }
    // The whole text weighs as much as all of its windows together.
    pieces.push_back({row, 0, text.size(), 0.5F});
    const float share = 0.5F / static_cast<float>(windows.size());
    for (const auto& [begin, end] : windows) {
      pieces.push_back({row, begin, end, share});
    }
    piecesOfRow[row] = 1 + windows.size();
  }
  if (pieces.size() == rows) {
    if (before_pass) {
      before_pass();
    }
    return score(columns);
  }

  RowCombiner combiner(rows, piecesOfRow);
  const size_t step = std::max<size_t>(rows_per_pass, 1);
  for (size_t first = 0; first < pieces.size(); first += step) {
    const size_t last = std::min(pieces.size(), first + step);
    std::vector<std::string> passTexts;
    passTexts.reserve(last - first);
    for (size_t p = first; p < last; p++) {
      passTexts.emplace_back(texts->view(pieces[p].row).substr(pieces[p].begin,
                                                                pieces[p].end - pieces[p].begin));
    }
    const data::ColumnMap pass(
        {{text_column, data::ValueColumn<std::string>::make(std::move(passTexts))}});
    if (before_pass) {
      before_pass();
    }
    const auto output = score(pass);
    if (!output || output->batchSize() != last - first) {
      throw std::logic_error("The model gave no output row for every piece of the texts.");
    }
    for (size_t p = first; p < last; p++) {
      combiner.add(pieces[p], output->getVector(p - first), output->dim());
    }
  }
  return combiner.finish();
}

}  // namespace velmora::mach
