#pragma once

// The block-based extreme-classification backend (first version): rows are
// featurised by two block factories (ordinary rows, and rows whose target
// already lists bucket ids); every class id owns a few buckets of a
// MachIndex held by the label block. It has no archive form: it is saved in
// the old binary form only and migrates into QVMMach (getMachInfo).

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "automl/config/parameter_map.hpp"
#include "automl/qvm/backend.hpp"
#include "automl/qvm/bucket_sampler.hpp"
#include "automl/qvm/classifier.hpp"
#include "automl/qvm/cold_start.hpp"
#include "automl/qvm/label_balancing_store.hpp"
#include "automl/qvm/mach_common.hpp"
#include "automl/qvm/mach_info.hpp"
#include "automl/qvm/tabular_dataset_factory.hpp"
#include "dataset/blocks/mach_block.hpp"
#include "kesh/train/metrics.hpp"

namespace cereal {
class access;
class BinaryOutputArchive;
}  // namespace cereal

namespace velmora::serialization {
class BoundedBinaryInputArchive;
}

namespace velmora::automl::qvm {

// The class version of the old binary form.
inline constexpr uint32_t kQVMMachClassifierClassVersion = 5;

class QVMMachClassifier final : public QVMBackend {
 public:
  QVMMachClassifier(const ColumnDataTypes& data_types,
                    const UserTemporalRelationships& temporal_tracking_relationships,
                    const std::string& target_name,
                    const std::shared_ptr<CategoricalDataType>& target,
                    uint32_t n_target_classes, bool integer_target,
                    const TabularOptions& tabular_options,
                    const std::optional<std::string>& model_config, ParameterMap options);

  kesh::History train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& train_metrics,
                      const DataSourcePtr& val_data, const std::vector<std::string>& val_metrics,
                      const std::vector<kesh::callbacks::CallbackPtr>& callbacks,
                      TrainOptions options, const kesh::DistributedCommPtr& comm,
                      const ExtraArguments& kwargs) final;
  void trainBatch(const MapInputBatch& batch, float learning_rate) final;
  void trainWithHashes(const MapInputBatch& batch, float learning_rate) final;
  kesh::History evaluate(const DataSourcePtr& data, const std::vector<std::string>& metrics,
                         bool sparse_inference, bool verbose, const ExtraArguments& kwargs) final;
  Prediction predict(const MapInput& sample, bool sparse_inference, bool return_predicted_class,
                     std::optional<uint32_t> top_k) final;
  Prediction predictBatch(const MapInputBatch& samples, bool sparse_inference,
                          bool return_predicted_class, std::optional<uint32_t> top_k) final;
  std::vector<std::vector<std::pair<uint32_t, double>>> scoreBatch(
      const MapInputBatch& samples, const std::vector<std::vector<Label>>& classes,
      std::optional<uint32_t> top_k) final;
  std::vector<uint32_t> outputCorrectness(const MapInputBatch& samples,
                                          const std::vector<uint32_t>& labels,
                                          bool sparse_inference,
                                          std::optional<uint32_t> num_hashes) final;
  std::optional<kesh::History> coldstart(
      const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::optional<data::VariableLengthConfig>& variable_length, float learning_rate,
      uint32_t epochs, const std::vector<std::string>& train_metrics,
      const DataSourcePtr& val_data, const std::vector<std::string>& val_metrics,
      const std::vector<kesh::callbacks::CallbackPtr>& callbacks, TrainOptions options,
      const kesh::DistributedCommPtr& comm, const ExtraArguments& kwargs) final;
  Embeddings embedding(const MapInputBatch& samples) final;
  std::vector<float> entityEmbedding(const Label& label) final;
  std::vector<std::vector<uint32_t>> predictHashesBatch(const MapInputBatch& samples,
                                                        bool sparse_inference,
                                                        bool force_non_empty,
                                                        std::optional<uint32_t> num_hashes) final;

