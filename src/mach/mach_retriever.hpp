#pragma once

// MachRetriever maps text to integer ids by way of MACH buckets. The text
// column becomes hashed sparse features, a small model produces a score for
// each bucket, and the MachIndex in the State assigns each id a handful of
// buckets and converts bucket scores into id scores. An id is added either
// by training (its buckets are random, derived from the id) or by
// introduction (it takes the buckets the model already favours for the
// document's text). Feedback (upvote, associate) fine-tunes the model on a
// few pairs, mixed with balancing samples kept from earlier training.
//
// One call at a time per retriever: operations change the model, the index
// or the memory without a lock (the Python bindings let one changing call
// run at a time, python_bindings/changing_calls.hpp). Queries run their
// rows in parallel.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "archive/archive.hpp"
#include "automl/qvm/bucket_sampler.hpp"
#include "data/column_map.hpp"
#include "data/column_map_iterators.hpp"
#include "data/tensor_conversion.hpp"
#include "data/transformations/variable_length_cold_start.hpp"
#include "kesh/train/train_state.hpp"

namespace velmora::data {
class State;
class Transformation;
struct SpladeConfig;
}  // namespace velmora::data

namespace velmora::dataset::mach {
class MachIndex;
}  // namespace velmora::dataset::mach

namespace velmora::automl::qvm::mach {
class SparseIndexChanges;
}  // namespace velmora::automl::qvm::mach

namespace velmora::kesh {
class Model;
class Tensor;
namespace callbacks {
class Callback;
}  // namespace callbacks
namespace metrics {
class Metric;
}  // namespace metrics
}  // namespace velmora::kesh

namespace velmora::mach {

class MachConfig;

struct MachTrainOptions {
  uint64_t batch_size = 2048;
  // When given, bounds the loader's memory: it never buffers more batches.
  std::optional<uint64_t> max_in_memory_batches;
  bool verbose = true;
  // Called by the trainer while it trains; ends training by throwing.
  std::function<void()> interrupt_check;
};

struct MachColdStartOptions : MachTrainOptions {
  std::optional<data::VariableLengthConfig> variable_length = data::VariableLengthConfig();
  std::shared_ptr<data::SpladeConfig> splade_config;
};

struct MachEvaluateOptions {
  bool verbose = true;
  bool use_sparsity = false;
};

// Per query, (id, score) pairs, best first.
using IdScores = std::vector<std::pair<uint32_t, double>>;
using IdScoresBatch = std::vector<IdScores>;
using CandidateSets = std::vector<std::unordered_set<uint32_t>>;
// One model output per retriever of an ensemble.
using Outputs = std::vector<std::shared_ptr<kesh::Tensor>>;
using CallbackList = std::vector<std::shared_ptr<kesh::callbacks::Callback>>;
// Prefixed metric name -> metric, as the trainer takes them.
using MetricMap = std::map<std::string, std::shared_ptr<kesh::metrics::Metric>>;

class MachRetriever {
 public:
  explicit MachRetriever(const MachConfig& config);
  // Reads toArchive's form; fails with the archive's and the transformation
  // registry's errors.
  explicit MachRetriever(const ar::Archive& archive);

  // The fields of the class as a Map; the model's optimizer state only with
  // `with_optimizer`. "freeze_hash_tables_epoch" is written when set.
  ar::ArchivePtr toArchive(bool with_optimizer) const;
  // Writes beside the file, then renames, so a failed save leaves an
  // existing file as it was.
  void save(const std::string& filename, bool with_optimizer) const;
  static std::shared_ptr<MachRetriever> load(const std::string& filename);

  // --- training, cold start, evaluation ---------------------------------

  // Metric names are checked first; then every id of the data enters the
  // index, then the model trains. History entries are prefixed "train_".
  kesh::History train(const data::ColumnMapIteratorPtr& data, float learning_rate,
                      uint32_t epochs, const std::vector<std::string>& metrics,
                      const CallbackList& callbacks, const MachTrainOptions& options);
  // Trains on text made from the strong and weak columns.
  kesh::History coldstart(const data::ColumnMapIteratorPtr& data,
                          const std::vector<std::string>& strong_cols,
                          const std::vector<std::string>& weak_cols, float learning_rate,
                          uint32_t epochs, const std::vector<std::string>& metrics,
                          const CallbackList& callbacks, const MachColdStartOptions& options);
  // Changes nothing; every id of the data must be in the index.
  kesh::History evaluate(const data::ColumnMapIteratorPtr& data,
                         const std::vector<std::string>& metrics,
                         const MachEvaluateOptions& options);

