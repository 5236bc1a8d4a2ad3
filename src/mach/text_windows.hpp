#pragma once

// Long texts scored in windows as well as whole. The retriever's hidden
// layer is a ReLU over the sum of a text's feature embeddings, and training
// leaves those embeddings leaning negative on the whole (the features stand
// in for the bias the layer lacks), so the longer the text, the fewer hidden
// units stay above zero, down to none at all for some texts of a few hundred
// words. The scores of a long text then hardly depend on it, or are all
// equal, and a document introduced with such a text is not found by it.
// Windows as long as the phrases and queries the model learns from keep
// what the text says; the whole text keeps what the model learned from long
// texts themselves (a model trained on whole long texts scores them better
// whole).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::data {
class ColumnMap;
}  // namespace velmora::data

namespace velmora::kesh {
class Tensor;
}  // namespace velmora::kesh

namespace velmora::mach {

// Words (runs of bytes other than ASCII white space) of the longest text
// scored whole alone (the longest phrase a default cold start trains on),
// and of the longest window (half of that: a model cold-started on short
// documents alone loses most of its hidden units by that length already).
// `most_windows` bounds the windows of one text, so that a text of any
// length costs at most 1 + most_windows scored rows: each row is a model
// pass over every bucket, where the whole text's features are read once
// (linear in its words, but far cheaper than a row). 16 windows spread over
// the text find long documents by their own text as all of them did.
struct WindowLengths {
  size_t longest_whole = 40;
  size_t window = 20;
  size_t most_windows = 16;
};

// Byte ranges [begin, end) of the windows of `text`, in order, each from the
// first byte of its first word to the last byte of its last word: none for
// a text of at most `lengths.longest_whole` words; otherwise, when
// ceil(words / lengths.window) (a window of 0 taken as 1) is at most
// `lengths.most_windows` (0 taken as 1), that many runs of consecutive
// words covering the text, their lengths differing by at most one word;
// else `most_windows` runs of `window` words spread evenly from the text's
// first word to its last (the first and the last window at its two ends,
// the others at equal steps between them, rounded down).
std::vector<std::pair<size_t, size_t>> textWindows(std::string_view text, WindowLengths lengths);

// The model's output rows for the texts of column `text_column` of
// `columns`, one row per text. `score` takes a column map holding only that
// column and returns the model's output for its rows (a tensor the next call
// may overwrite). A text without windows scores as score gives it; a text
// with windows as the mean of its whole text's row and the mean of its
// windows' rows (a sparse row counting its missing buckets as 0). Without a
// long text, `columns` goes to `score` as it is; otherwise the texts and
// windows go in passes of at most `rows_per_pass` (0 taken as 1) and the
// result is a new tensor, dense when score's rows are. `before_pass`, when
// given, is called on the calling thread before every call to `score` (an
// interrupt check: it ends the scoring by throwing).
std::shared_ptr<kesh::Tensor> scoreInWindows(
    const data::ColumnMap& columns, const std::string& text_column, size_t rows_per_pass,
    const std::function<std::shared_ptr<kesh::Tensor>(const data::ColumnMap&)>& score,
    WindowLengths lengths = {}, const std::function<void()>& before_pass = nullptr);

}  // namespace velmora::mach
