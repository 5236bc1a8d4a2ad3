#pragma once

// The backend of a token-tags target: every token of a whitespace-separated
// sentence gets one tag. Tokens become featurised sentences (one row per
// token), an embedding and a softmax layer score the tags, and an optional
// rule collection decides the tokens its patterns recognise.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "automl/config/parameter_map.hpp"
#include "automl/qvm/backend.hpp"
#include "data/ner/ner_learned_tag.hpp"
#include "data/ner/rule.hpp"
#include "data/ner/token_tag_counter.hpp"
#include "data/loader.hpp"
#include "data/tensor_conversion.hpp"
#include "data/transformation.hpp"

namespace velmora::automl::qvm {

class QVMNer final : public QVMBackend {
 public:
  static constexpr float kDefaultThreshold = 0.75F;

  QVMNer(const ColumnDataTypes& data_types, const std::shared_ptr<TokenTagsDataType>& target,
         const std::string& target_name, const QVMNer* pretrained, const ParameterMap& options);
  explicit QVMNer(const ar::Archive& archive);

  kesh::History train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& train_metrics,
                      const DataSourcePtr& val_data, const std::vector<std::string>& val_metrics,
                      const std::vector<kesh::callbacks::CallbackPtr>& callbacks,
                      TrainOptions options, const kesh::DistributedCommPtr& comm,
                      const ExtraArguments& kwargs) final;
  kesh::History evaluate(const DataSourcePtr& data, const std::vector<std::string>& metrics,
                         bool sparse_inference, bool verbose, const ExtraArguments& kwargs) final;
  // The tags of the sentence(s) with the default threshold; the binding
  // calls predictSentences itself to pass the keyword arguments.
  Prediction predict(const MapInput& sample, bool sparse_inference, bool return_predicted_class,
                     std::optional<uint32_t> top_k) final;
  Prediction predictBatch(const MapInputBatch& samples, bool sparse_inference,
                          bool return_predicted_class, std::optional<uint32_t> top_k) final;
  ar::ArchivePtr toArchive(bool with_optimizer) const final;
  kesh::ModelPtr model() const final { return _model; }
  void setModel(const kesh::ModelPtr& model) final;

  // The tokens column of every sample (checked for all samples before
  // anything is predicted), then the tags and offsets of their tokens.
  TokenPredictions predictSentences(const MapInputBatch& samples, bool sparse_inference,
                                    std::optional<uint32_t> top_k, float threshold) const;
  TokenPredictions predictTokens(const std::vector<std::string>& sentences,
                                 bool sparse_inference, uint32_t top_k, float threshold) const;

  const std::vector<data::ner::NerTagPtr>& labelToTag() const { return _labelToTag; }
  const std::shared_ptr<data::ner::RuleCollection>& rules() const { return _rules; }
  const data::ner::TokenTagCounterPtr& tokenTagCounter() const { return _tokenTagCounter; }
  const data::TransformationPtr& supervisedTransform() const { return _supervisedTransform; }
  const data::TransformationPtr& inferenceTransform() const { return _inferenceTransform; }
  const std::string& tokensColumn() const { return _tokensColumn; }
  const std::unordered_set<std::string>& useRulesFor() const { return _useRulesFor; }

 private:
  data::LoaderPtr dataLoader(const DataSourcePtr& source, size_t batch_size, bool shuffle) const;

  kesh::ModelPtr _model;
  std::shared_ptr<data::ner::RuleCollection> _rules;
  data::TransformationPtr _supervisedTransform;
  data::TransformationPtr _inferenceTransform;
  std::vector<data::OutputColumns> _keshInputs;
  std::string _tokensColumn;
  std::string _tagsColumn;
  std::vector<data::ner::NerTagPtr> _labelToTag;
  data::ner::TokenTagCounterPtr _tokenTagCounter;
  // Only known right after construction; not saved.
  std::unordered_set<std::string> _useRulesFor;
};

// Candidates of one model-decided token, ordered lowest to highest: when the
// best is the default tag scoring below `threshold` and the runner-up scores
// above 0.05, the best is dropped, else the lowest; then best first. A list
// of one entry stays.
void chooseTagCandidates(std::vector<std::pair<std::string, float>>& ascending,
                         const std::string& default_tag, float threshold);

}  // namespace velmora::automl::qvm
