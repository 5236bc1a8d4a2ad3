#pragma once

// The contextual next-token backend: model inputs are the block layer's
// text-generation featurisation of the tokens before the predicted position
// (and, for a model with four inputs, of the prompt).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dataset/featurizers/text_generation_featurizer.hpp"
#include "kesh/generative/generative_backend.hpp"
#include "kesh/train/trainer.hpp"

namespace velmora::kesh {

class ContextualModel final : public GenerativeBackend {
 public:
  // For writers of model files (the product only loads backends). Throws
  // std::invalid_argument for a missing model or featurizer, or a model
  // without outputs.
  ContextualModel(ModelPtr model, std::shared_ptr<dataset::TextGenerationFeaturizer> featurizer);

  TensorPtr scoreNextTokens(const std::vector<uint32_t>& prompt,
                            const std::vector<std::vector<uint32_t>>& candidates) final;

  // Holds the whole training and validation sets in memory: a
  // max_in_memory_batches raises std::runtime_error.
  History train(const GenerativeTrainArguments& args) final;

  // The source featurised whole: per batch the model's input tensors, and
  // the one label tensor. A model with 3 inputs does not get the prompt.
  LabeledDataset loadData(const dataset::DataSourcePtr& source, size_t batchSize,
                          bool shuffle) const;

  const std::shared_ptr<dataset::TextGenerationFeaturizer>& featurizer() const {
    return _featurizer;
  }

 private:
  friend class cereal::access;
  ContextualModel() = default;
  // The body in a generative model file (generative_files.cpp).
  void save(cereal::BinaryOutputArchive& archive) const;
  void load(serialization::BoundedBinaryInputArchive& archive);
  void checkFields() const;

  std::shared_ptr<dataset::TextGenerationFeaturizer> _featurizer;
};

}  // namespace velmora::kesh