  // --- introduction and feedback ----------------------------------------

  // New ids (one per row) with buckets chosen from the model's scores for
  // their text. Every check runs before any id enters the index; a document
  // whose strong and weak columns hold nothing but white space
  // (text::isBlank) is refused ("Document <id> has no text to be found by:
  // ..."). The batch
  // is worked through in slices of documents and of scored texts (see
  // setIntroductionSlices), so its size sets no more than the index's
  // growth; the buckets are those one pass over the batch would choose.
  void introduce(const data::ColumnMap& batch, const std::vector<std::string>& strong_cols,
                 const std::vector<std::string>& weak_cols, bool text_augmentation,
                 std::optional<uint32_t> n_buckets_to_sample, uint32_t n_random_hashes,
                 bool load_balancing, bool sort_random_hashes);
  // The slice sizes of introduce (tests compare slicings); not saved.
  void setIntroductionSlices(automl::qvm::mach::IntroductionSlices slices) {
    _introductionSlices = slices;
  }
  // How many times introduce has scored the made-up texts of the generic
  // buckets: once per model state (tests count them).
  uint64_t genericBucketComputations() const { return _genericBuckets.computations(); }
  // Removes the ids, in order, from the index; stops at the first unknown
  // id. The model and the balancing samples stay as they are.
  void erase(const std::vector<uint32_t>& ids);
  // Removes every id from the index; the model and the balancing samples
  // stay as they are.
  void clear();
  // Feedback training: the interrupt check (kesh::python::CtrlCCheck) runs
  // before every training batch, so an interrupted call keeps the batches
  // it finished (each batch's update whole) and trains no further.
  void upvote(const data::ColumnMap& upvotes, uint32_t n_upvote_samples,
              uint32_t n_balancing_samples, float learning_rate, uint32_t epochs,
              uint64_t batch_size);
  void associate(const data::ColumnMap& sources, const data::ColumnMap& targets,
                 uint32_t n_buckets, uint32_t n_association_samples,
                 uint32_t n_balancing_samples, float learning_rate, uint32_t epochs,
                 bool force_non_empty, uint64_t batch_size);

  // --- queries ----------------------------------------------------------

  // A query of nothing but white space (text::isBlank; the empty text
  // included) gets an empty list and is not scored; the other rows are
  // answered as alone.
  IdScoresBatch search(const data::ColumnMap& queries, uint32_t top_k, bool sparse_inference);
  IdScoresBatch rank(const data::ColumnMap& queries, const CandidateSets& candidates,
                     std::optional<uint32_t> top_k, bool sparse_inference);
  static IdScoresBatch ensembleSearch(const std::vector<std::shared_ptr<MachRetriever>>& retrievers,
                                      const std::vector<std::string>& queries, uint32_t top_k);
  static IdScoresBatch ensembleRank(const std::vector<std::shared_ptr<MachRetriever>>& retrievers,
                                    const std::vector<std::string>& queries,
                                    const CandidateSets& candidates, uint32_t top_k);

  // The K best buckets of every row, best first (ties: the larger bucket).
  std::vector<std::vector<uint32_t>> predictBuckets(const data::ColumnMap& columns,
                                                    bool sparse_inference,
                                                    std::optional<uint32_t> k,
                                                    bool force_non_empty);

  // Throws std::invalid_argument "Transformation state does not contain
  // MachIndex." when the State holds none.
  const std::shared_ptr<dataset::mach::MachIndex>& index() const;
  const std::shared_ptr<data::State>& state() const { return _state; }
  const std::shared_ptr<kesh::Model>& model() const { return _model; }
  const std::string& textColumn() const { return _textColumn; }
  const std::string& idColumn() const { return _idColumn; }
  uint32_t nBucketsToEval() const { return _nBucketsToEval; }
  float machSamplingThreshold() const { return _machSamplingThreshold; }
  std::optional<uint32_t> freezeHashTablesEpoch() const { return _freezeHashTablesEpoch; }

  // Name -> metric for the names (see train), each stored under prefix +
  // name.
  MetricMap makeMetrics(
      const std::vector<std::string>& names, const std::string& prefix) const;

  // Adapts the output layer's neuron sampling to the share of non-empty
  // buckets: the index's buckets at or below the threshold, autotuned LSH
  // again above it.
  void updateSamplingStrategy();

