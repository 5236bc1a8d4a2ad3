#pragma once

// The backend of a sequence target: one output block of n_classes + 1
// neurons per position (the last one is end of sequence); a sequence is
// predicted one position at a time, each predicted token appended to the
// sample's target column before the next position is featurised.

#include <memory>
#include <optional>
#include <string>

#include "automl/config/parameter_map.hpp"
#include "automl/featurization/recurrent_featurizer.hpp"
#include "automl/qvm/backend.hpp"

namespace cereal {
class access;
class BinaryOutputArchive;
}

namespace velmora::serialization {
class BoundedBinaryInputArchive;
}

namespace velmora::automl::qvm {

// The class version of the old binary form.
inline constexpr uint32_t kQVMRecurrentClassifierClassVersion = 1;

// The neuron of [begin, end) with the highest activation, the lowest one on
// ties. Activations that are NaN or not above -3.4028235e38 never win; when
// none does, the first neuron of the range is the answer.
uint32_t blockArgMax(const kesh::KeshVector& vector, uint32_t begin, uint32_t end);

class QVMRecurrentClassifier final : public QVMBackend {
 public:
  QVMRecurrentClassifier(const ColumnDataTypes& data_types,
                         const UserTemporalRelationships& temporal_tracking_relationships,
                         const std::string& target_name,
                         const std::shared_ptr<SequenceDataType>& target,
                         const TabularOptions& tabular_options,
                         const std::optional<std::string>& model_config,
                         const ParameterMap& options);

  explicit QVMRecurrentClassifier(const ar::Archive& archive);

  kesh::History train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& train_metrics,
                      const DataSourcePtr& val_data, const std::vector<std::string>& val_metrics,
                      const std::vector<kesh::callbacks::CallbackPtr>& callbacks,
                      TrainOptions options, const kesh::DistributedCommPtr& comm,
                      const ExtraArguments& kwargs) final;
  kesh::History evaluate(const DataSourcePtr& data, const std::vector<std::string>& metrics,
                         bool sparse_inference, bool verbose, const ExtraArguments& kwargs) final;
  // The predicted sequence joined by the target delimiter.
  Prediction predict(const MapInput& sample, bool sparse_inference, bool return_predicted_class,
                     std::optional<uint32_t> top_k) final;
  Prediction predictBatch(const MapInputBatch& samples, bool sparse_inference,
                          bool return_predicted_class, std::optional<uint32_t> top_k) final;
  ar::ArchivePtr toArchive(bool with_optimizer) const final;
  kesh::ModelPtr model() const final { return _model; }
  void verifyCanDistribute() const final;

  const std::string& targetName() const { return _targetName; }
  const std::shared_ptr<SequenceDataType>& target() const { return _target; }
  const RecurrentFeaturizerPtr& recurrentFeaturizer() const { return _featurizer; }
  bool freezeHashTables() const { return _freezeHashTables; }

  // Old binary form (legacy_qvm_backends.cpp).
  void load(serialization::BoundedBinaryInputArchive& archive, uint32_t version);
  void save(cereal::BinaryOutputArchive& archive, uint32_t version) const;

 private:
  friend class cereal::access;
  QVMRecurrentClassifier() = default;

  // Refuses missing parts and a model whose output is not one block per
  // position.
  void checkParts() const;
  std::vector<std::string> generate(const MapInputBatch& samples, bool sparse_inference) const;

  std::string _targetName;
  std::shared_ptr<SequenceDataType> _target;
  kesh::ModelPtr _model;
  RecurrentFeaturizerPtr _featurizer;
  bool _freezeHashTables = true;
};

}  // namespace velmora::automl::qvm
