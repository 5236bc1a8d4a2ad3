#pragma once

// The QuorumVectorModel front end: chooses one backend from the target's
// column type and the options, forwards every operation to it (timing the
// main ones into the telemetry histograms), and reads and writes model files.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automl/config/parameter_map.hpp"
#include "automl/featurization/pretrained_base.hpp"
#include "automl/qvm/backend.hpp"

namespace velmora::automl::qvm {

// The class version written first in every model file.
inline constexpr uint32_t kQVMClassVersion = 3;

class QVM {
 public:
  QVM(ColumnDataTypes data_types, const UserTemporalRelationships& temporal_tracking_relationships,
      const std::string& target, char delimiter, const std::optional<std::string>& model_config,
      const ParameterMap& options);

  kesh::History train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& train_metrics,
                      const DataSourcePtr& val_data, const std::vector<std::string>& val_metrics,
                      const std::vector<kesh::callbacks::CallbackPtr>& callbacks,
                      const TrainOptions& options, const kesh::DistributedCommPtr& comm,
                      const ExtraArguments& kwargs);
  void trainBatch(const MapInputBatch& batch, float learning_rate);
  void setOutputSparsity(float sparsity, bool rebuild_hash_tables);
  kesh::History evaluate(const DataSourcePtr& data, const std::vector<std::string>& metrics,
                         bool sparse_inference, bool verbose, const ExtraArguments& kwargs);
  Prediction predict(const MapInput& sample, bool sparse_inference, bool return_predicted_class,
                     std::optional<uint32_t> top_k);
  Prediction predictBatch(const MapInputBatch& samples, bool sparse_inference,
                          bool return_predicted_class, std::optional<uint32_t> top_k);
  kesh::ModelPtr model() const { return _backend->model(); }
  void setModel(const kesh::ModelPtr& model) { _backend->setModel(model); }
  void verifyCanDistribute() const { _backend->verifyCanDistribute(); }
  Explanations explain(const MapInput& sample, const std::optional<Label>& target_class);
  Embeddings embedding(const MapInputBatch& samples) { return _backend->embedding(samples); }
  std::vector<float> entityEmbedding(const Label& label) {
    return _backend->entityEmbedding(label);
  }
  std::string className(uint32_t class_id) const { return _backend->className(class_id); }
  void saveCppClassifier(const std::string& save_path) const {
    _backend->saveCppClassifier(save_path);
  }
  TextDatasetConfig textDatasetConfig() const { return _backend->textDatasetConfig(); }
  // The backend's featurizer, empty when it has none.
  FeaturizerPtr featurizer() const { return _backend->featurizer(); }
  void indexNodes(const DataSourcePtr& data) { _backend->indexNodes(data); }
  void clearGraph() { _backend->clearGraph(); }
  // Not timed.
  std::optional<kesh::History> coldstart(
      const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::optional<data::VariableLengthConfig>& variable_length, float learning_rate,
      uint32_t epochs, const std::vector<std::string>& train_metrics,
      const DataSourcePtr& val_data, const std::vector<std::string>& val_metrics,
      const std::vector<kesh::callbacks::CallbackPtr>& callbacks, const TrainOptions& options,
      const kesh::DistributedCommPtr& comm, const ExtraArguments& kwargs) {
    return _backend->coldstart(data, strong_column_names, weak_column_names, variable_length,
                               learning_rate, epochs, train_metrics, val_data, val_metrics,
                               callbacks, options, comm, kwargs);
  }