 private:
  void insertNewIds(const data::ColumnMapIteratorPtr& data);
  kesh::History trainOnIterator(const data::ColumnMapIteratorPtr& data, float learning_rate,
                                uint32_t epochs,
                                const MetricMap& metrics,
                                const CallbackList& callbacks, const MachTrainOptions& options);
  // Every retriever's scores for the queries (a column named after the
  // first retriever's text column); retrievers run in parallel only for a
  // single query. The caller passes one slice of its queries at a time.
  // The interrupt check runs on the calling thread: before every model
  // pass of retrievers run one after the other, and once before retrievers
  // run in parallel.
  static Outputs ensembleOutputs(const std::vector<std::shared_ptr<MachRetriever>>& retrievers,
                                 const std::vector<std::string>& queries);
  std::shared_ptr<data::Transformation> coldStartTransform(
      const std::vector<std::string>& strong_cols, const std::vector<std::string>& weak_cols,
      std::optional<data::VariableLengthConfig> variable_length,
      const std::shared_ptr<data::SpladeConfig>& splade) const;
  std::shared_ptr<data::Transformation> coldStartAugmentation(
      const std::vector<std::string>& strong_cols, const std::vector<std::string>& weak_cols,
      const std::optional<data::VariableLengthConfig>& variable_length) const;
  // The batch with the text column holding each document's whole text:
  // without text augmentation the weak then the strong columns joined
  // without a separator; with it the strong then the weak columns joined by
  // a blank.
  data::ColumnMap wholeTexts(const data::ColumnMap& batch,
                             const std::vector<std::string>& strong_cols,
                             const std::vector<std::string>& weak_cols,
                             bool text_augmentation) const;
  // Puts the buckets of ids[d], just placed, into the output layer's frozen
  // hash tables under the hash codes of row d of `texts`, or of its windows
  // when it has any (automl::qvm::mach::addToSparseIndex), at most
  // `rowsPerPass` texts a pass: sparse inference then activates them for
  // their own text. The interrupt check runs before every pass; `changes`
  // keeps the table buckets before they change. An id the index no longer
  // holds as `placed` placed it (taken out at one of those checks by a
  // model that shares the index) is left out from then on, the rest of its
  // document's windows included.
  void addToSparseIndex(const data::ColumnMap& texts, const std::vector<uint32_t>& ids,
                        size_t rowsPerPass, automl::qvm::mach::SparseIndexChanges& changes,
                        const automl::qvm::mach::PlacedClasses& placed);
  // The model's first output over the text of `columns`, transformed with
  // the given state; a text longer than the model scores well whole is
  // scored in windows as well (mach/text_windows.hpp), at most 1 + 16 rows
  // per text whatever its length. When `interruptible`, the interrupt check
  // (kesh::python::CtrlCCheck) runs before every model pass, so the caller
  // must be on the thread that may run it (never inside a parallel loop).
  std::shared_ptr<kesh::Tensor> scoreTexts(const data::ColumnMap& columns, data::State& state,
                                           bool sparse_inference, bool interruptible) const;
  // Rows of a query batch scored at once: the model's output over a whole
  // batch is rows x buckets, so queries, rankings and bucket predictions run
  // over slices of this many rows (module/row_slices.hpp).
  size_t rowsPerSlice() const;
  // Rows [begin, end) of `columns`: the map itself when that is all of it.
  static data::ColumnMap rowRange(const data::ColumnMap& columns, size_t begin, size_t end);
  void trainWithBalancingSamples(data::ColumnMap columns, float learning_rate, uint32_t repeats,
                                 uint64_t n_balancing, uint32_t epochs, uint64_t batch_size);

  std::shared_ptr<data::State> _state;
  std::shared_ptr<kesh::Model> _model;
  std::string _textColumn;
  std::string _idColumn;
  std::shared_ptr<data::Transformation> _textTransform;
  std::shared_ptr<data::Transformation> _idToBuckets;
  std::shared_ptr<data::Transformation> _addMachMemorySamples;
  std::vector<data::OutputColumns> _keshInputColumns;
  std::vector<data::OutputColumns> _keshLabelColumns;
  std::vector<std::string> _allKeshColumns;
  float _machSamplingThreshold = 0.01F;
  uint32_t _nBucketsToEval = 25;
  std::optional<uint32_t> _freezeHashTablesEpoch;
  automl::qvm::mach::IntroductionSlices _introductionSlices;
  // The generic buckets of load balancing for the model's current state;
  // not saved.
  automl::qvm::mach::GenericBucketCache _genericBuckets;
};

using MachRetrieverPtr = std::shared_ptr<MachRetriever>;

}  // namespace velmora::mach
