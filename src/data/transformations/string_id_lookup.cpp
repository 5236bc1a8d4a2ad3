/*
 * Maps each string cell, or each non-empty item of a cell split at the delimiter, to an id from a
 * vocabulary kept in the State under _vocabKey, and creates that vocabulary on first use. apply
 * fills one id array per row in parallel and sets them as the output column. buildExplanationMap
 * gives the first row's value or items their ids, each with a text naming the item. toArchive
 * writes the settings under the keys the archive constructor reads back.
 */
#include "data/transformations/string_id_lookup.hpp"

#include <vector>

#include "dataset/csv_parser.hpp"
#include "dataset/thread_safe_vocabulary.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

StringIDLookup::StringIDLookup(std::string inputColumn, std::string outputColumn,
                               std::string vocabKey, std::optional<uint64_t> maxVocabSize,
                               std::optional<char> delimiter)
    : _inputColumn(std::move(inputColumn)),
      _outputColumn(std::move(outputColumn)),
      _vocabKey(std::move(vocabKey)),
      _maxVocabSize(maxVocabSize),
      _delimiter(delimiter) {}

StringIDLookup::StringIDLookup(const ar::Archive& archive)
    : _inputColumn(archive.getAs<std::string>("input_column")),
      _outputColumn(archive.getAs<std::string>("output_column")),
      _vocabKey(archive.getAs<std::string>("vocab_key")),
      _maxVocabSize(archive.getOpt<uint64_t>("max_vocab_size")),
      _delimiter(archive.getOpt<char>("delimiter")) {}

ColumnMap StringIDLookup::apply(ColumnMap columns, State& state) const {
  auto input = columns.getValueColumn<std::string>(_inputColumn);
  const size_t numRows = input->numRows();

  // The vocabulary is created only when the key is absent. A vocabulary that is already there
  // keeps its own bound, so _maxVocabSize then only sets the output dimension.
  if (!state.containsVocab(_vocabKey)) {
    std::optional<uint32_t> bound;
    if (_maxVocabSize) {
      bound = static_cast<uint32_t>(*_maxVocabSize);
    }
    state.vocabs[_vocabKey] = dataset::ThreadSafeVocabulary::make(bound);
  }
  dataset::ThreadSafeVocabulary& vocab = *state.getVocab(_vocabKey);

  // One vector per row, and only the task for index i writes to it, so the tasks share no output
  // storage apart from the vocabulary.
  std::vector<std::vector<uint32_t>> ids(numRows);
  // A full vocabulary or an item the splitter refuses fails the call after
  // the loop; ids given meanwhile stay in the vocabulary.
  parallelFor<size_t>(0, numRows, [&](size_t i) {
    const std::string_view value = input->view(i);
    if (!_delimiter) {
      ids[i].push_back(vocab.getUid(std::string(value)));
      return;
    }
    for (const auto& item : dataset::parseCsvLine(std::string(value), *_delimiter)) {
      // Empty items are skipped, so a row can hold fewer ids than items, or none at all.
      if (!item.empty()) {
        ids[i].push_back(vocab.getUid(item));
      }
    }
  });

  std::optional<size_t> dim;
  if (_maxVocabSize) {
    dim = *_maxVocabSize;
  }
  // The dimension comes from this lookup's _maxVocabSize, whatever bound the stored vocabulary
  // has.
  columns.setColumn(_outputColumn, ArrayColumn<uint32_t>::make(std::move(ids), dim));
  return columns;
}

void StringIDLookup::buildExplanationMap(const ColumnMap& input, State& state,
                                         ExplanationMap& explanations) const {
  // Only row 0 is explained. The vocabulary must already be in the State, because this method
  // never creates it. Unlike apply, it does not skip empty items.
  const std::string value = input.getValueColumn<std::string>(_inputColumn)->value(0);
  dataset::ThreadSafeVocabulary& vocab = *state.getVocab(_vocabKey);
  const std::string& source = explanations.explainString(_inputColumn, value);
  if (!_delimiter) {
    explanations.store(_outputColumn, vocab.getUid(value), "item '" + value + "' from " + source);
    return;
  }
  for (const auto& item : dataset::parseCsvLine(value, *_delimiter)) {
    explanations.store(_outputColumn, vocab.getUid(item), "item '" + item + "' from " + source);
  }
}

// The optional settings are written only when set, which matches the getOpt reads on load.
ar::ArchivePtr StringIDLookup::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("string_id_lookup"));
  map->set("input_column", ar::Value<std::string>::make(_inputColumn));
  map->set("output_column", ar::Value<std::string>::make(_outputColumn));
  map->set("vocab_key", ar::Value<std::string>::make(_vocabKey));
  if (_maxVocabSize) {
    map->set("max_vocab_size", ar::Value<uint64_t>::make(*_maxVocabSize));
  }
  if (_delimiter) {
    map->set("delimiter", ar::Value<char>::make(*_delimiter));
  }
  return map;
}

}  // namespace velmora::data
