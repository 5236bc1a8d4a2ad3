#pragma once

// Small NER backends for the tests: the C++ tests and the test-only Python
// module build them here (a new NER from Python is always full size).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dataset/text/text_tokenizer.hpp"
#include "kesh/ner/ner_kesh_model.hpp"
#include "kesh/ner/ner_qvm_model.hpp"
#include "kesh/nn/concatenate.hpp"
#include "kesh/nn/embedding.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/loss.hpp"

namespace velmora::testing {

inline std::vector<dataset::TextTokenizerPtr> splitOnly() {
  return {dataset::NaiveSplitTokenizer::make(' ')};
}

// A "qvm_ner" backend over a small hashed input, splitting target words on
// spaces only.
inline std::shared_ptr<kesh::NER::NerQVMModel> smallQvmNer(
    const kesh::NER::TagToLabel& tags, uint32_t inputDim = 4096, uint32_t dim = 16,
    std::optional<data::FeatureEnhancementConfig> config = {}) {
  return std::make_shared<kesh::NER::NerQVMModel>(
      kesh::NER::NerQVMModel::buildModel(inputDim, dim, kesh::NER::numLabelsOf(tags)), "source",
      "tags", tags, splitOnly(), std::move(config));
}

// A "kesh_ner" backend: three id-string inputs over one "emb_1" table. The
// input dimension must cover the edge token 198.
inline std::shared_ptr<kesh::NER::NerKeshModel> smallKeshNer(const kesh::NER::TagToLabel& tags,
                                                             uint32_t inputDim = 256,
                                                             uint32_t dim = 8) {
  using namespace velmora::kesh;  // NOLINT: test fixture code
  // A donor that only supplies the embedding table, then transfer.
  auto tokens = Input::make(inputDim);
  auto next = Input::make(inputDim);
  auto previous = Input::make(inputDim);
  auto embedding = Embedding::make(dim, inputDim, "relu", false);
  embedding->setName("emb_1");
  auto joined = Concatenate::make()->applyToInputs({embedding->applyToInput(tokens),
                                                    embedding->applyToInput(next),
                                                    embedding->applyToInput(previous)});
  auto out = FullyConnected::make(2, 3 * dim, 1.0F, "softmax", nullptr, true, 4, 100)
                 ->applyToInput(joined);
  auto donor = std::make_shared<NER::NerKeshModel>(
      Model::make({tokens, next, previous}, {out},
                  {CategoricalCrossEntropy::make(out, Input::make(2))}),
      "source", "tags", NER::TagToLabel{{"O", 0}, {"X", 1}});
  return std::make_shared<NER::NerKeshModel>(*donor, "source", "tags", tags);
}

}  // namespace velmora::testing