  // Always throws std::invalid_argument "To archive is not supported for v1
  // mach.".
  ar::ArchivePtr toArchive(bool with_optimizer) const final;
  kesh::ModelPtr model() const final { return _classifier->model(); }
  void setModel(const kesh::ModelPtr& model) final { _classifier->setModel(model); }
  void verifyCanDistribute() const final;
  TextDatasetConfig textDatasetConfig() const final;
  void setDecodeParams(uint32_t top_k_to_return, uint32_t num_buckets_to_eval) final;
  dataset::mach::MachIndexPtr getIndex() const final { return _machLabelBlock->index(); }
  void setIndex(const dataset::mach::MachIndexPtr& index) final;
  void setMachSamplingThreshold(float threshold) final;

  void introduceDocuments(const DataSourcePtr& data,
                          const std::vector<std::string>& strong_column_names,
                          const std::vector<std::string>& weak_column_names,
                          std::optional<uint32_t> num_buckets_to_sample,
                          uint32_t num_random_hashes, bool load_balancing,
                          bool fast_approximation, bool verbose, bool sort_random_hashes) final;
  void introduceDocument(const MapInput& document,
                         const std::vector<std::string>& strong_column_names,
                         const std::vector<std::string>& weak_column_names, const Label& label,
                         std::optional<uint32_t> num_buckets_to_sample,
                         uint32_t num_random_hashes, bool load_balancing,
                         bool sort_random_hashes) final;
  void introduceLabel(const MapInputBatch& samples, const Label& label,
                      std::optional<uint32_t> num_buckets_to_sample, uint32_t num_random_hashes,
                      bool load_balancing, bool sort_random_hashes) final;
  void forget(const Label& label) final;
  void clearIndex() final;
  void associate(const std::vector<std::pair<std::string, std::string>>& pairs,
                 uint32_t n_buckets, uint32_t n_association_samples,
                 uint32_t n_balancing_samples, float learning_rate, uint32_t epochs,
                 bool force_non_empty, uint32_t batch_size) final;
  void upvote(const std::vector<std::pair<std::string, uint32_t>>& pairs,
              uint32_t n_upvote_samples, uint32_t n_balancing_samples, float learning_rate,
              uint32_t epochs, uint32_t batch_size) final;
  kesh::History associateTrain(const DataSourcePtr& balancing_data,
                               const std::vector<std::pair<std::string, std::string>>& pairs,
                               uint32_t n_buckets, uint32_t n_association_samples,
                               float learning_rate, uint32_t epochs,
                               const std::vector<std::string>& metrics,
                               const TrainOptions& options) final;
  kesh::History associateColdStart(
      const DataSourcePtr& balancing_data, const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::vector<std::pair<std::string, std::string>>& pairs, uint32_t n_buckets,
      uint32_t n_association_samples, float learning_rate, uint32_t epochs,
      const std::vector<std::string>& metrics, const TrainOptions& options) final;
  // Creates the balancing store unless there is one (then prints "rlhf
  // already enabled." and changes nothing).
  void enableRlhf(uint32_t num_balancing_docs, uint32_t num_balancing_samples_per_doc) final;

  // The decoded classes of every sample, best first; `interruptible` as for
  // QVMMach::predictImpl.
  std::vector<std::vector<std::pair<uint32_t, double>>> predictImpl(
      const MapInputBatch& samples, bool sparse_inference, std::optional<uint32_t> top_k,
      bool interruptible);

  // The record a QVMMach is built from: the model, text block and index
  // shared, the store copied. Throws std::invalid_argument for a model
  // whose input is not one text column featurised by a text block and the
  // tabular block; changes nothing.
  MachInfo getMachInfo() const;

  // The slice sizes of document introduction (tests compare slicings); not
  // saved.
  void setIntroductionSlices(mach::IntroductionSlices slices) { _introductionSlices = slices; }

  // Re-chooses the output layer's sampling from the index's fill.
  void updateSamplingStrategy();

  kesh::metrics::MetricMap getMetrics(const std::vector<std::string>& names,
                                      const std::string& prefix) const;

