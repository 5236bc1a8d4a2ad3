#pragma once

// Exports what is needed to run a trained text classifier outside the QVM:
// the featurizer, the network and, for two classes, the decision threshold,
// all in one file.

#include <optional>
#include <string>

#include "automl/featurization/featurizer.hpp"
#include "kesh/train/model.hpp"

namespace velmora::automl::qvm {

class CppClassifier {
 public:
  // The model must be exactly Input -> Embedding -> FullyConnected with one
  // categorical cross-entropy loss (std::invalid_argument "Model
  // architecture is not compatible for use with CppClassifier."); a
  // threshold needs an output dim of 2 ("Binary classifier must have output
  // dim=2.").
  CppClassifier(FeaturizerPtr featurizer, kesh::ModelPtr model,
                std::optional<float> binary_prediction_threshold);

  // A binary cereal archive with nothing before it: the featurizer and the
  // model as shared-pointer records in their class-graph forms, then one
  // byte (1 without a threshold, 0 with one, followed by the float). A
  // failed save leaves an existing file at `path` as it was.
  void save(const std::string& path) const;

 private:
  FeaturizerPtr _featurizer;
  kesh::ModelPtr _model;
  std::optional<float> _binaryPredictionThreshold;
};

}  // namespace velmora::automl::qvm
