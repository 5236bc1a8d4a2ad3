#pragma once

// Regression turned into classification: the target's range is split into
// equal-width bins and the network classifies rows into bins. To predict,
// we take the strongest bin and return its midpoint.

#include <memory>
#include <optional>
#include <string>

#include "automl/config/parameter_map.hpp"
#include "automl/qvm/backend.hpp"
#include "data/transformations/regression_binning.hpp"

namespace cereal {
class access;
class BinaryOutputArchive;
}

namespace velmora::serialization {
class BoundedBinaryInputArchive;
}

namespace velmora::automl::qvm {

// The class version of the old binary form.
inline constexpr uint32_t kQVMRegressionClassVersion = 1;

class QVMRegression final : public QVMBackend {
 public:
  // `n_bins` defaults to 100.
  QVMRegression(const ColumnDataTypes& data_types,
                const UserTemporalRelationships& temporal_tracking_relationships,
                const std::string& target_name, const NumericalDataType& target,
                std::optional<uint32_t> n_bins, const TabularOptions& tabular_options,
                const std::optional<std::string>& model_config, const ParameterMap& options);

  explicit QVMRegression(const ar::Archive& archive);

  kesh::History train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& train_metrics,
                      const DataSourcePtr& val_data, const std::vector<std::string>& val_metrics,
                      const std::vector<kesh::callbacks::CallbackPtr>& callbacks,
                      TrainOptions options, const kesh::DistributedCommPtr& comm,
                      const ExtraArguments& kwargs) final;
  kesh::History evaluate(const DataSourcePtr& data, const std::vector<std::string>& metrics,
                         bool sparse_inference, bool verbose, const ExtraArguments& kwargs) final;
  // One value per sample: the centre of the most activated bin.
  Prediction predict(const MapInput& sample, bool sparse_inference, bool return_predicted_class,
                     std::optional<uint32_t> top_k) final;
  Prediction predictBatch(const MapInputBatch& samples, bool sparse_inference,
                          bool return_predicted_class, std::optional<uint32_t> top_k) final;
  ar::ArchivePtr toArchive(bool with_optimizer) const final;
  kesh::ModelPtr model() const final { return _model; }
  FeaturizerPtr featurizer() const final { return _featurizer; }

  const std::shared_ptr<data::RegressionBinning>& regressionBinning() const {
    return _regressionBinning;
  }

  // Old binary form (legacy_qvm_backends.cpp): the build version string,
  // the version check, the model, the featurizer and the binning.
  void load(serialization::BoundedBinaryInputArchive& archive, uint32_t version);
  void save(cereal::BinaryOutputArchive& archive, uint32_t version) const;

 private:
  friend class cereal::access;
  QVMRegression() = default;

  // Refuses a model whose output is not one neuron per bin.
  void checkParts() const;
  float binValue(uint32_t bin) const;
  Prediction predictRows(const kesh::TensorList& inputs, bool sparse_inference,
                         bool single) const;

  kesh::ModelPtr _model;
  FeaturizerPtr _featurizer;
  std::shared_ptr<data::RegressionBinning> _regressionBinning;
};

}  // namespace velmora::automl::qvm
