#pragma once

// The dyadic next-token backend: model inputs are windows of the last 1, 2,
// 4, ... tokens of a sequence (data::DyadicInterval), built from columnar
// data; training reads JSON lines of space-separated token ids.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/loader.hpp"
#include "data/tensor_conversion.hpp"
#include "data/transformations/dyadic_interval.hpp"
#include "kesh/generative/generative_backend.hpp"

namespace velmora::kesh {

class DyadicModel final : public GenerativeBackend {
 public:
  // For writers of model files (the product only loads backends). Throws
  // std::invalid_argument for a missing model or transformation, a model
  // without outputs, or a count of model inputs other than the model's.
  DyadicModel(ModelPtr model, std::shared_ptr<data::DyadicInterval> dyadicTransform,
              std::vector<data::OutputColumns> modelInputs, uint64_t vocabSize);

  // Token ids at or above the vocabulary size raise the token column's
  // "Invalid index ..." before the model runs. The prompt is used only when
  // the transformation has a prompt column.
  TensorPtr scoreNextTokens(const std::vector<uint32_t>& prompt,
                            const std::vector<std::vector<uint32_t>>& candidates) final;

  // Streams the training data: at most max_in_memory_batches batches at a
  // time (std::invalid_argument for 0); the validation set is read whole
  // before training.
  History train(const GenerativeTrainArguments& args) final;

  // Builds a loader that reads one JSON object per line. Its input field, and
  // the prompt and context fields too, hold token ids written as text with
  // one space between neighbouring ids.
  std::shared_ptr<data::Loader> getDataLoader(const dataset::DataSourcePtr& source,
                                              size_t batchSize, bool shuffle) const;

  const std::shared_ptr<data::DyadicInterval>& dyadicTransform() const { return _dyadicTransform; }
  const std::vector<data::OutputColumns>& modelInputs() const { return _modelInputs; }
  uint64_t vocabSize() const { return _vocabSize; }

 private:
  friend class cereal::access;
  DyadicModel() = default;
  // The body in a generative model file (generative_files.cpp).
  void save(cereal::BinaryOutputArchive& archive) const;
  void load(serialization::BoundedBinaryInputArchive& archive);
  void checkFields() const;

  std::shared_ptr<data::DyadicInterval> _dyadicTransform;
  std::vector<data::OutputColumns> _modelInputs;
  uint64_t _vocabSize = 0;
};

}  // namespace velmora::kesh