  uint32_t defaultTopKToReturn() const { return _defaultTopKToReturn; }
  uint32_t numBucketsToEval() const { return _numBucketsToEval; }
  float machSamplingThreshold() const { return _machSamplingThreshold; }
  const utils::ClassifierPtr& classifier() const { return _classifier; }
  const std::shared_ptr<dataset::mach::MachBlock>& machLabelBlock() const {
    return _machLabelBlock;
  }
  const TabularDatasetFactoryPtr& datasetFactory() const { return _datasetFactory; }
  const TabularDatasetFactoryPtr& preHashedLabelsDatasetFactory() const {
    return _preHashedLabelsDatasetFactory;
  }
  const std::optional<LabelBalancingStore>& rlhfSampler() const { return _rlhfSampler; }

  // Old binary form (legacy_qvm_mach_classifier.cpp): the build version
  // string, the version check, the classifier, the label block, the two
  // factories, the decode settings, the threshold and the optional store.
  void load(serialization::BoundedBinaryInputArchive& archive, uint32_t version);
  void save(cereal::BinaryOutputArchive& archive, uint32_t version) const;

 private:
  friend class cereal::access;
  QVMMachClassifier() = default;

  // The single text input column; std::invalid_argument otherwise.
  std::string textColumnForDocumentIntroduction() const;
  cold_start::ColdStartMetaDataPtr coldStartMetaData() const;

  // Up to 100000 rows of the source into the balancing store when RLHF is
  // on and no temporal history is kept.
  void addBalancingSamples(const DataSourcePtr& data);
  // The rows addBalancingSamples puts into the store, read and featurised
  // (inputs, buckets, class ids) but not kept yet; none when it keeps none.
  using BalancingRows = std::vector<dataset::InMemoryDatasetPtr>;
  std::optional<BalancingRows> readBalancingSamples(const DataSourcePtr& data);
  void keepBalancingSamples(const BalancingRows& rows);

  std::vector<std::vector<uint32_t>> predictHashesImpl(const MapInputBatch& samples,
                                                       bool sparse_inference,
                                                       bool force_non_empty,
                                                       std::optional<uint32_t> num_hashes);

  using FeedbackSamples = std::vector<std::pair<MapInput, std::vector<uint32_t>>>;
  FeedbackSamples targetBuckets(const std::vector<std::pair<MapInput, MapInput>>& pairs,
                                bool force_non_empty);
  void teach(const FeedbackSamples& samples, uint32_t n_buckets, uint32_t samples_per_pair,
             uint64_t n_balancing_samples, float learning_rate, uint32_t epochs,
             uint32_t batch_size);
  void insertIntoIndex(uint32_t label, const std::vector<uint32_t>& hashes);
  // The settings of an introduction call (load balancing is not read by
  // this backend), checked against the index.
  mach::BucketChoice introductionChoice(std::optional<uint32_t> num_buckets_to_sample,
                                        uint32_t num_random_hashes,
                                        bool sort_random_hashes) const;
  // Places one class from rows that each vote once (a document's whole
  // text, or several samples).
  void introduceClass(const data::ColumnMap& rows, uint32_t label,
                      const mach::BucketChoice& choice,
                      const mach::ClassIntroduction::Score& score);
  // The model's scores for rows of the text column.
  std::shared_ptr<kesh::Tensor> scoreTexts(const data::ColumnMap& texts,
                                           const std::string& text_column) const;

  utils::ClassifierPtr _classifier;
  std::shared_ptr<dataset::mach::MachBlock> _machLabelBlock;
  TabularDatasetFactoryPtr _datasetFactory;
  TabularDatasetFactoryPtr _preHashedLabelsDatasetFactory;
  mach::IntroductionSlices _introductionSlices;
  uint32_t _defaultTopKToReturn = 5;
  uint32_t _numBucketsToEval = 25;
  float _machSamplingThreshold = 0.01F;
  std::optional<LabelBalancingStore> _rlhfSampler;
};

}  // namespace velmora::automl::qvm
