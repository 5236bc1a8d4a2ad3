/*
 * Adapts an engine model to the generative backend interface by passing its inputs through a
 * text-generation featurizer. Scoring featurizes the prompt and candidates against the model's
 * input dimensions and returns the first output tensor of one forward pass. Training uses loadData
 * to featurize whole sources into memory and hands them to a Trainer. checkFields runs in the
 * constructor and after a file load, so a backend without a model, an output or a featurizer is
 * rejected as soon as it is built.
 */
#include "kesh/generative/contextual_model.hpp"

#include <stdexcept>
#include <utility>

#include "dataset/dataset_loader.hpp"
#include "module/seeding.hpp"

namespace velmora::kesh {

namespace {

// Passed as the loader's shuffle buffer size, together with a fresh seed from drawSeed on every
// load.
constexpr uint64_t kShuffleBufferVectors = 64000;
constexpr size_t kFeaturizationBatchLines = 2048;

}  // namespace

ContextualModel::ContextualModel(ModelPtr model,
                                 std::shared_ptr<dataset::TextGenerationFeaturizer> featurizer)
    : GenerativeBackend(std::move(model)), _featurizer(std::move(featurizer)) {
  checkFields();
}

void ContextualModel::checkFields() const {
  checkModel("ContextualModel");
  if (!_featurizer) {
    throw std::invalid_argument("A ContextualModel needs a text generation featurizer.");
  }
}

TensorPtr ContextualModel::scoreNextTokens(const std::vector<uint32_t>& prompt,
                                           const std::vector<std::vector<uint32_t>>& candidates) {
  const TensorList inputs =
      _featurizer->featurizeInferenceSample(prompt, candidates, _model->inputDims());
  // Sparsity is off, and only the first output tensor is returned; the decoder rejects any row of
  // it that is sparse.
  return _model->forward(inputs, /*use_sparsity=*/false).at(0);
}

LabeledDataset ContextualModel::loadData(const dataset::DataSourcePtr& source, size_t batchSize,
                                         bool shuffle) const {
  auto loader = std::make_shared<dataset::DatasetLoader>(
      source, _featurizer, shuffle,
      dataset::DatasetShuffleConfig{kShuffleBufferVectors, seeding::drawSeed()},
      kFeaturizationBatchLines);
  std::vector<dataset::InMemoryDatasetPtr> inputs = loader->loadAll(batchSize, /*verbose=*/true);
  // The last dataset the loader returns is the label; the ones before it are inputs in model
  // order, with the prompt featurization first.
  const dataset::InMemoryDatasetPtr labels = inputs.back();
  inputs.pop_back();

  const size_t numInputs = _model->inputs().size();
  // A model with 3 inputs gets the loader's datasets minus the prompt one; a model with 4 gets
  // them all; any other count is refused before any conversion.
  if (numInputs == 3) {
    inputs.erase(inputs.begin());  // the prompt featurisation
  } else if (numInputs != 4) {
    throw std::invalid_argument("Unsupported model input size (" + std::to_string(numInputs) +
                                "). Featurization logic doesnot fits for this model's inputs.");
  }

  LabeledDataset data;
  data.second = convertDataset(labels, _model->labelDims().at(0), /*copy=*/false);
  data.first = convertDatasets(inputs, _model->inputDims(), /*copy=*/false);
  return data;
}

History ContextualModel::train(const GenerativeTrainArguments& args) {
  if (args.max_in_memory_batches) {
    throw std::runtime_error("Streaming data loading is not implemented for ContextualModel");
  }
  // Training data is shuffled; validation data is read in order.
  const LabeledDataset trainData = loadData(args.train_data, args.batch_size, /*shuffle=*/true);
  std::optional<LabeledDataset> validation;
  if (args.val_data) {
    validation = loadData(args.val_data, args.batch_size, /*shuffle=*/false);
  }

  Trainer trainer(_model, std::nullopt, /*gradient_update_interval=*/1);
  return trainer.trainWithMetricNames(trainData, args.learning_rate, args.epochs,
                                      args.train_metrics, validation, args.val_metrics,
                                      std::nullopt, /*use_sparsity_in_validation=*/false,
                                      args.callbacks, /*autotune_rehash_rebuild=*/false,
                                      /*verbose=*/true, std::nullopt, args.comm);
}

}  // namespace velmora::kesh
