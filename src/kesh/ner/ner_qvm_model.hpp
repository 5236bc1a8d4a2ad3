#pragma once

// The "qvm_ner" backend, the kind a new NER model starts with: every token
// becomes one featurised sentence string (its own pieces, dyadic context
// windows, keyword and shape features), hashed into a wide sparse input of
// a single-input model (embedding, then softmax over the labels).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/ner/feature_enhancement_config.hpp"
#include "data/ner/ner_tokenizer_unigram.hpp"
#include "data/ner/token_tag_counter.hpp"
#include "dataset/text/text_tokenizer.hpp"
#include "kesh/ner/ner_classifier.hpp"
#include "kesh/ner/ner_model_interface.hpp"
#include "kesh/nn/embedding.hpp"

namespace velmora::kesh::NER {

class NerQVMModel final : public NerModelInterface {
 public:
  static constexpr uint32_t kDefaultInputDim = 100000;
  static constexpr uint32_t kDefaultEmbeddingDim = 2000;
  static constexpr uint32_t kDyadicNumIntervals = 3;

  // A new untrained backend.
  NerQVMModel(std::string tokensColumn, std::string tagsColumn, TagToLabel tagToLabel,
              std::vector<dataset::TextTokenizerPtr> targetWordTokenizers,
              std::optional<data::FeatureEnhancementConfig> featureConfig);
  // Transfer: the pretrained "emb_1" embedding (weights and biases) under a
  // new output layer sized for `tagToLabel`; the pretrained target-word
  // tokenizers; `featureConfig` when set, else the pretrained one's.
  NerQVMModel(const NerQVMModel& pretrained, std::string tokensColumn, std::string tagsColumn,
              TagToLabel tagToLabel, std::optional<data::FeatureEnhancementConfig> featureConfig);
  // Wraps an existing single-input model.
  NerQVMModel(ModelPtr model, std::string tokensColumn, std::string tagsColumn,
              TagToLabel tagToLabel, std::vector<dataset::TextTokenizerPtr> targetWordTokenizers,
              std::optional<data::FeatureEnhancementConfig> featureConfig);
  NerQVMModel(const NerQVMModel&) = default;

  static std::shared_ptr<NerQVMModel> fromArchive(const ar::Archive& archive);

  // Input, embedding "emb_1" (relu, with bias; optionally starting from
  // `initial`'s weights and biases), softmax over numLabels; Adam.
  static ModelPtr buildModel(uint32_t inputDim, uint32_t embeddingDim, uint32_t numLabels,
                             const std::shared_ptr<Embedding>& initial = nullptr);

  std::vector<SentenceTags> getTags(std::vector<std::vector<std::string>> tokens,
                                    uint32_t top_k) final;
  History train(const NerTrainArguments& args) final;
  ar::ArchivePtr toArchive() const final;
  std::string type() const final { return "qvm_ner"; }
  TagToLabel getTagToLabel() const final { return _tagToLabel; }
  std::string getTokensColumn() const final { return _tokensColumn; }
  std::string getTagsColumn() const final { return _tagsColumn; }
  ModelPtr getModel() const final { return _model; }

  const std::vector<dataset::TextTokenizerPtr>& targetWordTokenizers() const {
    return _targetWordTokenizers;
  }
  const std::optional<data::FeatureEnhancementConfig>& featureConfig() const {
    return _featureConfig;
  }
  const std::string& featurizedSentenceColumn() const { return _featurizedSentenceColumn; }

 private:
  void initializeClassifier(uint32_t inputDim, uint32_t numLabels);
  data::TransformationPtr buildTransformation(bool forInference, uint32_t inputDim,
                                              uint32_t numLabels) const;

  ModelPtr _model;
  std::string _tokensColumn;
  std::string _tagsColumn;
  std::vector<dataset::TextTokenizerPtr> _targetWordTokenizers;
  TagToLabel _tagToLabel;
  LabelToTag _labelToTag;
  std::optional<data::FeatureEnhancementConfig> _featureConfig;
  std::string _featurizedTokensIndicesColumn = "featurized_tokens_indices_column";
  uint32_t _dyadicNumIntervals = kDyadicNumIntervals;
  std::string _featurizedSentenceColumn;
  NerClassifierPtr _classifier;
};

// The featuriser of the token-classification QVM backend: the NER unigram
// tokenizer writing "__featurized_sentence_tokens__", with the counter
// attached.
std::shared_ptr<data::NerTokenizerUnigram> makeNerTokenizerUnigram(
    const std::string& tokensColumn, const std::optional<std::string>& targetColumn,
    std::optional<uint32_t> targetDim, uint32_t dyadicNumIntervals,
    const std::vector<dataset::TextTokenizerPtr>& targetWordTokenizers,
    const std::optional<data::FeatureEnhancementConfig>& featureConfig,
    const TagToLabel& tagToLabel, const data::ner::TokenTagCounterPtr& tokenTagCounter);

}  // namespace velmora::kesh::NER
