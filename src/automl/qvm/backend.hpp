#pragma once

// The interface every QVM backend implements, the per-call training settings
// and the small helpers several backends share. Results that Python sees are
// native values here (histories, class ids, output tensors); the binding
// turns them into Python objects.

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "archive/archive.hpp"
#include "automl/featurization/featurizer.hpp"
#include "automl/types/data_types.hpp"
#include "dataset/columnar_inputs.hpp"
#include "dataset/data_sources.hpp"
#include "dataset/mach/mach_index.hpp"
#include "dataset/dataset_loader.hpp"
#include "kesh/train/callbacks.hpp"
#include "kesh/train/distributed.hpp"
#include "kesh/train/model.hpp"
#include "kesh/train/train_state.hpp"

namespace velmora::automl::qvm {

using dataset::MapInput;
using dataset::MapInputBatch;
using DataSourcePtr = std::shared_ptr<dataset::DataSource>;
// A class id or a class name.
using Label = std::variant<uint32_t, std::string>;

// The settings of one training call.
struct TrainOptions {
  TrainOptions();

  std::optional<uint64_t> batch_size;
  std::optional<uint64_t> max_in_memory_batches;
  std::optional<uint32_t> steps_per_validation;
  bool sparse_validation = false;
  bool verbose = true;
  std::optional<uint32_t> logging_interval;
  // The seed is drawn once, when the record is made; copies keep it.
  dataset::DatasetShuffleConfig shuffle_config;
};

// Per sentence of a token-tags prediction: each token's (tag, score)
// candidates, best first, and its (begin, end) UTF-8 byte offsets.
using SentenceTagCandidates = std::vector<std::vector<std::pair<std::string, float>>>;
using TokenOffsets = std::vector<std::pair<uint64_t, uint64_t>>;
struct TokenPredictions {
  std::vector<SentenceTagCandidates> tags;
  std::vector<TokenOffsets> offsets;
};

// What a prediction returns: predicted classes, or the output activations
// (all of them, or the top_k best of each row). `single` asks for one
// sample's shape (a plain class id, one-dimensional arrays). Regression
// predicts one number per sample (`values`), sequence models one string per
// sample (`sequences`); `single` then gives a plain number or string.
struct Prediction {
  std::optional<std::vector<uint32_t>> classes;
  kesh::TensorPtr activations;
  std::optional<uint32_t> top_k;
  bool single = false;
  // Query reformulation: per sample, the phrases found and their scores.
  std::optional<std::pair<std::vector<std::vector<std::string>>, std::vector<std::vector<float>>>>
      phrases;
  std::optional<std::vector<float>> values;
  std::optional<std::vector<std::string>> sequences;
  // Set by token-tags backends instead of classes and activations.
  std::shared_ptr<const TokenPredictions> tokens;
  // Decoded (class id, score) lists, best first, one per sample.
  std::optional<std::vector<std::vector<std::pair<uint32_t, double>>>> ranked;
};

// Rows of embedding values (rows x dim, row-major); `single` squeezes one row.
struct Embeddings {
  std::vector<float> values;
  size_t rows = 0;
  size_t dim = 0;
  bool single = false;
};

using Explanations = std::vector<std::pair<std::string, float>>;

// A temporal tracking relationship item: a column name or a ready config.
using TemporalItem = std::variant<std::string, TemporalConfig>;
using UserTemporalRelationships = std::map<std::string, std::vector<TemporalItem>>;

// The keyword arguments a backend reads itself ("splade_config",
// "use_splade_in_validation", "top_k"); the binding fills what it recognises.
struct ExtraArguments {
  std::optional<data::SpladeConfig> splade_config;
  bool use_splade_in_validation = false;
  // "top_k", read by query reformulation's evaluate.
  std::optional<uint32_t> top_k;
};

class QVMBackend {
 public:
  virtual ~QVMBackend() = default;

