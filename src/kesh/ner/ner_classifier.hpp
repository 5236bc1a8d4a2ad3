#pragma once

// What both NER backends share: the model with the two transformations that
// turn token lists into one model row per token, the JSON-lines training
// loader, the per-token tag ranking and training.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/loader.hpp"
#include "data/tensor_conversion.hpp"
#include "data/transformation.hpp"
#include "kesh/ner/ner_model_interface.hpp"

namespace velmora::kesh::NER {

// The outside tag's strength below which a runner-up may replace it, and
// the runner-up score it needs to.
inline constexpr double kOutsideKeepScore = 0.9;
inline constexpr double kRunnerUpMinScore = 0.05;

// For a trivial token (punctuation only, or a stop word once lower-cased and
// stripped of surrounding punctuation), makes `tag` the last entry of the
// ascending list with score 1.0: an existing entry of that tag moves there,
// else the first entry is dropped and (tag, 1.0) appended. Other tokens and
// empty lists are left as they are.
void forceStopwordTag(const std::string& token, std::vector<TagScore>& tags,
                      const std::string& tag);

class NerClassifier {
 public:
  NerClassifier(ModelPtr model, std::vector<data::OutputColumns> modelInputColumns,
                data::TransformationPtr supervisedTransform,
                data::TransformationPtr inferenceTransform, std::string tokensColumn,
                std::string tagsColumn);

  // JSON lines with the tokens column and the tags column (lists of strings).
  std::shared_ptr<data::Loader> getDataLoader(const dataset::DataSourcePtr& source,
                                              size_t batchSize, bool shuffle) const;

  // top_k (tag, score) pairs per token, best first. Throws
  // std::invalid_argument unless 1 <= top_k < the number of labels.
  std::vector<SentenceTags> getTags(const std::vector<std::vector<std::string>>& tokens,
                                    uint32_t top_k, const LabelToTag& labelToTag,
                                    const TagToLabel& tagToLabel) const;

  History train(const NerTrainArguments& args) const;

  const ModelPtr& model() const { return _model; }

 private:
  ModelPtr _model;
  data::TransformationPtr _supervisedTransform;
  data::TransformationPtr _inferenceTransform;
  std::vector<data::OutputColumns> _modelInputColumns;
  std::string _tokensColumn;
  std::string _tagsColumn;
};

using NerClassifierPtr = std::shared_ptr<NerClassifier>;

// The number of labels of a tag map: its largest id + 1. Throws
// std::invalid_argument for an empty map or an id of 2^32 - 1.
uint32_t numLabelsOf(const TagToLabel& tagToLabel);
LabelToTag invertTagMap(const TagToLabel& tagToLabel);

// The part both backends' archives begin with: "kesh_model" (without the
// optimizer state), "tokens_column" and "tags_column".
std::shared_ptr<ar::Map> backendArchive(const Model& model, const std::string& tokensColumn,
                                        const std::string& tagsColumn);

// The tag map of a backend's archive ("tag_to_label", ids widened to 64
// bits); ids that do not fit 32 bits are refused.
ar::ArchivePtr tagMapToArchive(const TagToLabel& tagToLabel);
TagToLabel tagMapFromArchive(const ar::Archive& archive);

}  // namespace velmora::kesh::NER
