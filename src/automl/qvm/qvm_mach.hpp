#pragma once

// The extreme-classification backend: every class id owns a few of many
// output buckets (a MachIndex kept in the featurizer's state); the model
// predicts buckets and classes are decoded from the best buckets' entity
// lists.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "automl/config/parameter_map.hpp"
#include "automl/featurization/mach_featurizer.hpp"
#include "automl/qvm/backend.hpp"
#include "automl/qvm/balancing_samples.hpp"
#include "automl/qvm/bucket_sampler.hpp"
#include "automl/qvm/classifier.hpp"
#include "automl/qvm/mach_common.hpp"
#include "automl/qvm/mach_info.hpp"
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
inline constexpr uint32_t kQVMMachClassVersion = 5;

class QVMMach final : public QVMBackend {
 public:
  QVMMach(const ColumnDataTypes& data_types,
          const UserTemporalRelationships& temporal_tracking_relationships,
          const std::string& target_name, const std::shared_ptr<CategoricalDataType>& target,
          const TabularOptions& tabular_options, const std::optional<std::string>& model_config,
          ParameterMap options);
  explicit QVMMach(const ar::Archive& archive);
  // A block-based classifier carried over: its model and index shared, its
  // text block re-expressed as a column transformation that gives the same
  // features, its balancing store converted. Prints nothing and leaves the
  // output layer's sampling as the old model had it.
  explicit QVMMach(const MachInfo& info);

