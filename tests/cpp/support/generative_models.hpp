#pragma once

// Small generative models for the tests: the C++ tests and the test-only
// Python module build them here (the product only loads generative models).
// Every model embeds each input, concatenates and ends in a softmax over the
// vocabulary.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/archive.hpp"
#include "data/tensor_conversion.hpp"
#include "data/transformations/dyadic_interval.hpp"
#include "dataset/featurizers/text_generation_featurizer.hpp"
#include "kesh/generative/contextual_model.hpp"
#include "kesh/generative/dyadic_model.hpp"
#include "kesh/generative/generative_model.hpp"
#include "kesh/nn/concatenate.hpp"
#include "kesh/nn/embedding.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/robez.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/model.hpp"

namespace velmora::testing::generative {

// A model with one input of each dim and a softmax output of outputDim.
inline kesh::ModelPtr embeddingModel(const std::vector<uint32_t>& inputDims, uint32_t outputDim) {
  using namespace velmora::kesh;  // NOLINT
  constexpr uint32_t kWidth = 8;
  ComputationList inputs;
  ComputationList embedded;
  for (uint32_t dim : inputDims) {
    inputs.push_back(Input::make(dim));
    // Hashed pairgram ids span nearly all 32-bit values: a hashed
    // embedding takes them.
    embedded.push_back(
        dim > (1U << 16)
            ? RobeZ::make(2, 4, 8, "sum", std::nullopt, 8, 17)->applyToInput(inputs.back())
            : Embedding::make(kWidth, dim, "relu", true)->applyToInput(inputs.back()));
  }
  ComputationPtr joined =
      embedded.size() == 1 ? embedded[0] : Concatenate::make()->applyToInputs(embedded);
  ComputationPtr output =
      FullyConnected::make(outputDim, joined->dim(), 1.0F, "softmax", nullptr, true, 4, 100)
          ->applyToInput(joined);
  auto loss = CategoricalCrossEntropy::make(output, Input::make(outputDim));
  return Model::make(inputs, {output}, {loss});
}

// Windows of the last 1, 2, ..., 2^(n - 1) tokens of the "target" field,
// optionally with a "prompt" column; the label column is "next_token".
inline std::shared_ptr<data::DyadicInterval> dyadicTransform(uint64_t nIntervals, bool withPrompt) {
  auto archive = ar::Map::make();
  archive->set("input_column", ar::Value<std::string>::make("target"));
  if (withPrompt) {
    archive->set("prompt_column", ar::Value<std::string>::make("prompt"));
  }
  archive->set("output_interval_prefix", ar::Value<std::string>::make("interval_"));
  archive->set("target_column", ar::Value<std::string>::make("next_token"));
  archive->set("is_bidirectional", ar::Value<bool>::make(false));
  archive->set("n_intervals", ar::Value<uint64_t>::make(nIntervals));
  return std::make_shared<data::DyadicInterval>(*archive);
}

// `outputDim` defaults to the vocabulary size.
inline std::shared_ptr<kesh::DyadicModel> dyadicBackend(uint32_t vocabSize, bool withPrompt,
                                                        uint64_t nIntervals = 2,
                                                        std::optional<uint32_t> outputDim = {}) {
  auto transform = dyadicTransform(nIntervals, withPrompt);
  std::vector<data::OutputColumns> modelInputs;
  for (const auto& column : transform->intervalColumns()) {
    modelInputs.emplace_back(column);
  }
  if (withPrompt) {
    modelInputs.emplace_back("prompt");
  }
  auto model = embeddingModel(std::vector<uint32_t>(modelInputs.size(), vocabSize),
                              outputDim.value_or(vocabSize));
  return std::make_shared<kesh::DyadicModel>(model, transform, std::move(modelInputs), vocabSize);
}

// numInputs 4 takes the prompt, 3 leaves it out; other counts make a model
// the backend refuses to train.
inline std::shared_ptr<kesh::ContextualModel> contextualBackend(uint32_t vocabSize,
                                                                uint32_t numInputs = 4) {
  auto featurizer = dataset::TextGenerationFeaturizer::make(3, 3, 3, vocabSize, false, false);
  // Inputs: (prompt,) unigrams, pairgrams, padded window.
  std::vector<uint32_t> dims(numInputs, vocabSize);
  if (numInputs >= 2) {
    dims[numInputs - 2] = std::numeric_limits<uint32_t>::max();
  }
  auto model = embeddingModel(dims, vocabSize);
  return std::make_shared<kesh::ContextualModel>(model, featurizer);
}

inline kesh::GenerativeModelPtr generativeModel(kesh::GenerativeBackendPtr backend,
                                                std::unordered_set<uint32_t> allowed = {},
                                                std::unordered_set<uint32_t> conditional = {},
                                                float threshold = 0.0F) {
  return kesh::GenerativeModel::make(std::move(backend), std::move(allowed), std::move(conditional),
                                     threshold);
}

}  // namespace velmora::testing::generative
