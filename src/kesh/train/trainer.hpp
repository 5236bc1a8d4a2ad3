#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kesh/train/callbacks.hpp"
#include "kesh/train/distributed.hpp"
#include "kesh/train/metrics.hpp"
#include "kesh/train/model.hpp"
#include "kesh/train/train_state.hpp"

namespace velmora::data {
class Loader;
}  // namespace velmora::data

namespace velmora::dataset {
class DatasetLoader;
}  // namespace velmora::dataset

namespace velmora::kesh {

// One tensor list per batch (one tensor per model input, or per label).
using BatchList = std::vector<TensorList>;
// (input batches, label batches); batch i of both covers the same rows.
using LabeledDataset = std::pair<BatchList, BatchList>;
using InterruptCheck = std::function<void()>;

// The training loop of the engine: epochs of batches, a parameter update
// every gradient_update_interval batches, metrics, callbacks, validation,
// the distributed hook, the interrupt check, progress bar and log lines.
// The history accumulates over every train and validate call; each call
// returns a copy. Runs on the calling thread (the model parallelises inside
// its passes); not for two threads at once. Python code runs between batches
// (callbacks, the distributed hook, the interrupt check, progress lines) and
// may use the model there (predict with it, change its optimizer): a batch's
// train metrics are recorded right after its backward pass, before any of
// it, and nothing else of the model is held across it.
class Trainer {
 public:
  // Throws std::invalid_argument for a gradient update interval of 0.
  Trainer(ModelPtr model, std::optional<uint32_t> freeze_hash_tables_epoch,
          uint32_t gradient_update_interval, InterruptCheck interrupt_check = nullptr);

  // Trains `epochs` more epochs over the in-memory data. A logging interval
  // of 0 is refused (std::invalid_argument).
  History train(const LabeledDataset& train_data, float learning_rate, uint32_t epochs,
                const metrics::MetricMap& train_metrics = {},
                const std::optional<LabeledDataset>& validation_data = std::nullopt,
                const metrics::MetricMap& validation_metrics = {},
                std::optional<uint32_t> steps_per_validation = std::nullopt,
                bool use_sparsity_in_validation = false,
                const std::vector<callbacks::CallbackPtr>& callbacks = {},
                bool autotune_rehash_rebuild = false, bool verbose = true,
                std::optional<uint32_t> logging_interval = std::nullopt,
                const DistributedCommPtr& comm = nullptr);

  // As train, with the metrics built from names ("val_" and "train_"
  // prefixes) for a model with one loss on one output.
  History trainWithMetricNames(const LabeledDataset& train_data, float learning_rate,
                               uint32_t epochs, const std::vector<std::string>& train_metrics,
                               const std::optional<LabeledDataset>& validation_data,
                               const std::vector<std::string>& validation_metrics,
                               std::optional<uint32_t> steps_per_validation,
                               bool use_sparsity_in_validation,
                               const std::vector<callbacks::CallbackPtr>& callbacks,
                               bool autotune_rehash_rebuild, bool verbose,
                               std::optional<uint32_t> logging_interval,
                               const DistributedCommPtr& comm);

  // Over a columnar loader: everything in memory at once, or chunks of at
  // most max_in_memory_batches per pass. The validation loader may be null.
  History trainWithDataLoader(const std::shared_ptr<data::Loader>& train_loader,
                              float learning_rate, uint32_t epochs,
                              std::optional<uint64_t> max_in_memory_batches,
                              const metrics::MetricMap& train_metrics,
                              const std::shared_ptr<data::Loader>& validation_loader,
                              const metrics::MetricMap& validation_metrics,
                              std::optional<uint32_t> steps_per_validation,
                              bool use_sparsity_in_validation,
                              const std::vector<callbacks::CallbackPtr>& callbacks,
                              bool autotune_rehash_rebuild, bool verbose,
                              std::optional<uint32_t> logging_interval,
                              const DistributedCommPtr& comm);

  // The same over a block-featurisation loader, batched by batch_size.
  History trainWithDatasetLoader(const std::shared_ptr<dataset::DatasetLoader>& train_loader,
                                 float learning_rate, uint32_t epochs, uint32_t batch_size,
                                 std::optional<uint32_t> max_in_memory_batches,
                                 const metrics::MetricMap& train_metrics,
                                 const std::shared_ptr<dataset::DatasetLoader>& validation_loader,
                                 const metrics::MetricMap& validation_metrics,
                                 std::optional<uint32_t> steps_per_validation,
                                 bool use_sparsity_in_validation,
                                 const std::vector<callbacks::CallbackPtr>& callbacks,
                                 bool autotune_rehash_rebuild, bool verbose,
                                 std::optional<uint32_t> logging_interval,
                                 const DistributedCommPtr& comm);

  History validate(const LabeledDataset& data, const metrics::MetricMap& metrics,
                   bool use_sparsity, bool verbose);
  History validateWithDataLoader(const std::shared_ptr<data::Loader>& loader,
                                 const metrics::MetricMap& metrics, bool use_sparsity,
                                 bool verbose);
  // Validates in batches of 2048 rows.
  History validateWithDatasetLoader(const std::shared_ptr<dataset::DatasetLoader>& loader,
                                    const metrics::MetricMap& metrics, bool use_sparsity,
                                    bool verbose);

  // Up to max_batches batches converted to the model's input and label
  // tensors; nothing at the end of the data.
  std::optional<LabeledDataset> loadFromDatasetLoader(
      const std::shared_ptr<dataset::DatasetLoader>& loader, uint32_t batch_size,
      uint32_t max_batches, bool verbose);
  // Everything left; std::runtime_error "Unable to load data from data
  // source." when nothing is.
  LabeledDataset loadAllFromDatasetLoader(const std::shared_ptr<dataset::DatasetLoader>& loader,
                                          uint32_t batch_size, bool verbose);

  // One pass over the data within the current epoch (used by every train
  // entry point).
  void trainOnDataset(const LabeledDataset& train_data, TrainState& train_state,
                      metrics::MetricCollection& train_metrics,
                      callbacks::CallbackList& callbacks,
                      const std::optional<LabeledDataset>& validation_data,
                      const metrics::MetricMap& validation_metrics,
                      std::optional<uint32_t> steps_per_validation,
                      bool use_sparsity_in_validation, bool autotune_rehash_rebuild,
                      std::optional<uint32_t> logging_interval, bool verbose,
                      const DistributedCommPtr& comm);

  const ModelPtr& getModel() const { return _model; }
  const HistoryPtr& history() const { return _history; }

 private:
  // Validation from inside training, when its cadence says so.
  void validateIfDue(const std::optional<LabeledDataset>& validation_data,
                     const metrics::MetricMap& validation_metrics, bool use_sparsity,
                     TrainState& train_state);
  void freezeHashTablesIfDue();
  void checkInterrupt() const;

  ModelPtr _model;
  HistoryPtr _history;
  std::optional<uint32_t> _freezeHashTablesEpoch;
  uint32_t _gradientUpdateInterval;
  InterruptCheck _interruptCheck;
};

}  // namespace velmora::kesh
