#pragma once

// The "kesh_ner" backend. A token's tag is predicted from three inputs: the
// token itself plus the tokens to its right and to its left. Each input is
// text of integer ids with spaces between them, every id smaller than the
// input dimension, and all three look up the same embedding table.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kesh/ner/ner_classifier.hpp"
#include "kesh/nn/embedding.hpp"
#include "kesh/ner/ner_model_interface.hpp"

namespace velmora::kesh::NER {

class NerKeshModel final : public NerModelInterface {
 public:
  // Transfer: a new model over the pretrained one's "emb_1" embedding table
  // with an output layer sized for `tagToLabel`.
  NerKeshModel(const NerKeshModel& pretrained, std::string tokensColumn, std::string tagsColumn,
               TagToLabel tagToLabel);
  // Wraps an existing model with three inputs.
  NerKeshModel(ModelPtr model, std::string tokensColumn, std::string tagsColumn,
               TagToLabel tagToLabel);
  NerKeshModel(const NerKeshModel&) = default;

  static std::shared_ptr<NerKeshModel> fromArchive(const ar::Archive& archive);

  // The model the transfer constructor builds (the embedding is named
  // "emb_1", so the result can be transferred from again).
  static ModelPtr buildModel(const NerKeshModel& pretrained, const TagToLabel& tagToLabel,
                             uint32_t inputDim);

  std::vector<SentenceTags> getTags(std::vector<std::vector<std::string>> tokens,
                                    uint32_t top_k) final;
  History train(const NerTrainArguments& args) final;
  ar::ArchivePtr toArchive() const final;
  std::string type() const final { return "kesh_ner"; }
  TagToLabel getTagToLabel() const final { return _tagToLabel; }
  std::string getTokensColumn() const final { return _tokensColumn; }
  std::string getTagsColumn() const final { return _tagsColumn; }
  ModelPtr getModel() const final { return _model; }

 private:
  void initialize();
  data::TransformationPtr buildTransformation(bool forInference) const;

  ModelPtr _model;
  std::string _tokensColumn;
  std::string _tagsColumn;
  TagToLabel _tagToLabel;
  LabelToTag _labelToTag;
  NerClassifierPtr _classifier;
  uint32_t _inputDim = 0;
};

// The pretrained model's "emb_1" op as an embedding; throws
// std::runtime_error "Error casting 'emb_1' op to Embedding Op" for another
// kind of op, std::invalid_argument when it does not cover the model's
// first input.
std::shared_ptr<Embedding> pretrainedEmbedding(const Model& model);

// The name the embedding of every NER model is given, and transfer reads.
inline constexpr const char* kNerEmbeddingName = "emb_1";

}  // namespace velmora::kesh::NER