  kesh::History train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                      const std::vector<std::string>& train_metrics,
                      const DataSourcePtr& val_data, const std::vector<std::string>& val_metrics,
                      const std::vector<kesh::callbacks::CallbackPtr>& callbacks,
                      TrainOptions options, const kesh::DistributedCommPtr& comm,
                      const ExtraArguments& kwargs) final;
  std::optional<kesh::History> coldstart(
      const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::optional<data::VariableLengthConfig>& variable_length, float learning_rate,
      uint32_t epochs, const std::vector<std::string>& train_metrics,
      const DataSourcePtr& val_data, const std::vector<std::string>& val_metrics,
      const std::vector<kesh::callbacks::CallbackPtr>& callbacks, TrainOptions options,
      const kesh::DistributedCommPtr& comm, const ExtraArguments& kwargs) final;
  void trainBatch(const MapInputBatch& batch, float learning_rate) final;
  void trainWithHashes(const MapInputBatch& batch, float learning_rate) final;
  kesh::History evaluate(const DataSourcePtr& data, const std::vector<std::string>& metrics,
                         bool sparse_inference, bool verbose, const ExtraArguments& kwargs) final;
  Prediction predict(const MapInput& sample, bool sparse_inference, bool return_predicted_class,
                     std::optional<uint32_t> top_k) final;
  Prediction predictBatch(const MapInputBatch& samples, bool sparse_inference,
                          bool return_predicted_class, std::optional<uint32_t> top_k) final;
  std::vector<std::vector<uint32_t>> predictHashesBatch(const MapInputBatch& samples,
                                                        bool sparse_inference,
                                                        bool force_non_empty,
                                                        std::optional<uint32_t> num_hashes) final;
  std::vector<std::vector<std::pair<uint32_t, double>>> scoreBatch(
      const MapInputBatch& samples, const std::vector<std::vector<Label>>& classes,
      std::optional<uint32_t> top_k) final;
  std::vector<uint32_t> outputCorrectness(const MapInputBatch& samples,
                                          const std::vector<uint32_t>& labels,
                                          bool sparse_inference,
                                          std::optional<uint32_t> num_hashes) final;
  Prediction predictActivationsBatch(const MapInputBatch& samples, bool sparse_inference) final;
  ar::ArchivePtr toArchive(bool with_optimizer) const final;
  kesh::ModelPtr model() const final { return _classifier->model(); }
  void setModel(const kesh::ModelPtr& model) final { _classifier->setModel(model); }
  FeaturizerPtr featurizer() const final { return _featurizer; }
  void verifyCanDistribute() const final;
  std::vector<float> entityEmbedding(const Label& label) final;
  TextDatasetConfig textDatasetConfig() const final;
  void setDecodeParams(uint32_t top_k_to_return, uint32_t num_buckets_to_eval) final;
  dataset::mach::MachIndexPtr getIndex() const final;
  void setIndex(const dataset::mach::MachIndexPtr& index) final;
  void setMachSamplingThreshold(float threshold) final;
  void insertNewDocIds(const DataSourcePtr& data) final;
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
  kesh::History coldStartWithBalancingSamples(
      const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names, float learning_rate, uint32_t epochs,
      const std::vector<std::string>& train_metrics,
      const std::vector<kesh::callbacks::CallbackPtr>& callbacks, const TrainOptions& options,
      const std::optional<data::VariableLengthConfig>& variable_length) final;
  // Creates the balancing store unless there is one (then nothing changes).
  void enableRlhf(uint32_t num_balancing_docs, uint32_t num_balancing_samples_per_doc) final;
  const std::optional<BalancingSamples>& balancingSamples() const { return _balancing; }

  // The slice sizes of document introduction (tests compare slicings); not
  // saved.
  void setIntroductionSlices(mach::IntroductionSlices slices) { _introductionSlices = slices; }
  // How many times introduction has scored the made-up texts of the generic
  // buckets: once per model state (tests count them).
  uint64_t genericBucketComputations() const { return _genericBuckets.computations(); }

  // Picks how the output layer chooses active neurons. While only a few
  // buckets are in use (some, but no more than the threshold's share), the
  // index knows where the classes are and drives sampling; otherwise an
  // autotuned LSH index does.
  void updateSamplingStrategy();

  // Prefixed name to metric: precision@k, recall@k (classes decoded through
  // the index), hash_precision@k, hash_recall@k (buckets) and loss.
  kesh::metrics::MetricMap getMetrics(const std::vector<std::string>& names,
                                      const std::string& prefix) const;

  uint32_t defaultTopKToReturn() const { return _defaultTopKToReturn; }
  uint32_t numBucketsToEval() const { return _numBucketsToEval; }
  float machSamplingThreshold() const { return _machSamplingThreshold; }

  // The decoded classes of every sample, best first. When `interruptible`,
  // the interrupt check (kesh::python::CtrlCCheck) runs before every model
  // pass, so the caller must be on the thread that may run it (never inside
  // a parallel loop).
  std::vector<std::vector<std::pair<uint32_t, double>>> predictImpl(
      const MapInputBatch& samples, bool sparse_inference, bool return_predicted_class,
      std::optional<uint32_t> top_k, bool interruptible);

  const MachFeaturizerPtr& machFeaturizer() const { return _featurizer; }

  // Old binary form (legacy_qvm_mach.cpp): the build version string, the
  // version check, the classifier, the featurizer, the decode settings, the
  // sampling threshold and the optional balancing store.
  void load(serialization::BoundedBinaryInputArchive& archive, uint32_t version);
  void save(cereal::BinaryOutputArchive& archive, uint32_t version) const;

 private:
  friend class cereal::access;
  QVMMach() = default;

  // Refuses a loaded model whose output is not one neuron per bucket of the
  // index (decoding reads activations at the index's bucket ids).
  void checkParts() const;

  // Rows of the source into the balancing store when RLHF is on.
  void addBalancingSamples(const DataSourcePtr& data,
                           const std::vector<std::string>& strong_column_names,
                           const std::vector<std::string>& weak_column_names,
                           const std::optional<data::VariableLengthConfig>& variable_length);
  // The rows addBalancingSamples puts into the store, read and featurised
  // but not kept (none without RLHF); rows of a class for which
  // `drop_class` holds are left out. The source is left rewound.
  std::optional<data::ColumnMap> readBalancingSamples(
      const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::optional<data::VariableLengthConfig>& variable_length,
      const std::function<bool(uint32_t)>& drop_class = nullptr);

  using FeedbackSamples = std::vector<std::pair<std::string, std::vector<uint32_t>>>;
  // Trains on the feedback samples mixed with n_balancing stored rows.
  void teach(const FeedbackSamples& samples, uint64_t n_balancing, float learning_rate,
             uint32_t epochs, uint32_t batch_size);
  // Trains on the shuffled columns without a validation set.
  kesh::History trainOnColumns(data::ColumnMap columns, float learning_rate, uint32_t epochs,
                               const std::vector<std::string>& metrics,
                               const std::vector<kesh::callbacks::CallbackPtr>& callbacks,
                               const TrainOptions& options);
  FeedbackSamples getAssociateSamples(
      const std::vector<std::pair<std::string, std::string>>& pairs, uint32_t n_buckets,
      uint32_t n_association_samples, bool force_non_empty);

  // The settings of an introduction call, checked against the index; with
  // load balancing, the model's generic buckets too.
  mach::BucketChoice introductionChoice(std::optional<uint32_t> num_buckets_to_sample,
                                        uint32_t num_random_hashes, bool load_balancing,
                                        bool sort_random_hashes) const;
  // The model's output for texts of the text input's column (introduction
  // texts, made-up texts), without sparsity.
  std::shared_ptr<kesh::Tensor> scoreIntroductionTexts(const data::ColumnMap& texts) const;
  // The texts a slice of documents is introduced from: with
  // fast_approximation the cold-start fast text, otherwise the whole text
  // (the strong then the weak columns, words apart); one row per document.
  data::ColumnMap introductionTexts(const data::ColumnMap& documents,
                                    const std::vector<std::string>& strong_column_names,
                                    const std::vector<std::string>& weak_column_names,
                                    bool fast_approximation) const;
  // The model's inputs for rows of introduction texts or samples.
  using Featurize = std::function<data::TensorList(const data::ColumnMap&)>;
  // Places one class from rows that each vote once (a document's whole
  // text, or several samples), then puts its buckets into the frozen hash
  // tables of sparse inference under every row.
  void introduceClass(const data::ColumnMap& rows, uint32_t label,
                      const mach::BucketChoice& choice, const Featurize& featurize);
  // Puts the buckets of ids[r] into the output layer's frozen hash tables
  // under the hash codes of row r of `rows` (mach::addToSparseIndex), for
  // the rows whose class the index holds (with `placed`, holds as placed
  // there); `changes`, when given, keeps the table buckets before they
  // change.
  void addToSparseIndex(const data::ColumnMap& rows, const std::vector<uint32_t>& ids,
                        const Featurize& featurize,
                        mach::SparseIndexChanges* changes = nullptr,
                        const mach::PlacedClasses* placed = nullptr);

  utils::ClassifierPtr _classifier;
  MachFeaturizerPtr _featurizer;
  uint32_t _defaultTopKToReturn = 5;
  uint32_t _numBucketsToEval = 25;
  float _machSamplingThreshold = 0.01F;
  std::optional<BalancingSamples> _balancing;
  mach::IntroductionSlices _introductionSlices;
  // The generic buckets of load balancing for the model's current state;
  // not saved.
  mutable mach::GenericBucketCache _genericBuckets;
};

}  // namespace velmora::automl::qvm
