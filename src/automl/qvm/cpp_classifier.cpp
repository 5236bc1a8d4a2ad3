/*
 * Checks that a model has the one layout the export supports and writes the featurizer, the model
 * and an optional threshold into a single binary file. The constructor does all the checking, so
 * save runs only on an object that has already passed it.
 */
#include "archive/cereal_archives.hpp"

#include "automl/qvm/cpp_classifier.hpp"

#include <stdexcept>
#include <utility>

#include "kesh/nn/embedding.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/model_cereal.hpp"
#include "module/staged_save.hpp"

namespace velmora::automl::qvm {

namespace {

template <class OpType>
bool computes(const kesh::ComputationPtr& computation) {
  // True when the computation's op is OpType or a type derived from it.
  return std::dynamic_pointer_cast<OpType>(computation->op()) != nullptr;
}

bool exportable(const kesh::Model& model) {
  const auto order = model.computationOrder();
  // Order matters: the same three ops in another order, a fourth computation or a second loss are
  // all refused.
  return order.size() == 3 && computes<kesh::Input>(order[0]) &&
         computes<kesh::Embedding>(order[1]) && computes<kesh::FullyConnected>(order[2]) &&
         model.losses().size() == 1 &&
         std::dynamic_pointer_cast<kesh::CategoricalCrossEntropy>(model.losses()[0]) != nullptr;
}

}  // namespace

CppClassifier::CppClassifier(FeaturizerPtr featurizer, kesh::ModelPtr model,
                             std::optional<float> binary_prediction_threshold)
    : _featurizer(std::move(featurizer)),
      _model(std::move(model)),
      _binaryPredictionThreshold(binary_prediction_threshold) {
  if (!_featurizer || !_model || !exportable(*_model)) {
    throw std::invalid_argument("Model architecture is not compatible for use with CppClassifier.");
  }
  // Only the first output's dim is checked.
  if (_binaryPredictionThreshold && _model->outputs().at(0)->dim() != 2) {
    throw std::invalid_argument("Binary classifier must have output dim=2.");
  }
}

void CppClassifier::save(const std::string& path) const {
  writeFileReplacing(path, [this](std::ostream& output) {
    cereal::BinaryOutputArchive archive(output);
    archive(_featurizer, _model);
    // Example: with a threshold of 0.7 the archive gets false and then 0.7; without one it gets
    // true and nothing more.
    const bool absent = !_binaryPredictionThreshold.has_value();
    archive(absent);
    if (!absent) {
      archive(*_binaryPredictionThreshold);
    }
  });
}

}  // namespace velmora::automl::qvm
