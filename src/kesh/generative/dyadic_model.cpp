/*
 * Adapts an engine model to the generative backend interface through a DyadicInterval
 * transformation over named columns. Scoring puts the candidates into a ColumnMap, adds a copy of
 * the prompt for each candidate when the transformation has a prompt column, applies the
 * transformation's inference featurization, and turns the columns named by _modelInputs into the
 * model's input tensors. Training builds a Loader that casts JSON text fields into token arrays
 * and then applies the same transformation. It streams chunks of batches into one Trainer, epoch
 * by epoch.
 */
#include "kesh/generative/dyadic_model.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "data/column_map.hpp"
#include "data/column_map_iterators.hpp"
#include "data/columns.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/pipeline.hpp"
#include "kesh/train/trainer.hpp"
#include "module/seeding.hpp"

namespace velmora::kesh {

namespace {

// The JSON iterator reads this many rows per load; the second constant caps the loader's shuffle
// buffer, in rows.
constexpr size_t kJsonRowsPerLoad = 1000;
constexpr size_t kShuffleBufferRows = 200000;

}  // namespace

DyadicModel::DyadicModel(ModelPtr model, std::shared_ptr<data::DyadicInterval> dyadicTransform,
                         std::vector<data::OutputColumns> modelInputs, uint64_t vocabSize)
    : GenerativeBackend(std::move(model)),
      _dyadicTransform(std::move(dyadicTransform)),
      _modelInputs(std::move(modelInputs)),
      _vocabSize(vocabSize) {
  checkFields();
}

void DyadicModel::checkFields() const {
  checkModel("DyadicModel");
  if (!_dyadicTransform) {
    throw std::invalid_argument("A DyadicModel needs a dyadic interval transformation.");
  }
  // toTensorBatch turns _modelInputs into the model's input list, so there is one entry per model
  // input; a mismatch fails at construction or file load instead of at the first forward pass.
  if (_modelInputs.size() != _model->inputs().size()) {
    throw std::invalid_argument("A DyadicModel names " + std::to_string(_modelInputs.size()) +
                                " model input columns but its model has " +
                                std::to_string(_model->inputs().size()) + " inputs.");
  }
}

TensorPtr DyadicModel::scoreNextTokens(const std::vector<uint32_t>& prompt,
                                       const std::vector<std::vector<uint32_t>>& candidates) {
  data::ColumnMap columns({{_dyadicTransform->inputColumn(),
                            data::ArrayColumn<uint32_t>::make(candidates, _vocabSize)}});
  if (const auto& promptColumn = _dyadicTransform->promptColumn()) {
    // Every candidate row gets the same prompt, so each column of the map has one row per
    // candidate.
    std::vector<std::vector<uint32_t>> prompts(candidates.size(), prompt);
    columns.setColumn(*promptColumn,
                      data::ArrayColumn<uint32_t>::make(std::move(prompts), _vocabSize));
  }
  columns = _dyadicTransform->inferenceFeaturization(std::move(columns));
  const TensorList inputs = data::toTensorBatch(columns, _modelInputs);
  return _model->forward(inputs, /*use_sparsity=*/false).at(0);
}

std::shared_ptr<data::Loader> DyadicModel::getDataLoader(const dataset::DataSourcePtr& source,
                                                         size_t batchSize, bool shuffle) const {
  // The input column comes first, then the optional prompt and context columns; these are the only
  // fields read from each JSON line.
  std::vector<std::string> columnNames = {_dyadicTransform->inputColumn()};
  if (_dyadicTransform->promptColumn()) {
    columnNames.push_back(*_dyadicTransform->promptColumn());
  }
  if (_dyadicTransform->contextColumn()) {
    columnNames.push_back(*_dyadicTransform->contextColumn());
  }

  std::vector<data::TransformationPtr> steps;
  for (const auto& column : columnNames) {
    // Each text field is split on single spaces into uint32 ids bounded by the vocabulary size and
    // written back under its own name; the dyadic transformation then runs as the last step.
    steps.push_back(std::make_shared<data::CastToArray<uint32_t>>(column, column, ' ', _vocabSize));
  }
  steps.push_back(_dyadicTransform);

  auto iterator = std::make_shared<data::JsonIterator>(source, columnNames, kJsonRowsPerLoad);
  // The target column becomes the single label, with every value filled with ones.
  std::vector<data::OutputColumns> labels = {
      data::OutputColumns(_dyadicTransform->targetColumn(), data::ValueFillType::Ones)};
  return data::Loader::make(std::move(iterator), data::Pipeline::make(std::move(steps)),
                            /*state=*/nullptr, _modelInputs, std::move(labels), batchSize, shuffle,
                            /*verbose=*/true, kShuffleBufferRows, seeding::drawSeed());
}

History DyadicModel::train(const GenerativeTrainArguments& args) {
  // A limit of 0 would hand out empty chunks forever.
  if (args.max_in_memory_batches && *args.max_in_memory_batches == 0) {
    throw std::invalid_argument("max_in_memory_batches must be at least 1.");
  }
  // With no limit, size_t's maximum lets one next() call take every remaining batch, so each epoch
  // is a single chunk.
  const size_t batchLimit = args.max_in_memory_batches.value_or(std::numeric_limits<size_t>::max());

  auto trainLoader = getDataLoader(args.train_data, args.batch_size, /*shuffle=*/true);
  std::optional<LabeledDataset> validation;
  if (args.val_data) {
    validation = getDataLoader(args.val_data, args.batch_size, /*shuffle=*/false)->all();
  }

  Trainer trainer(_model, std::nullopt, /*gradient_update_interval=*/1);
  // The same trainer trains each chunk for one epoch, so model state and history carry over from
  // chunk to chunk; the whole validation set goes with every call.
  for (uint32_t epoch = 0; epoch < args.epochs; epoch++) {
    // The inner loop ends once next() yields nothing; restart then rewinds the loader so the next
    // epoch reads the data from the start.
    while (auto chunk = trainLoader->next(batchLimit)) {
      trainer.trainWithMetricNames(*chunk, args.learning_rate, /*epochs=*/1, args.train_metrics,
                                   validation, args.val_metrics, std::nullopt,
                                   /*use_sparsity_in_validation=*/false, args.callbacks,
                                   /*autotune_rehash_rebuild=*/false, /*verbose=*/true,
                                   std::nullopt, args.comm);
    }
    trainLoader->restart();
  }
  return *trainer.history();
}

}  // namespace velmora::kesh
