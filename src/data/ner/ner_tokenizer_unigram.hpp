#pragma once

// Flattens sentences (rows of token lists, and for training of tag lists)
// into one row per token: the token's featurised sentence and, for training,
// its tag as an integer label. An attached token-tag counter adds its
// feature words to every sentence and learns from every training pair.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/ner/feature_enhancement_config.hpp"
#include "data/ner/ner_token_processor.hpp"
#include "data/ner/token_tag_counter.hpp"
#include "data/transformation.hpp"
#include "dataset/text/text_tokenizer.hpp"

namespace velmora::data {

class NerTokenizerUnigram final : public Transformation {
 public:
  // The processor works for inference (always adds the token's own pieces)
  // exactly when there is no target column.
  NerTokenizerUnigram(std::string tokensColumn, std::string featurizedSentenceColumn,
                      std::optional<std::string> targetColumn, std::optional<uint32_t> targetDim,
                      uint32_t dyadicNumIntervals,
                      std::vector<dataset::TextTokenizerPtr> targetWordTokenizers,
                      const std::optional<FeatureEnhancementConfig>& featureEnhancementConfig,
                      std::optional<std::unordered_map<std::string, uint32_t>> tagToLabel,
                      ner::TokenTagCounterPtr tokenTagCounter);
  // Loads without a token-tag counter (the counter is never saved here).
  explicit NerTokenizerUnigram(const ar::Archive& archive);

  ColumnMap apply(ColumnMap columns, State& state) const final;
  ar::ArchivePtr toArchive() const final;

  const NerTokenProcessor& processor() const { return _processor; }
  const ner::TokenTagCounterPtr& tokenTagCounter() const { return _tokenTagCounter; }
  // Attaches a counter after loading (a saved featuriser holds none).
  void setTokenTagCounter(ner::TokenTagCounterPtr counter) {
    _tokenTagCounter = std::move(counter);
  }

 private:
  std::string _tokensColumn;
  std::string _featurizedSentenceColumn;
  std::optional<std::string> _targetColumn;
  std::optional<uint32_t> _targetDim;
  NerTokenProcessor _processor;
  std::optional<std::unordered_map<std::string, uint32_t>> _tagToLabel;
  ner::TokenTagCounterPtr _tokenTagCounter;
};

}  // namespace velmora::data