  // Extreme classification.
  void trainWithHashes(const MapInputBatch& batch, float learning_rate) {
    _backend->trainWithHashes(batch, learning_rate);
  }
  std::vector<std::vector<uint32_t>> predictHashesBatch(const MapInputBatch& samples,
                                                        bool sparse_inference,
                                                        bool force_non_empty,
                                                        std::optional<uint32_t> num_hashes) {
    return _backend->predictHashesBatch(samples, sparse_inference, force_non_empty, num_hashes);
  }
  void setDecodeParams(uint32_t top_k_to_return, uint32_t num_buckets_to_eval) {
    _backend->setDecodeParams(top_k_to_return, num_buckets_to_eval);
  }
  dataset::mach::MachIndexPtr getIndex() const { return _backend->getIndex(); }
  void setIndex(const dataset::mach::MachIndexPtr& index) { _backend->setIndex(index); }
  void setMachSamplingThreshold(float threshold) {
    _backend->setMachSamplingThreshold(threshold);
  }
  QVMBackend& mutableBackend() { return *_backend; }

  // Several extreme classifiers at once (qvm_multi_mach.cpp).
  using Ranked = std::vector<std::pair<uint32_t, double>>;
  using QVMList = std::vector<std::shared_ptr<QVM>>;
  // Per model, per sample: the model's decoded classes.
  static std::vector<std::vector<Ranked>> parallelInference(const QVMList& models,
                                                            const MapInputBatch& batch,
                                                            bool sparse_inference,
                                                            std::optional<uint32_t> top_k);
  // Per sample: the candidates of every single-hash model's best buckets,
  // scored by the sum of their bucket's activation over the models.
  static std::vector<Ranked> labelProbeMultipleMach(const QVMList& models,
                                                    const MapInputBatch& batch,
                                                    bool sparse_inference,
                                                    std::optional<uint32_t> top_k);
  static std::vector<std::vector<Ranked>> labelProbeMultipleShards(
      const std::vector<QVMList>& shards, const MapInputBatch& batch, bool sparse_inference,
      std::optional<uint32_t> top_k);
  // Rough memory cost, in bytes, of the LSH tables a sparse output layer
  // with output_dim neurons would build.
  static uint64_t estimateHashTableSize(uint32_t output_dim, std::optional<float> sparsity);

  // The output dim of every computation of the model, inputs first.
  std::vector<uint32_t> modelDims() const;
  // Whether the backend is the block-based (first-version) extreme
  // classifier.
  bool isV1() const;
  // Replaces a block-based extreme classifier by the column-pipeline one
  // built from it (same model and index); any other backend stays.
  void migrateToMachV2();

  // The model file without optimizer state.
  void save(std::ostream& output) const;
  // The model file at `path`, with optimizer state; an existing file is
  // replaced only once the new one is complete.
  void checkpoint(const std::string& path);
  // `save` into the file at `path`, replacing it only once the new file is
  // complete.
  void saveFile(const std::string& path) const;
  static std::shared_ptr<QVM> load(std::istream& input);
  // A classifier over a pretrained base; the target must be categorical.
  static std::shared_ptr<QVM> overPretrainedBase(const ColumnDataTypes& data_types,
                                                 const std::string& target, char delimiter,
                                                 const PretrainedBasePtr& pretrained_base,
                                                 const ParameterMap& options);

  const QVMBackend& backend() const { return *_backend; }
  // A facade over a ready backend (a token-tags backend over a pretrained one).
  static std::shared_ptr<QVM> fromBackend(QVMBackendPtr backend) {
    std::shared_ptr<QVM> qvm(new QVM());
    qvm->_backend = std::move(backend);
    return qvm;
  }

 private:
  QVM() = default;
  void write(std::ostream& output, bool with_optimizer) const;

  QVMBackendPtr _backend;
  // Whether the last file written held optimizer state.
  mutable bool _saveOptimizer = false;
};

using QVMPtr = std::shared_ptr<QVM>;

// True for one neighbours and one node-id column, false for none of either;
// any other combination throws std::invalid_argument.
bool hasGraphInputs(const ColumnDataTypes& data_types);

// The "Target data type ... is not valid" message with the supported targets.
[[noreturn]] void throwUnsupportedTarget(const DataTypePtr& target, bool graph);

}  // namespace velmora::automl::qvm
