/*
 * Turns rows of token lists, and in training the matching tag lists, into one featurised sentence
 * per token, with an integer label per token when training. An optional token-tag counter first
 * learns every normalised token and tag pair in a single-threaded pass. Rows are then featurised
 * concurrently, each token's sentence getting the counter's feature words appended. The counter is
 * never archived, so a loaded featuriser has none until one is set.
 */
#include "data/ner/ner_tokenizer_unigram.hpp"

#include <algorithm>
#include <stdexcept>

#include "data/ner/impl/row_offsets.hpp"
#include "data/ner/token_text.hpp"
#include "module/parallel.hpp"

namespace velmora::data {

namespace {

std::string mismatchMessage(size_t row, size_t tokens, size_t tags) {
  return "Mismatch between the number of tokens and tags in row " + std::to_string(row) +
         ":\n  - Number of tokens: " + std::to_string(tokens) +
         "\n  - Number of tags: " + std::to_string(tags) +
         "\nPlease ensure each token has a corresponding tag.";
}

}  // namespace

// forInference is computed from _targetColumn, which is declared, and so initialised, before
// _processor.
NerTokenizerUnigram::NerTokenizerUnigram(
    std::string tokensColumn, std::string featurizedSentenceColumn,
    std::optional<std::string> targetColumn, std::optional<uint32_t> targetDim,
    uint32_t dyadicNumIntervals, std::vector<dataset::TextTokenizerPtr> targetWordTokenizers,
    const std::optional<FeatureEnhancementConfig>& featureEnhancementConfig,
    std::optional<std::unordered_map<std::string, uint32_t>> tagToLabel,
    ner::TokenTagCounterPtr tokenTagCounter)
    : _tokensColumn(std::move(tokensColumn)),
      _featurizedSentenceColumn(std::move(featurizedSentenceColumn)),
      _targetColumn(std::move(targetColumn)),
      _targetDim(targetDim),
      _processor(std::move(targetWordTokenizers), dyadicNumIntervals, featureEnhancementConfig,
                 /*forInference=*/!_targetColumn.has_value()),
      _tagToLabel(std::move(tagToLabel)),
      _tokenTagCounter(std::move(tokenTagCounter)) {}

// Values saved as uint64 are narrowed to uint32 without a range check.
NerTokenizerUnigram::NerTokenizerUnigram(const ar::Archive& archive)
    : _tokensColumn(archive.getAs<std::string>("tokens_column")),
      _featurizedSentenceColumn(archive.getAs<std::string>("featurized_sentence_column")),
      _targetColumn(archive.getOpt<std::string>("target_column")),
      _processor(*archive.get("processor")) {
  if (auto dim = archive.getOpt<uint64_t>("target_dim")) {
    _targetDim = static_cast<uint32_t>(*dim);
  }
  if (archive.contains("tag_to_label")) {
    _tagToLabel.emplace();
    for (const auto& [tag, label] :
         archive.getAs<std::unordered_map<std::string, uint64_t>>("tag_to_label")) {
      _tagToLabel->emplace(tag, static_cast<uint32_t>(label));
    }
  }
}

ColumnMap NerTokenizerUnigram::apply(ColumnMap columns, State& /*state*/) const {
  const auto tokens = columns.getArrayColumn<std::string>(_tokensColumn);
  std::shared_ptr<ArrayColumnBase<std::string>> tags;
  if (_targetColumn) {
    tags = columns.getArrayColumn<std::string>(*_targetColumn);
  }
  const size_t numRows = tokens->numRows();
  const std::vector<size_t> offsets = ner::impl::rowOffsets(*tokens);
  std::vector<std::string> sentences(offsets.back());
  std::vector<uint32_t> labels(offsets.back(), 0);

  // Counting runs alone, before the rows are featurised concurrently.
  if (_tokenTagCounter && tags) {
    // Tags are read with at(), so a tag row shorter than its token row throws std::out_of_range
    // here, before the mismatch check below can report it.
    for (size_t i = 0; i < numRows; i++) {
      const auto rowTags = tags->row(i);
      const auto normalized = ner::normalizeTokens(tokens->row(i).toVector());
      for (size_t j = 0; j < normalized.size(); j++) {
        _tokenTagCounter->addTokenTag(normalized[j], rowTags.at(j));
      }
    }
  }

  // Each row writes only its own slice of sentences and labels, starting at offsets[i]. The
  // counter is only read here.
  auto featurizeRow = [&](size_t i) {
    const std::vector<std::string> rowTokens = tokens->row(i).toVector();
    const std::vector<std::string> normalized = ner::normalizeTokens(rowTokens);
    for (size_t l = 0; l < rowTokens.size(); l++) {
      std::string& sentence = sentences[offsets[i] + l];
      sentence = _processor.featurizeToken(rowTokens, static_cast<uint32_t>(l), normalized);
      if (_tokenTagCounter) {
        sentence += _tokenTagCounter->tokenFeatures(normalized[l]);
      }
      if (!tags) {
        continue;
      }
      const auto rowTags = tags->row(i);
      // Any size difference, longer or shorter, throws with the row number and both counts.
      if (rowTags.size() != rowTokens.size()) {
        throw std::out_of_range(mismatchMessage(i, rowTokens.size(), rowTags.size()));
      }
      // A target column needs a tag map; without one, every labelled row throws here.
      if (!_tagToLabel) {
        throw std::logic_error("Tag to Label is None");
      }
      const auto found = _tagToLabel->find(rowTags[l]);
      if (found == _tagToLabel->end()) {
        throw std::out_of_range("String '" + rowTags[l] + "' not found in the specified tags list.");
      }
      labels[offsets[i] + l] = found->second;
    }
  };
  // Zero rows do nothing; a single row is featurised directly.
  if (numRows > 1) {
    parallelFor<size_t>(0, numRows, featurizeRow);
  } else if (numRows == 1) {
    featurizeRow(0);
  }

  ColumnMap::Columns output;
  output[_featurizedSentenceColumn] = StringColumn::make(std::move(sentences));
  // Labels are only output when a target dimension is also set; otherwise they are computed and
  // dropped.
  if (_targetColumn && _targetDim) {
    output[*_targetColumn] = TokenColumn::make(std::move(labels), *_targetDim);
  }
  return ColumnMap(std::move(output));
}

ar::ArchivePtr NerTokenizerUnigram::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("ner_tokenization_unigram"));
  map->set("tokens_column", ar::Value<std::string>::make(_tokensColumn));
  map->set("featurized_sentence_column", ar::Value<std::string>::make(_featurizedSentenceColumn));
  if (_targetColumn) {
    map->set("target_column", ar::Value<std::string>::make(*_targetColumn));
  }
  if (_targetDim) {
    map->set("target_dim", ar::Value<uint64_t>::make(*_targetDim));
  }
  map->set("processor", _processor.toArchive());
  if (_tagToLabel) {
    // Labels are widened to uint64 to match the archive's map type, and the archive constructor
    // narrows them back.
    std::unordered_map<std::string, uint64_t> labels(_tagToLabel->begin(), _tagToLabel->end());
    map->set("tag_to_label", ar::Value<std::unordered_map<std::string, uint64_t>>::make(labels));
  }
  return map;
}

}  // namespace velmora::data