  virtual kesh::History train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                              const std::vector<std::string>& train_metrics,
                              const DataSourcePtr& val_data,
                              const std::vector<std::string>& val_metrics,
                              const std::vector<kesh::callbacks::CallbackPtr>& callbacks,
                              TrainOptions options, const kesh::DistributedCommPtr& comm,
                              const ExtraArguments& kwargs) = 0;
  virtual void trainBatch(const MapInputBatch& batch, float learning_rate);
  virtual void setOutputSparsity(float sparsity, bool rebuild_hash_tables);
  virtual kesh::History evaluate(const DataSourcePtr& data,
                                 const std::vector<std::string>& metrics, bool sparse_inference,
                                 bool verbose, const ExtraArguments& kwargs) = 0;
  virtual Prediction predict(const MapInput& sample, bool sparse_inference,
                             bool return_predicted_class, std::optional<uint32_t> top_k) = 0;
  virtual Prediction predictBatch(const MapInputBatch& samples, bool sparse_inference,
                                  bool return_predicted_class,
                                  std::optional<uint32_t> top_k) = 0;
  virtual ar::ArchivePtr toArchive(bool with_optimizer) const = 0;
  virtual kesh::ModelPtr model() const;
  virtual void setModel(const kesh::ModelPtr& model);
  // An empty pointer for backends without a featurizer; never throws.
  virtual FeaturizerPtr featurizer() const { return nullptr; }
  virtual void verifyCanDistribute() const;
  virtual Explanations explain(const MapInput& sample, const std::optional<Label>& target_class);
  virtual Embeddings embedding(const MapInputBatch& samples);
  virtual std::vector<float> entityEmbedding(const Label& label);
  virtual std::string className(uint32_t class_id) const;
  virtual TextDatasetConfig textDatasetConfig() const;
  // Graph backends: add a source's nodes to the graph; empty the graph.
  virtual void indexNodes(const DataSourcePtr& data);
  virtual void clearGraph();

  // Trains on raw documents (strong and weak text columns, no queries);
  // with zero epochs nothing is trained and there is no history.
  virtual std::optional<kesh::History> coldstart(
      const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::optional<data::VariableLengthConfig>& variable_length, float learning_rate,
      uint32_t epochs, const std::vector<std::string>& train_metrics,
      const DataSourcePtr& val_data, const std::vector<std::string>& val_metrics,
      const std::vector<kesh::callbacks::CallbackPtr>& callbacks, TrainOptions options,
      const kesh::DistributedCommPtr& comm, const ExtraArguments& kwargs);

  // Extreme classification (buckets and their index).
  virtual void trainWithHashes(const MapInputBatch& batch, float learning_rate);
  virtual std::vector<std::vector<uint32_t>> predictHashesBatch(
      const MapInputBatch& samples, bool sparse_inference, bool force_non_empty,
      std::optional<uint32_t> num_hashes);
  virtual Prediction predictActivationsBatch(const MapInputBatch& samples,
                                             bool sparse_inference);
  // Per sample: the given classes scored by their buckets, best first.
  virtual std::vector<std::vector<std::pair<uint32_t, double>>> scoreBatch(
      const MapInputBatch& samples, const std::vector<std::vector<Label>>& classes,
      std::optional<uint32_t> top_k);
  // Per sample: how many of its label's buckets are among the best buckets.
  virtual std::vector<uint32_t> outputCorrectness(const MapInputBatch& samples,
                                                  const std::vector<uint32_t>& labels,
                                                  bool sparse_inference,
                                                  std::optional<uint32_t> num_hashes);
  virtual void setDecodeParams(uint32_t top_k_to_return, uint32_t num_buckets_to_eval);
  virtual dataset::mach::MachIndexPtr getIndex() const;
  virtual void setIndex(const dataset::mach::MachIndexPtr& index);
  virtual void setMachSamplingThreshold(float threshold);
  virtual void insertNewDocIds(const DataSourcePtr& data);
  virtual void introduceDocuments(const DataSourcePtr& data,
                                  const std::vector<std::string>& strong_column_names,
                                  const std::vector<std::string>& weak_column_names,
                                  std::optional<uint32_t> num_buckets_to_sample,
                                  uint32_t num_random_hashes, bool load_balancing,
                                  bool fast_approximation, bool verbose, bool sort_random_hashes);
  virtual void introduceDocument(const MapInput& document,
                                 const std::vector<std::string>& strong_column_names,
                                 const std::vector<std::string>& weak_column_names,
                                 const Label& label, std::optional<uint32_t> num_buckets_to_sample,
                                 uint32_t num_random_hashes, bool load_balancing,
                                 bool sort_random_hashes);
  virtual void introduceLabel(const MapInputBatch& samples, const Label& label,
                              std::optional<uint32_t> num_buckets_to_sample,
                              uint32_t num_random_hashes, bool load_balancing,
                              bool sort_random_hashes);
  virtual void forget(const Label& label);
  virtual void associate(const std::vector<std::pair<std::string, std::string>>& pairs,
                         uint32_t n_buckets, uint32_t n_association_samples,
                         uint32_t n_balancing_samples, float learning_rate, uint32_t epochs,
                         bool force_non_empty, uint32_t batch_size);
  virtual void upvote(const std::vector<std::pair<std::string, uint32_t>>& pairs,
                      uint32_t n_upvote_samples, uint32_t n_balancing_samples,
                      float learning_rate, uint32_t epochs, uint32_t batch_size);
  virtual kesh::History associateTrain(
      const DataSourcePtr& balancing_data,
      const std::vector<std::pair<std::string, std::string>>& pairs, uint32_t n_buckets,
      uint32_t n_association_samples, float learning_rate, uint32_t epochs,
      const std::vector<std::string>& metrics, const TrainOptions& options);
  virtual kesh::History associateColdStart(
      const DataSourcePtr& balancing_data, const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names,
      const std::vector<std::pair<std::string, std::string>>& pairs, uint32_t n_buckets,
      uint32_t n_association_samples, float learning_rate, uint32_t epochs,
      const std::vector<std::string>& metrics, const TrainOptions& options);
  virtual kesh::History coldStartWithBalancingSamples(
      const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
      const std::vector<std::string>& weak_column_names, float learning_rate, uint32_t epochs,
      const std::vector<std::string>& train_metrics,
      const std::vector<kesh::callbacks::CallbackPtr>& callbacks, const TrainOptions& options,
      const std::optional<data::VariableLengthConfig>& variable_length);
  virtual void enableRlhf(uint32_t num_balancing_docs, uint32_t num_balancing_samples_per_doc);
  virtual void clearIndex();
  // Writes the classifier for use without the QVM front end (QVMClassifier).
  virtual void saveCppClassifier(const std::string& save_path) const;

