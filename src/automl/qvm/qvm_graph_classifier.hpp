#pragma once

// The backend of node classification on a graph: a graph featuriser (whose
// state holds the graph) feeding a single-output classifier around a fixed
// two-input network (hashed row features; neighbour ids).

#include <memory>
#include <optional>
#include <string>

#include "automl/featurization/graph_featurizer.hpp"
#include "automl/qvm/backend.hpp"
#include "automl/qvm/classifier.hpp"

namespace cereal {
class access;
}

namespace velmora::serialization {
class BoundedBinaryInputArchive;
}

namespace velmora::automl::qvm {

// The class version of the old binary form.
inline constexpr uint32_t kQVMGraphClassifierClassVersion = 1;

// The network of the graph backend for n classes.
kesh::ModelPtr buildGraphModel(uint32_t n_classes);

class QVMGraphClassifier final : public QVMBackend {
 public:
  // Throws exceptions::NotImplemented for a string target and
  // std::invalid_argument for a target without n_classes.
  QVMGraphClassifier(const ColumnDataTypes& data_types,
                     const std::shared_ptr<CategoricalDataType>& target,
                     const std::string& target_name, const TabularOptions& tabular_options);

  explicit QVMGraphClassifier(const ar::Archive& archive);

  kesh::History train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& train_metrics,
                      const DataSourcePtr& val_data, const std::vector<std::string>& val_metrics,
                      const std::vector<kesh::callbacks::CallbackPtr>& callbacks,
                      TrainOptions options, const kesh::DistributedCommPtr& comm,
                      const ExtraArguments& kwargs) final;
  kesh::History evaluate(const DataSourcePtr& data, const std::vector<std::string>& metrics,
                         bool sparse_inference, bool verbose, const ExtraArguments& kwargs) final;
  Prediction predict(const MapInput& sample, bool sparse_inference, bool return_predicted_class,
                     std::optional<uint32_t> top_k) final;
  Prediction predictBatch(const MapInputBatch& samples, bool sparse_inference,
                          bool return_predicted_class, std::optional<uint32_t> top_k) final;
  ar::ArchivePtr toArchive(bool with_optimizer) const final;
  kesh::ModelPtr model() const final { return _classifier->model(); }
  void indexNodes(const DataSourcePtr& data) final;
  void clearGraph() final;

  const utils::ClassifierPtr& classifier() const { return _classifier; }
  const GraphFeaturizerPtr& graphFeaturizer() const { return _featurizer; }

  // Old binary form, read only (legacy_qvm_backends.cpp).
  void load(serialization::BoundedBinaryInputArchive& archive, uint32_t version);

 private:
  friend class cereal::access;
  QVMGraphClassifier() = default;

  utils::ClassifierPtr _classifier;
  GraphFeaturizerPtr _featurizer;
};

}  // namespace velmora::automl::qvm
