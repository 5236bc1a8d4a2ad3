/*
 * Splits each row of the input string column at runs of white space. Each parallel task fills only
 * its own row's word and offset vectors, and the two arrays are then set as the output column and
 * its offsets column.
 */
#include "data/transformations/string_split_whitespace.hpp"

#include <utility>
#include <vector>

#include "dataset/text/text.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

ColumnMap StringSplitOnWhiteSpace::apply(ColumnMap columns, State& /*state*/) const {
  auto input = columns.getValueColumn<std::string>(_inputColumn);
  // The row count comes from the column map, not from the input column.
  const size_t numRows = columns.numRows();
  std::vector<std::vector<std::string>> words(numRows);
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> offsets(numRows);

  parallelFor<size_t>(0, numRows, [&](size_t i) {
    const std::string_view text = input->view(i);
    bool inWord = false;
    size_t wordStart = 0;
    // The loop runs one position past the end so that a word touching the end of the text is
    // closed by the same branch. For example, "ab  c" gives "ab" at (0,2) and "c" at (4,5), with
    // the end exclusive. Empty text or text that is all spaces gives an empty row.
    for (size_t position = 0; position <= text.size(); position++) {
      const bool wordByte = position < text.size() && !text::isSpace(text[position]);
      if (wordByte && !inWord) {
        wordStart = position;
        inWord = true;
      } else if (!wordByte && inWord) {
        words[i].emplace_back(text.substr(wordStart, position - wordStart));
        offsets[i].emplace_back(wordStart, position);
        inWord = false;
      }
    }
  });

  columns.setColumn(_outputColumn, ArrayColumn<std::string>::make(std::move(words)));
  columns.setColumn(_outputColumn + "_offsets",
                    ArrayColumn<std::pair<uint64_t, uint64_t>>::make(std::move(offsets)));
  return columns;
}

ar::ArchivePtr StringSplitOnWhiteSpace::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("string_split_whitespace"));
  map->set("input_column", ar::Value<std::string>::make(_inputColumn));
  map->set("output_column", ar::Value<std::string>::make(_outputColumn));
  return map;
}

}  // namespace velmora::data