  // The backend written as an archive tree under its "type".
  static std::unique_ptr<QVMBackend> fromArchive(const ar::Archive& archive);
};

using QVMBackendPtr = std::unique_ptr<QVMBackend>;

// The base's part of the old binary form is empty. Constrained to the exact
// base so that it never also matches a backend with functions of its own.
template <class Archive, class T>
  requires std::same_as<T, QVMBackend>
void serialize(Archive& /*archive*/, T& /*backend*/) {}

// Rows per batch of evaluation and validation loaders, and of training
// loaders whose options name no batch size.
inline constexpr size_t kEvaluationBatchSize = 2048;
inline constexpr size_t kDefaultTrainBatchSize = 2048;

// The shuffle settings of evaluation and validation loaders: the default
// buffer and a freshly drawn seed.
dataset::DatasetShuffleConfig evaluationShuffleConfig();

// "Method '<name>' is not supported for this type of model."
std::runtime_error notSupported(const std::string& name);

// The loader of validation rows (batches of kEvaluationBatchSize, never
// shuffled), or none without validation data. The rows get the SPLADE
// expansion only when the caller asks for it with "use_splade_in_validation".
data::LoaderPtr validationLoader(const Featurizer& featurizer, const DataSourcePtr& val_data,
                                 bool verbose, const ExtraArguments& kwargs);

// The shuffle settings of an evaluation or validation loader: a fresh seed.
dataset::DatasetShuffleConfig evaluationShuffleConfig();

// Column names and ready configs to configs: five categorical views (last
// 1, 2, 5, 10, 25 values) per categorical column, one numerical view of
// 4 x lookahead (or 4) steps per numerical column.
TemporalRelationships toTemporalConfigs(const ColumnDataTypes& data_types,
                                        const UserTemporalRelationships& relationships,
                                        uint32_t lookahead);

// (gradient, feature index) pairs ordered by |gradient|, largest first; the
// indices are 0..n-1 when none are given.
std::vector<std::pair<float, uint32_t>> sortGradientsWithIndices(
    const std::vector<float>& gradients, const std::optional<std::vector<uint32_t>>& indices);

}  // namespace velmora::automl::qvm
