#pragma once

// Turns one token of a sentence into its featurised sentence: a line of
// space-separated feature words (the token's own pieces, its neighbours in
// growing windows, shape and keyword features, character-class counts) that
// a learned NER model hashes into its input.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "data/ner/feature_enhancement_config.hpp"
#include "dataset/text/text_tokenizer.hpp"

namespace velmora::data {

class NerTokenProcessor {
 public:
  // With forInference false the token's own pieces are added on a coin flip
  // per token (the C library's rand(), not the seeded generator).
  NerTokenProcessor(std::vector<dataset::TextTokenizerPtr> targetWordTokenizers,
                    uint32_t dyadicNumIntervals,
                    const std::optional<FeatureEnhancementConfig>& featureEnhancementConfig,
                    bool forInference);
  explicit NerTokenProcessor(const ar::Archive& archive);

  ar::ArchivePtr toArchive() const;

  // The featurised sentence of tokens[index]; `normalized` is
  // ner::normalizeTokens(tokens). Only reads the processor.
  std::string featurizeToken(const std::vector<std::string>& tokens, uint32_t index,
                             const std::vector<std::string>& normalized) const;

  bool forInference() const { return _forInference; }
  const std::vector<dataset::TextTokenizerPtr>& targetWordTokenizers() const {
    return _targetWordTokenizers;
  }
  uint32_t dyadicNumIntervals() const { return _dyadicNumIntervals; }
  const std::optional<FeatureEnhancementConfig>& featureEnhancementConfig() const {
    return _featureEnhancementConfig;
  }

 private:
  std::string enhancementText(const std::vector<std::string>& tokens, uint32_t index,
                              const std::vector<std::string>& normalized) const;

  std::vector<dataset::TextTokenizerPtr> _targetWordTokenizers;
  uint32_t _dyadicNumIntervals;
  std::optional<FeatureEnhancementConfig> _featureEnhancementConfig;
  bool _forInference;
  std::string _targetPrefix = "t_";
  std::string _dyadicPreviousPrefix = "pp_";
  std::string _dyadicNextPrefix = "np_";
};

}  // namespace velmora::data
