/*
 * Trains and validates a model, either on batches already in memory or on data read from a data
 * loader or a dataset loader. `train` runs the epochs and hands each one to `trainOnDataset`,
 * which runs a forward and backward pass per batch and, on every `_gradientUpdateInterval`-th
 * batch, records metrics, runs the communication hook and updates the parameters. The streamed
 * variants use `streamEpochs` to read each epoch in chunks and pass every chunk to
 * `trainOnDataset`, so one `TrainState`, metric collection and callback list span all chunks of a
 * call. `_history` is created once per Trainer, so every train and validate call appends to the
 * same lists.
 */
#include "kesh/train/trainer.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <utility>

#include "data/loader.hpp"
#include "dataset/dataset_loader.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/tensor.hpp"
#include "module/logging.hpp"
#include "module/progress_bar.hpp"

namespace velmora::kesh {

namespace {

using Clock = std::chrono::steady_clock;

// The nanosecond count is truncated by integer division: 1,999,999 ns gives 1 ms.
int64_t elapsedMilliseconds(Clock::time_point start) {
  const auto nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return nanoseconds / 1000000;
}

// Has only millisecond resolution: 1,999,999 ns gives 0.001 s.
double elapsedSeconds(Clock::time_point start) {
  return static_cast<double>(elapsedMilliseconds(start)) / 1000.0;
}

// Passed as `max_batches` wherever every batch of a source is wanted.
constexpr uint32_t kNoBatchLimit = std::numeric_limits<uint32_t>::max();
// The batch size `validateWithDatasetLoader` reads with; it does not depend on any training batch
// size.
constexpr uint32_t kValidationBatchSize = 2048;

// `trainOnDataset` indexes inputs and labels by the same batch number, so their counts must agree.
void checkBatchCounts(const LabeledDataset& data) {
  if (data.first.size() != data.second.size()) {
    throw std::invalid_argument("Data and labels must have same number of batches.");
  }
}

// An interval of 0 would make the modulo in the per-batch logging check divide by zero.
void checkLoggingInterval(std::optional<uint32_t> logging_interval) {
  if (logging_interval && *logging_interval == 0) {
    throw std::invalid_argument("logging_interval must be at least 1.");
  }
}

// `at(0)` throws `std::out_of_range` on a batch with no tensors; the row count is the first
// tensor's batch size.
uint32_t rowCount(const TensorList& batch) {
  const TensorPtr& first = batch.at(0);
  if (!first) {
    throw std::invalid_argument("Cannot train on a batch holding a null tensor.");
  }
  return static_cast<uint32_t>(first->batchSize());
}

}  // namespace

// The history is made here and never replaced, so values from successive train and validate calls
// accumulate in it.
Trainer::Trainer(ModelPtr model, std::optional<uint32_t> freeze_hash_tables_epoch,
                 uint32_t gradient_update_interval, InterruptCheck interrupt_check)
    : _model(std::move(model)),
      _history(std::make_shared<History>()),
      _freezeHashTablesEpoch(freeze_hash_tables_epoch),
      _gradientUpdateInterval(gradient_update_interval),
      _interruptCheck(std::move(interrupt_check)) {
  if (!_model) {
    throw std::invalid_argument("Cannot make a Trainer without a model.");
  }
  // An interval of 0 would make the `(j + 1) % _gradientUpdateInterval` test divide by zero.
  if (_gradientUpdateInterval == 0) {
    throw std::invalid_argument("gradient_update_interval must be at least 1.");
  }
}

void Trainer::checkInterrupt() const {
  if (_interruptCheck) {
    _interruptCheck();
  }
}

// Fires only at the start of the epoch whose number equals the setting exactly. A setting already
// passed by the model's epoch count never freezes.
void Trainer::freezeHashTablesIfDue() {
  if (_freezeHashTablesEpoch && *_freezeHashTablesEpoch == _model->epochs()) {
    _model->freezeHashTables(/*insert_labels_if_not_found=*/true);
  }
}

// Skips validation when no batch ran since the last one. For example, if `steps_per_validation`
// divides the epoch evenly, the model was just validated in the pass.
void Trainer::validateIfDue(const std::optional<LabeledDataset>& validation_data,
                            const metrics::MetricMap& validation_metrics, bool use_sparsity,
                            TrainState& train_state) {
  if (validation_data && train_state.batchesSinceValidation() != 0) {
    validate(*validation_data, validation_metrics, use_sparsity, /*verbose=*/true);
    train_state.resetBatchesSinceValidation();
  }
}

// --- In-memory training ----------------------------------------------------------

History Trainer::train(const LabeledDataset& train_data, float learning_rate, uint32_t epochs,
                       const metrics::MetricMap& train_metrics,
                       const std::optional<LabeledDataset>& validation_data,
                       const metrics::MetricMap& validation_metrics,
                       std::optional<uint32_t> steps_per_validation,
                       bool use_sparsity_in_validation,
                       const std::vector<callbacks::CallbackPtr>& callbacks,
                       bool autotune_rehash_rebuild, bool verbose,
                       std::optional<uint32_t> logging_interval, const DistributedCommPtr& comm) {
  // Checked before any callback runs, so a bad interval fails before `onTrainBegin`.
  checkLoggingInterval(logging_interval);
  auto trainState = TrainState::make(learning_rate);
  metrics::MetricCollection trainMetrics(train_metrics);
  callbacks::CallbackList callbackList(callbacks, _model, trainState, _history);

  callbackList.onTrainBegin();

  // Relative to the model's own epoch count: a model at epoch 3 trained for 2 epochs runs epochs 3
  // and 4. With 0 epochs the loop is skipped but `onTrainEnd` still runs.
  const uint32_t endEpoch = _model->epochs() + epochs;
  while (_model->epochs() < endEpoch) {
    freezeHashTablesIfDue();
    callbackList.onEpochBegin();

    const auto start = Clock::now();
    trainOnDataset(train_data, *trainState, trainMetrics, callbackList, validation_data,
                   validation_metrics, steps_per_validation, use_sparsity_in_validation,
                   autotune_rehash_rebuild, logging_interval, verbose, comm);
    (*_history)["epoch_times"].push_back(static_cast<float>(elapsedSeconds(start)));

    // Reset only after `trainOnDataset` has written this epoch's values to the history, so the
    // next epoch starts from empty metrics.
    trainMetrics.reset();
    validateIfDue(validation_data, validation_metrics, use_sparsity_in_validation, *trainState);
    callbackList.onEpochEnd();
    // Incremented after `onEpochEnd`, so the callbacks see the number of the epoch that just
    // ended.
    _model->incrementEpochs();

    // A stop still counts the epoch but returns without `onTrainEnd`.
    if (trainState->isTrainingStopped()) {
      return *_history;
    }
  }

  callbackList.onTrainEnd();
  return *_history;
}

void Trainer::trainOnDataset(const LabeledDataset& train_data, TrainState& train_state,
                             metrics::MetricCollection& train_metrics,
                             callbacks::CallbackList& callbacks,
                             const std::optional<LabeledDataset>& validation_data,
                             const metrics::MetricMap& validation_metrics,
                             std::optional<uint32_t> steps_per_validation,
                             bool use_sparsity_in_validation, bool autotune_rehash_rebuild,
                             std::optional<uint32_t> logging_interval, bool verbose,
                             const DistributedCommPtr& comm) {
  // Validation data is checked here too, because mid-pass validation may run on it.
  checkBatchCounts(train_data);
  if (validation_data) {
    checkBatchCounts(*validation_data);
  }
  const BatchList& inputs = train_data.first;
  const BatchList& labels = train_data.second;

  // Uses the first batch's row count and this dataset's batch count. With a streamed loader that
  // is the current chunk, and an empty batch list throws from `at(0)`.
  if (autotune_rehash_rebuild) {
    const uint32_t batchSize = rowCount(inputs.at(0));
    for (const auto& op : _model->ops()) {
      if (auto* fc = dynamic_cast<FullyConnected*>(op.get())) {
        fc->autotuneRehashRebuild(static_cast<uint32_t>(inputs.size()), batchSize);
      }
    }
  }

  // With a hook, the pass trains only the first `numBatches` batches; any batches of this process
  // beyond that count are skipped.
  uint64_t numBatches = inputs.size();
  if (comm) {
    numBatches = comm->minNumBatches(numBatches);
    // The hook is the host's code: a count beyond this process's batches is
    // refused before any of them is trained.
    if (numBatches > inputs.size()) {
      throw std::invalid_argument(fmt::format(
          "The communication hook's min_num_batches returned {} but this process has only {} "
          "batches: it must return at most the count it is given.",
          numBatches, inputs.size()));
    }
  }
  // With an interval of 4 and only 3 batches no update would happen, so the pass refuses to start.
  // In streamed training this check applies to each chunk separately.
  if (numBatches < _gradientUpdateInterval) {
    throw std::runtime_error(fmt::format(
        "Error: gradient_update_interval ({}) exceeds num_batches ({}). Model parameters will "
        "not be updated under this condition.",
        _gradientUpdateInterval, numBatches));
  }

  std::optional<ProgressBar> bar;
  if (verbose) {
    bar.emplace("train", static_cast<uint32_t>(numBatches));
  }

  const auto passStart = Clock::now();
  for (uint64_t j = 0; j < numBatches; j++) {
    // Counting restarts with each call: with 10 batches and interval 4, updates follow batches 4
    // and 8 only.
    const bool isUpdate = (j + 1) % _gradientUpdateInterval == 0;
    const TensorList& batchInputs = inputs.at(j);
    const TensorList& batchLabels = labels.at(j);

    callbacks.onBatchBegin();

    auto start = Clock::now();
    _model->trainOnBatch(batchInputs, batchLabels);
    // Logged for every batch, whether or not it is followed by an update.
    logging::info(fmt::format("func {} | epoch {} | train_steps {} | train_batches {} | time {} ms",
                              "train_on_batch", _model->epochs(), _model->trainSteps(), j,
                              elapsedMilliseconds(start)));

    if (isUpdate) {
      // The metrics read the model's output and label tensors of this batch,
      // so they are recorded before any Python code runs: the communication
      // hook and the callbacks may predict or explain with the model (or
      // another thread may, while they run), which puts tensors of another
      // batch in their place.
      train_metrics.recordBatch(rowCount(batchInputs));
      if (comm) {
        comm->communicate(_model);
      }
      // Called after the hook has communicated, so callbacks see the gradients that the update
      // will use.
      callbacks.beforeUpdate();
      start = Clock::now();
      // Reads the rate from the shared state at each update, so a callback that changes it takes
      // effect at the next update.
      _model->updateParameters(train_state.learningRate());
      logging::info(
          fmt::format("func {} | epoch {} | train_steps {} | train_batches {} | time {} ms",
                      "update_parameter", _model->epochs(), _model->trainSteps(), j,
                      elapsedMilliseconds(start)));
    }

    callbacks.onBatchEnd();
    if (bar) {
      bar->increment();
    }

    // The counter lives in the shared `TrainState`, so it carries across chunks and epochs until a
    // validation resets it.
    train_state.incrementBatchesSinceValidation();
    // Mid-pass validation every `steps_per_validation` batches; it runs only when validation data
    // exists.
    if (steps_per_validation && *steps_per_validation == train_state.batchesSinceValidation() &&
        validation_data) {
      validate(*validation_data, validation_metrics, use_sparsity_in_validation,
               /*verbose=*/true);
      train_state.resetBatchesSinceValidation();
    }

    // Keyed on the model's train step count rather than the batch number `j`.
    if (logging_interval && _model->trainSteps() % *logging_interval == 0) {
      logging::info(fmt::format("train | epoch {} | train_steps {} | {}", _model->epochs(),
                                _model->trainSteps(), train_metrics.summarize()));
    }

    // Returning here also means the pass's train metrics are never written to the history.
    if (train_state.isTrainingStopped()) {
      return;  // the pass ends here, without its closing line
    }

    // Runs the host's check once per batch, after the batch's callbacks, validation and stop test.
    checkInterrupt();
  }

  // Broadcast only when metrics exist. The local values are written to the history first, then
  // their last entries are overwritten with the broadcast ones.
  std::optional<metrics::MetricValues> broadcast;
  if (comm && !train_metrics.empty()) {
    broadcast = comm->broadcastMetrics(train_metrics.values());
  }
  train_metrics.updateHistory(*_history);
  if (broadcast) {
    train_metrics.overwriteLastValues(*_history, *broadcast);
  }

  // The elapsed time covers the whole pass, including mid-pass validations.
  const std::string line =
      fmt::format("train | epoch {} | train_steps {} | {} | train_batches {} | time {:.3f}s",
                  _model->epochs(), _model->trainSteps(), train_metrics.summarize(), numBatches,
                  elapsedSeconds(passStart));
  logging::info(line);
  if (bar) {
    bar->close(line);
  }
}

// --- Validation --------------------------------------------------------------------

History Trainer::validate(const LabeledDataset& data, const metrics::MetricMap& metrics,
                          bool use_sparsity, bool verbose) {
  // Each call gets a fresh collection, so nothing from training or an earlier validation is
  // counted in it.
  metrics::MetricCollection collection(metrics);
  const BatchList& inputs = data.first;
  const BatchList& labels = data.second;
  // The count comes from the inputs; if there are fewer label batches, `labels.at(i)` throws
  // `std::out_of_range`.
  const auto numBatches = static_cast<uint32_t>(inputs.size());

  std::optional<ProgressBar> bar;
  if (verbose) {
    bar.emplace("validate", numBatches);
  }

  const auto start = Clock::now();
  for (uint32_t i = 0; i < numBatches; i++) {
    // Labels are passed so the metrics can compare them with this batch's outputs.
    _model->forward(inputs.at(i), labels.at(i), use_sparsity);
    collection.recordBatch(rowCount(inputs.at(i)));
    if (bar) {
      bar->increment();
    }
    checkInterrupt();
  }

  // The timed span covers every batch, including metric recording and interrupt checks.
  const double seconds = elapsedSeconds(start);
  collection.updateHistory(*_history);
  (*_history)["val_times"].push_back(static_cast<float>(seconds));

  const std::string line =
      fmt::format("validate | epoch {} | train_steps {} | {} | val_batches {} | time {:.3f}s",
                  _model->epochs(), _model->trainSteps(), collection.summarize(), numBatches,
                  seconds);
  logging::info(line);
  if (bar) {
    bar->close(line);
  }

  // Reset after the history update; the collection's values are never read after this.
  collection.reset();
  // Returns the whole shared history, training values included.
  return *_history;
}

History Trainer::validateWithDataLoader(const std::shared_ptr<data::Loader>& loader,
                                        const metrics::MetricMap& metrics, bool use_sparsity,
                                        bool verbose) {
  if (!loader) {
    throw std::invalid_argument("Cannot validate without a data loader.");
  }
  // Validates on everything the loader gives at once.
  return validate(loader->all(), metrics, use_sparsity, verbose);
}

History Trainer::validateWithDatasetLoader(const std::shared_ptr<dataset::DatasetLoader>& loader,
                                           const metrics::MetricMap& metrics, bool use_sparsity,
                                           bool verbose) {
  // Every batch is read in one load with the fixed validation batch size; nothing loaded is
  // treated as a failure.
  auto data = loadFromDatasetLoader(loader, kValidationBatchSize, kNoBatchLimit, verbose);
  if (!data) {
    throw std::runtime_error("Unable to load data from data source.");
  }
  return validate(*data, metrics, use_sparsity, verbose);
}

// --- Metric names ----------------------------------------------------------------------

History Trainer::trainWithMetricNames(
    const LabeledDataset& train_data, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& train_metrics,
    const std::optional<LabeledDataset>& validation_data,
    const std::vector<std::string>& validation_metrics,
    std::optional<uint32_t> steps_per_validation, bool use_sparsity_in_validation,
    const std::vector<callbacks::CallbackPtr>& callbacks, bool autotune_rehash_rebuild,
    bool verbose, std::optional<uint32_t> logging_interval, const DistributedCommPtr& comm) {
  const auto validationMetrics = metrics::fromMetricNames(_model, validation_metrics, "val_");
  const auto trainMetrics = metrics::fromMetricNames(_model, train_metrics, "train_");
  return train(train_data, learning_rate, epochs, trainMetrics, validation_data,
               validationMetrics, steps_per_validation, use_sparsity_in_validation, callbacks,
               autotune_rehash_rebuild, verbose, logging_interval, comm);
}

// --- Loaders ---------------------------------------------------------------------------

std::optional<LabeledDataset> Trainer::loadFromDatasetLoader(
    const std::shared_ptr<dataset::DatasetLoader>& loader, uint32_t batch_size,
    uint32_t max_batches, bool verbose) {
  if (!loader) {
    throw std::invalid_argument("Cannot load data without a DatasetLoader.");
  }
  // A result of nothing means no data was loaded. The streamed loop reads it as the end of an
  // epoch, and the other callers treat it as an error.
  auto datasets = loader->loadSome(batch_size, max_batches, verbose);
  if (!datasets) {
    return std::nullopt;
  }
  const std::vector<uint32_t> inputDims = _model->inputDims();
  const std::vector<uint32_t> labelDims = _model->labelDims();
  // The datasets must be the inputs followed by the labels: with 2 inputs and 1 label, 3 datasets
  // are expected and the first 2 are inputs.
  if (datasets->size() != inputDims.size() + labelDims.size()) {
    throw std::invalid_argument("DatasetLoader generated " + std::to_string(datasets->size()) +
                                " but the model was expecting " +
                                std::to_string(inputDims.size()) + " inputs and " +
                                std::to_string(labelDims.size()) + " labels.");
  }
  // The split iterator separates the input datasets from the label datasets at the number of model
  // inputs.
  const auto split = datasets->begin() + static_cast<std::ptrdiff_t>(inputDims.size());
  const std::vector<dataset::InMemoryDatasetPtr> labelDatasets(split, datasets->end());
  const std::vector<dataset::InMemoryDatasetPtr> inputDatasets(datasets->begin(), split);
  // `convertDatasets` is called with `copy=false` for both labels and inputs.
  BatchList labels = convertDatasets(labelDatasets, labelDims, /*copy=*/false);
  BatchList inputs = convertDatasets(inputDatasets, inputDims, /*copy=*/false);
  return LabeledDataset(std::move(inputs), std::move(labels));
}

LabeledDataset Trainer::loadAllFromDatasetLoader(
    const std::shared_ptr<dataset::DatasetLoader>& loader, uint32_t batch_size, bool verbose) {
  // Loads every batch; returning nothing here is an error, not an empty dataset.
  auto data = loadFromDatasetLoader(loader, batch_size, kNoBatchLimit, verbose);
  if (!data) {
    throw std::runtime_error("Unable to load data from data source.");
  }
  // Moves the dataset out of the optional instead of copying it.
  return std::move(*data);
}

namespace {

// The streamed epoch loop shared by both loader kinds: `nextChunk` gives the
// next chunk of the epoch or nothing at its end; `restart` rewinds the data.
template <class NextChunk, class Restart, class TrainChunk>
void streamEpochs(Model& model, uint32_t epochs, callbacks::CallbackList& callbacks,
                  TrainState& train_state, metrics::MetricCollection& train_metrics,
                  History& history, const std::function<void()>& freeze_if_due,
                  const std::function<void()>& validate_if_due, NextChunk&& next_chunk,
                  Restart&& restart, TrainChunk&& train_chunk) {
  // With 0 epochs, `onTrainEnd` runs and no epoch begins.
  const uint32_t endEpoch = model.epochs() + epochs;
  if (model.epochs() >= endEpoch) {
    callbacks.onTrainEnd();
    return;
  }
  while (true) {
    freeze_if_due();
    callbacks.onEpochBegin();
    const auto start = Clock::now();
    // A stop ends the epoch's reading too: no chunk is loaded (or trained
    // for a batch) after it.
    while (!train_state.isTrainingStopped()) {
      // Each chunk is loaded only after the previous one has been trained, so at most one chunk is
      // held at a time.
      auto chunk = next_chunk();
      if (!chunk) {
        break;
      }
      train_chunk(*chunk);
    }
    // The epoch time includes reading chunks as well as training.
    history["epoch_times"].push_back(static_cast<float>(elapsedSeconds(start)));

    train_metrics.reset();
    callbacks.onEpochEnd();
    // Unlike in-memory training, `onEpochEnd` runs before the end-of-epoch validation.
    validate_if_due();

    // A stop returns without rewinding the data, without counting the epoch and without
    // `onTrainEnd`.
    if (train_state.isTrainingStopped()) {
      return;
    }
    // The data is rewound before the epoch count is incremented, so the next epoch reads from the
    // start.
    restart();
    model.incrementEpochs();
    if (model.epochs() >= endEpoch) {
      callbacks.onTrainEnd();
      return;
    }
  }
}

}  // namespace

History Trainer::trainWithDataLoader(
    const std::shared_ptr<data::Loader>& train_loader, float learning_rate, uint32_t epochs,
    std::optional<uint64_t> max_in_memory_batches, const metrics::MetricMap& train_metrics,
    const std::shared_ptr<data::Loader>& validation_loader,
    const metrics::MetricMap& validation_metrics, std::optional<uint32_t> steps_per_validation,
    bool use_sparsity_in_validation, const std::vector<callbacks::CallbackPtr>& callbacks,
    bool autotune_rehash_rebuild, bool verbose, std::optional<uint32_t> logging_interval,
    const DistributedCommPtr& comm) {
  if (!train_loader) {
    throw std::invalid_argument("Cannot train without a data loader.");
  }
  // Without a chunk limit, all training data is loaded and `train` does the work.
  if (!max_in_memory_batches) {
    LabeledDataset trainData = train_loader->all();
    std::optional<LabeledDataset> validationData;
    if (validation_loader) {
      validationData = validation_loader->all();
    }
    return train(trainData, learning_rate, epochs, train_metrics, validationData,
                 validation_metrics, steps_per_validation, use_sparsity_in_validation, callbacks,
                 autotune_rehash_rebuild, verbose, logging_interval, comm);
  }

  // Checked before the validation data is loaded and before `onTrainBegin`.
  checkLoggingInterval(logging_interval);
  std::optional<LabeledDataset> validationData;
  if (validation_loader) {
    // Validation data is loaded whole even when training is streamed.
    validationData = validation_loader->all();
  }
  auto trainState = TrainState::make(learning_rate);
  metrics::MetricCollection trainMetrics(train_metrics);
  callbacks::CallbackList callbackList(callbacks, _model, trainState, _history);
  callbackList.onTrainBegin();

  // The largest number of batches asked of the loader per chunk.
  const uint64_t chunkBatches = *max_in_memory_batches;
  streamEpochs(
      *_model, epochs, callbackList, *trainState, trainMetrics, *_history,
      [&] { freezeHashTablesIfDue(); },
      [&] {
        validateIfDue(validationData, validation_metrics, use_sparsity_in_validation,
                      *trainState);
      },
      [&] { return train_loader->next(chunkBatches); }, [&] { train_loader->restart(); },
      [&](const LabeledDataset& chunk) {
        trainOnDataset(chunk, *trainState, trainMetrics, callbackList, validationData,
                       validation_metrics, steps_per_validation, use_sparsity_in_validation,
                       autotune_rehash_rebuild, logging_interval, verbose, comm);
      });
  return *_history;
}

History Trainer::trainWithDatasetLoader(
    const std::shared_ptr<dataset::DatasetLoader>& train_loader, float learning_rate,
    uint32_t epochs, uint32_t batch_size, std::optional<uint32_t> max_in_memory_batches,
    const metrics::MetricMap& train_metrics,
    const std::shared_ptr<dataset::DatasetLoader>& validation_loader,
    const metrics::MetricMap& validation_metrics, std::optional<uint32_t> steps_per_validation,
    bool use_sparsity_in_validation, const std::vector<callbacks::CallbackPtr>& callbacks,
    bool autotune_rehash_rebuild, bool verbose, std::optional<uint32_t> logging_interval,
    const DistributedCommPtr& comm) {
  // Without a chunk limit, everything is loaded and the in-memory `train` path is used.
  if (!max_in_memory_batches) {
    LabeledDataset trainData = loadAllFromDatasetLoader(train_loader, batch_size, verbose);
    std::optional<LabeledDataset> validationData;
    if (validation_loader) {
      // Validation batches use the training batch size here, not `kValidationBatchSize`.
      validationData = loadFromDatasetLoader(validation_loader, batch_size, kNoBatchLimit, verbose);
      if (!validationData) {
        throw std::runtime_error("Unable to load data from data source.");
      }
    }
    return train(trainData, learning_rate, epochs, train_metrics, validationData,
                 validation_metrics, steps_per_validation, use_sparsity_in_validation, callbacks,
                 autotune_rehash_rebuild, verbose, logging_interval, comm);
  }

  // Checked here, ahead of `onTrainBegin` and any chunk load, because the restart step
  // dereferences the loader directly.
  if (!train_loader) {
    throw std::invalid_argument("Cannot load data without a DatasetLoader.");
  }
  checkLoggingInterval(logging_interval);
  std::optional<LabeledDataset> validationData;
  if (validation_loader) {
    // Loads the whole validation set once, before any training.
    validationData = loadAllFromDatasetLoader(validation_loader, batch_size, verbose);
  }
  auto trainState = TrainState::make(learning_rate);
  metrics::MetricCollection trainMetrics(train_metrics);
  callbacks::CallbackList callbackList(callbacks, _model, trainState, _history);
  callbackList.onTrainBegin();

  // Each chunk is at most this many batches of `batch_size` rows; a load returning nothing ends
  // the epoch.
  const uint32_t chunkBatches = *max_in_memory_batches;
  streamEpochs(
      *_model, epochs, callbackList, *trainState, trainMetrics, *_history,
      [&] { freezeHashTablesIfDue(); },
      [&] {
        validateIfDue(validationData, validation_metrics, use_sparsity_in_validation,
                      *trainState);
      },
      [&] { return loadFromDatasetLoader(train_loader, batch_size, chunkBatches, verbose); },
      [&] { train_loader->restart(); },
      [&](const LabeledDataset& chunk) {
        // Each chunk is trained as its own pass, so pass-level checks and the update counter apply
        // per chunk.
        trainOnDataset(chunk, *trainState, trainMetrics, callbackList, validationData,
                       validation_metrics, steps_per_validation, use_sparsity_in_validation,
                       autotune_rehash_rebuild, logging_interval, verbose, comm);
      });
  // Returns the shared history after the last epoch, or after a stop.
  return *_history;
}

}  // namespace velmora::kesh
