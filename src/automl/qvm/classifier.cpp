/*
 * Builds, trains, evaluates, runs and serializes single-output classifier models. Free functions
 * build a model from a JSON config or as input, embedding, optional layer norm and fully connected
 * output, and wrap the trainer for training and evaluation. Classifier holds the model, the
 * computation whose tensor it reports as the embedding, and an optional binary threshold. On
 * two-class outputs, train tunes that threshold after training, and predictSlice then uses it to
 * pick classes. Large prediction and embedding batches are cut into row slices whose results are
 * stitched together, so only one slice's outputs are held at a time.
 */
#include "automl/qvm/classifier.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "automl/config/model_config.hpp"
#include "kesh/nn/embedding.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/layer_norm.hpp"
#include "kesh/train/legacy_metrics.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/metrics.hpp"
#include "kesh/train/optimizer.hpp"
#include "kesh/train/trainer.hpp"
#include "module/parallel.hpp"
#include "module/row_slices.hpp"

namespace velmora::automl::qvm::utils {

namespace {

// Threshold tuning reads at most this many batches.
constexpr size_t kMaxThresholdBatches = 488;

// Adam with beta1 0.9, beta2 0.999 and epsilon 1e-7, given to each default-built model.
kesh::OptimizerFactoryPtr adam() { return kesh::AdamFactory::make(0.9F, 0.999F, 1.0e-7F); }

// Rows [begin, end) of every input tensor, copied.
kesh::TensorList inputRows(const kesh::TensorList& inputs, size_t begin, size_t end) {
  // One copied tensor per input, each keeping the source's dim; end must not pass any input's
  // batch size.
  kesh::TensorList slice;
  slice.reserve(inputs.size());
  for (const auto& tensor : inputs) {
    std::vector<kesh::KeshVector> rows;
    rows.reserve(end - begin);
    for (size_t row = begin; row < end; row++) {
      rows.push_back(tensor->getVector(row));
    }
    slice.push_back(kesh::Tensor::convert(kesh::KeshBatch(std::move(rows)), tensor->dim()));
  }
  return slice;
}

}  // namespace

// freeze_hash_tables becomes the trainer's optional value 1, and otherwise no value; gradients are
// applied every batch.
kesh::Trainer makeTrainer(const kesh::ModelPtr& model, bool freeze_hash_tables) {
  return kesh::Trainer(model, freeze_hash_tables ? std::optional<uint32_t>(1) : std::nullopt,
                       /*gradient_update_interval=*/1, kesh::python::CtrlCCheck{});
}

kesh::History trainModel(const kesh::ModelPtr& model, bool freeze_hash_tables,
                         const data::LoaderPtr& train_loader, float learning_rate,
                         uint32_t epochs, const std::vector<std::string>& train_metrics,
                         const data::LoaderPtr& val_loader,
                         const std::vector<std::string>& val_metrics,
                         const std::vector<kesh::callbacks::CallbackPtr>& callbacks,
                         const TrainOptions& options, const kesh::DistributedCommPtr& comm) {
  auto trainer = makeTrainer(model, freeze_hash_tables);
  // The prefixes keep validation and training entries of the same metric name apart.
  auto valMetrics = kesh::metrics::fromMetricNames(model, val_metrics, "val_");
  auto trainMetrics = kesh::metrics::fromMetricNames(model, train_metrics, "train_");
  // Rehash and rebuild autotuning is always on here; every other training setting comes from the
  // arguments or options.
  return trainer.trainWithDataLoader(
      train_loader, learning_rate, epochs, options.max_in_memory_batches, trainMetrics,
      val_loader, valMetrics, options.steps_per_validation, options.sparse_validation, callbacks,
      /*autotune_rehash_rebuild=*/true, options.verbose, options.logging_interval, comm);
}

kesh::History evaluateModel(const kesh::ModelPtr& model, bool freeze_hash_tables,
                            const data::LoaderPtr& loader,
                            const std::vector<std::string>& metrics, bool sparse_inference,
                            bool verbose) {
  auto trainer = makeTrainer(model, freeze_hash_tables);
  return trainer.validateWithDataLoader(
      loader, kesh::metrics::fromMetricNames(model, metrics, "val_"), sparse_inference, verbose);
}

float autotuneSparsity(uint32_t dim) {
  static constexpr std::array<std::pair<uint32_t, float>, 7> kTable{{{450, 1.0F},
                                                                     {900, 0.2F},
                                                                     {1800, 0.1F},
                                                                     {4000, 0.05F},
                                                                     {10000, 0.02F},
                                                                     {20000, 0.01F},
                                                                     {1000000, 0.005F}}};
  for (const auto& [bound, sparsity] : kTable) {
    if (dim < bound) {
      return sparsity;
    }
  }
  return kTable.back().second;
}

kesh::ModelPtr buildDefaultModel(uint32_t input_dim, uint32_t hidden_dim, uint32_t output_dim,
                                 bool use_sigmoid_bce, bool use_tanh, bool hidden_bias,
                                 bool output_bias, bool mach, bool normalize_embeddings) {
  auto input = kesh::Input::make(input_dim);
  // Embedding of hidden_dim over input_dim ids, with tanh or relu.
  auto hidden = kesh::Embedding::make(hidden_dim, input_dim, use_tanh ? "tanh" : "relu",
                                      hidden_bias)
                    ->apply({input});
  if (normalize_embeddings) {
    hidden = kesh::LayerNorm::make()->apply({hidden});
  }
  // The output's sparsity is tuned to its own dim. Sigmoid is paired with binary cross entropy and
  // softmax with categorical cross entropy, chosen below by the same flag.
  auto output = kesh::FullyConnected::make(output_dim, hidden->dim(),
                                           autotuneSparsity(output_dim),
                                           use_sigmoid_bce ? "sigmoid" : "softmax",
                                           /*sampling_config=*/nullptr, output_bias,
                                           /*rebuild_hash_tables=*/4,
                                           /*reconstruct_hash_functions=*/100)
                    ->apply({hidden});
  auto labels = kesh::Input::make(output_dim);
  kesh::LossPtr loss = use_sigmoid_bce ? kesh::BinaryCrossEntropy::make(output, labels)
                                       : kesh::CategoricalCrossEntropy::make(output, labels);
  kesh::ComputationList additional_labels;
  // A mach model gets one extra label input of dim UINT32_MAX, passed as additional labels beside
  // the loss's own labels.
  if (mach) {
    additional_labels.push_back(kesh::Input::make(std::numeric_limits<uint32_t>::max()));
  }
  return kesh::Model::make({input}, {output}, {loss}, additional_labels, adam());
}

kesh::ModelPtr modelFromJsonConfig(const std::vector<uint32_t>& input_dims, uint32_t output_dim,
                                   const std::string& path, bool mach) {
  ParameterMap parameters;
  parameters.set("output_dim", output_dim);
  kesh::ModelPtr model;
  // Any failure in reading, parsing or building is rethrown as one invalid_argument naming the
  // path; the first error's message is dropped.
  try {
    auto config = nlohmann::json::parse(kesh::readModelConfig(path));
    model = kesh::modelFromConfig(config, parameters, input_dims, mach);
  } catch (const std::exception&) {
    throw std::invalid_argument("Invalid model config found at the path: " + path + "\n");
  }
  // Only the first output is checked; at(0) throws if the config yields no outputs at all.
  uint32_t actual = model->outputs().at(0)->dim();
  if (actual != output_dim) {
    throw std::invalid_argument("Expected model with output dim " + std::to_string(output_dim) +
                                ", but the model config yielded a model with output dim " +
                                std::to_string(actual) + ".");
  }
  return model;
}

kesh::ModelPtr buildModel(uint32_t input_dim, uint32_t output_dim, const ParameterMap& options,
                          const std::optional<std::string>& model_config, bool use_sigmoid_bce,
                          bool mach) {
  // A config path takes precedence, and every option in the map is then ignored.
  if (model_config) {
    return modelFromJsonConfig({input_dim}, output_dim, *model_config, mach);
  }
  // Defaults are a 512-wide embedding, relu (use_tanh false), both biases on and no normalization.
  uint32_t hidden_dim = options.get<uint32_t>("embedding_dimension", "integer", 512);
  bool use_tanh = options.get<bool>("use_tanh", "bool", false);
  // use_bias is rejected even when hidden_bias or output_bias are also given.
  if (options.contains("use_bias")) {
    throw std::invalid_argument(
        "Option 'use_bias' has been depreciated. Please use 'hidden_bias' or 'output_bias'.");
  }
  bool hidden_bias = options.get<bool>("hidden_bias", "bool", true);
  bool output_bias = options.get<bool>("output_bias", "bool", true);
  bool normalize_embeddings = options.get<bool>("normalize_embeddings", "bool", false);
  return buildDefaultModel(input_dim, hidden_dim, output_dim, use_sigmoid_bce, use_tanh,
                           hidden_bias, output_bias, mach, normalize_embeddings);
}

// The embedding is taken as the second-to-last computation in the model's computation order, so
// that order must have at least two entries.
Classifier::Classifier(kesh::ModelPtr model, bool freeze_hash_tables)
    : _model(std::move(model)), _freezeHashTables(freeze_hash_tables) {
  if (_model->outputs().size() != 1) {
    throw std::invalid_argument("Classifier utility is intended for single output models.");
  }
  auto order = _model->computationOrder();
  if (order.size() < 2) {
    throw std::out_of_range("The model has too few computations for a classifier.");
  }
  _emb = order[order.size() - 2];
}

// Default-constructed and then filled field by field, with the same single-output check as the
// constructor. The threshold is read as optional.
std::shared_ptr<Classifier> Classifier::fromArchive(const ar::Archive& archive) {
  auto classifier = std::shared_ptr<Classifier>(new Classifier());
  classifier->_model = kesh::Model::fromArchive(*archive.get("model"));
  if (classifier->_model->outputs().size() != 1) {
    throw std::invalid_argument("Classifier utility is intended for single output models.");
  }
  classifier->_freezeHashTables = archive.getAs<bool>("freeze_hash_tables");
  classifier->_binaryPredictionThreshold = archive.getOpt<float>("binary_prediction_threshold");
  // An old classifier may embed with one of the model's inputs, which the
  // model's own lookup (computations after the inputs) does not cover.
  const auto& emb_name = archive.getAs<std::string>("emb_name");
  // Inputs are searched by name first, and the computation lookup is only used when no input
  // matches.
  for (const auto& input : classifier->_model->inputs()) {
    if (input->name() == emb_name) {
      classifier->_emb = input;
      return classifier;
    }
  }
  classifier->_emb = classifier->_model->getComputation(emb_name);
  return classifier;
}

// The threshold key is written only when it is set, which matches the optional read in
// fromArchive; the embedding is stored by name.
ar::ArchivePtr Classifier::toArchive(bool with_optimizer) const {
  auto map = ar::Map::make();
  map->set("model", _model->toArchive(with_optimizer));
  map->set("emb_name", ar::Value<std::string>::make(_emb->name()));
  map->set("freeze_hash_tables", ar::Value<bool>::make(_freezeHashTables));
  if (_binaryPredictionThreshold) {
    map->set("binary_prediction_threshold", ar::Value<float>::make(*_binaryPredictionThreshold));
  }
  return map;
}

// Picks which data tunes the binary threshold, and only for an output of dim 2. With val metrics
// and a validation loader it picks Validation. With no loader it picks Training if train metrics
// exist, and otherwise None; any other output dim gives None.
Classifier::TuningData Classifier::thresholdTuningData(
    const std::vector<std::string>& train_metrics, bool has_validation_data,
    const std::vector<std::string>& val_metrics) const {
  if (_model->outputs().at(0)->dim() != 2) {
    return TuningData::None;
  }
  // Validation metric names without validation data: the training data's
  // metric, when there is one.
  if (!val_metrics.empty() && has_validation_data) {
    return TuningData::Validation;
  }
  return train_metrics.empty() ? TuningData::None : TuningData::Training;
}

kesh::History Classifier::train(const data::LoaderPtr& train_loader, float learning_rate,
                                uint32_t epochs, const std::vector<std::string>& train_metrics,
                                const data::LoaderPtr& val_loader,
                                const std::vector<std::string>& val_metrics,
                                const std::vector<kesh::callbacks::CallbackPtr>& callbacks,
                                const TrainOptions& options,
                                const kesh::DistributedCommPtr& comm) {
  // Only the first metric name of the chosen list is tuned for, paired with that list's loader.
  std::optional<std::pair<std::string, data::LoaderPtr>> tuning;
  switch (thresholdTuningData(train_metrics, val_loader != nullptr, val_metrics)) {
    case TuningData::Validation:
      tuning.emplace(val_metrics.front(), val_loader);
      break;
    case TuningData::Training:
      tuning.emplace(train_metrics.front(), train_loader);
      break;
    case TuningData::None:
      break;
  }
  if (tuning) {
    // A bad name fails here, before any training, not after it.
    kesh_v1::makeMetric(tuning->first);
  }
  kesh::History history =
      trainModel(_model, _freezeHashTables, train_loader, learning_rate, epochs, train_metrics,
                 val_loader, val_metrics, callbacks, options, comm);
  // The threshold is replaced after training and becomes empty if no candidate beats the metric's
  // worst value.
  if (tuning) {
    _binaryPredictionThreshold = tuneBinaryThreshold(tuning->second, tuning->first);
  }
  return history;
}

// Restarts the loader and reads up to kMaxThresholdBatches batches in one call. It scores them
// once with a non-sparse forward pass, then tries every candidate threshold in parallel against
// the stored scores.
std::optional<float> Classifier::tuneBinaryThreshold(const data::LoaderPtr& loader,
                                                     const std::string& metric_name) {
  loader->restart();
  auto data = loader->next(kMaxThresholdBatches);
  // An empty loader yields no data, and tuning cannot proceed.
  if (!data) {
    throw std::invalid_argument("No data found for training.");
  }
  const auto& [inputBatches, labelBatches] = *data;
  std::vector<std::vector<float>> scores;
  scores.reserve(inputBatches.size());
  for (const auto& inputs : inputBatches) {
    auto output = _model->forward(inputs, /*use_sparsity=*/false).at(0);
    std::vector<float>& batchScores = scores.emplace_back();
    for (size_t row = 0; row < output->batchSize(); row++) {
      // Entry 1 of each row is taken as the positive class's score, matching the {0, 1} positive
      // vector below.
      batchScores.push_back(output->getVector(row).activations[1]);
    }
  }

  // Each score becomes one of these two one-hot predictions before it is recorded against its
  // label.
  const kesh::KeshVector positive = kesh::KeshVector::makeDenseVector({0.0F, 1.0F});
  const kesh::KeshVector negative = kesh::KeshVector::makeDenseVector({1.0F, 0.0F});
  auto reference = kesh_v1::makeMetric(metric_name);
  // best starts at the metric's worst value, so result stays empty unless some threshold does
  // strictly better.
  double best = reference->worst();
  std::optional<float> result;
  // Candidate c gives threshold c / 1000; for example, 250 gives 0.25.
  parallelFor(1, 1000, [&](int candidate) {
    float threshold = static_cast<float>(candidate) / 1000;
    // Each candidate records into its own metric, so only best and result are shared, and those
    // are guarded by the critical section.
    auto metric = kesh_v1::makeMetric(metric_name);
    for (size_t batch = 0; batch < scores.size(); batch++) {
      // Labels come from the batch's first label tensor, and their rows must line up with the
      // stored scores.
      const auto& labels = labelBatches[batch].at(0);
      for (size_t row = 0; row < scores[batch].size(); row++) {
        metric->record(scores[batch][row] >= threshold ? positive : negative,
                       labels->getVector(row));
      }
    }
    double value = metric->value();
#pragma omp critical
    {
      // Only a strictly better value replaces best. Among thresholds with equal values, the one
      // whose thread reaches this section first is kept.
      if (metric->betterThan(value, best)) {
        best = value;
        result = threshold;
      }
    }
  });
  return result;
}

kesh::History Classifier::evaluate(const data::LoaderPtr& loader,
                                   const std::vector<std::string>& metrics, bool sparse_inference,
                                   bool verbose) {
  return evaluateModel(_model, _freezeHashTables, loader, metrics, sparse_inference, verbose);
}

// The result for zero input rows: an empty class list, or a 0-row tensor with dim nonzeros after
// the same top_k range check as predictSlice.
Prediction Classifier::emptyPrediction(bool return_predicted_class,
                                       std::optional<uint32_t> top_k) const {
  Prediction prediction;
  if (return_predicted_class) {
    prediction.classes.emplace();
    return prediction;
  }
  const size_t dim = _model->outputs().at(0)->dim();
  // With 10 classes, top_k 0 or 11 throws, while top_k 1 through 10 pass.
  if (top_k && (*top_k == 0 || *top_k > dim)) {
    throw std::runtime_error(
        "top_k value is invalid. top_k > 0 and top_k <= number of target classes");
  }
  prediction.activations = kesh::Tensor::make(0, dim, dim);
  prediction.top_k = top_k;
  return prediction;
}

// Returns the row count only when there is at least one input, every input is non-null with the
// same batch size, and that size is above one slice. Anything else goes to the single-pass path.
std::optional<size_t> Classifier::rowsBeyondOneSlice(const kesh::TensorList& inputs) const {
  if (inputs.empty() || !inputs.front()) {
    return std::nullopt;
  }
  const size_t rows = inputs.front()->batchSize();
  for (const auto& tensor : inputs) {
    if (!tensor || tensor->batchSize() != rows) {
      return std::nullopt;
    }
  }
  if (rows <= sliceRows(_model->outputs().at(0)->dim())) {
    return std::nullopt;
  }
  return rows;
}

Prediction Classifier::predict(const kesh::TensorList& inputs, bool sparse_inference,
                               bool return_predicted_class, bool single,
                               std::optional<uint32_t> top_k) const {
  const auto rows = rowsBeyondOneSlice(inputs);
  if (!rows) {
    return predictSlice(inputs, sparse_inference, return_predicted_class, single, top_k);
  }
  // The model would hold the batch's outputs with their gradients; a slice
  // at a time it holds one slice's, and the activations that are asked for
  // are copied out of it (without gradients). With top_k only each row's
  // top_k best are kept: the rest would be rows x classes thrown away.
  Prediction all;
  // Each call gets the half-open row range [begin, end) of one slice, in order.
  forEachSlice(*rows, sliceRows(_model->outputs().at(0)->dim()), [&](size_t begin, size_t end) {
    Prediction part = predictSlice(inputRows(inputs, begin, end), sparse_inference,
                                   return_predicted_class, single, top_k);
    // The first slice's class list is moved in and reserved for all rows; each later slice is
    // appended.
    if (part.classes) {
      if (!all.classes) {
        all = std::move(part);
        all.classes->reserve(*rows);
        return;
      }
      all.classes->insert(all.classes->end(), part.classes->begin(), part.classes->end());
      return;
    }
    const auto& output = *part.activations;
    // Keep only the best when top_k is below the per-row nonzeros. For example, a dense 1000-class
    // output with top_k 5 stores 5 per row, while top_k 1000 copies rows whole.
    const bool onlyBest = top_k && *top_k < *output.nonzeros();
    if (!all.activations) {
      all.single = part.single;
      all.top_k = part.top_k;
      // Sized once from the first slice, so every later slice is written with that slice's dim and
      // per-row count.
      all.activations = std::make_shared<kesh::Tensor>(
          *rows, output.dim(), onlyBest ? *top_k : *output.nonzeros(), /*withGradients=*/false);
    }
    if (onlyBest) {
      // Best first, as the top_k of the whole row would come; choosing the
      // top_k again among these gives them in the same order.
      const auto [ids, values] = output.topKIndexValuePairs(*top_k);
      for (size_t row = 0; row < output.batchSize(); row++) {
        auto& to = all.activations->getVector(begin + row);
        // ids and values are flat, top_k entries per row; with top_k 5, row 3 takes entries 15 to
        // 19.
        const auto from = static_cast<std::ptrdiff_t>(row * *top_k);
        std::copy(ids.begin() + from, ids.begin() + from + *top_k, to.active_neurons);
        std::copy(values.begin() + from, values.begin() + from + *top_k, to.activations);
      }
      return;
    }
    for (size_t row = 0; row < output.batchSize(); row++) {
      const auto& from = output.getVector(row);
      auto& to = all.activations->getVector(begin + row);
      std::copy(from.activations, from.activations + from.len, to.activations);
      // Dense rows have no active-neuron ids to copy, and their position is the id.
      if (!from.isDense()) {
        std::copy(from.active_neurons, from.active_neurons + from.len, to.active_neurons);
      }
    }
  });
  return all;
}

// Runs one forward pass. It returns either a class per row or the output tensor itself, with top_k
// checked against its fixed per-row nonzeros.
Prediction Classifier::predictSlice(const kesh::TensorList& inputs, bool sparse_inference,
                                    bool return_predicted_class, bool single,
                                    std::optional<uint32_t> top_k) const {
  auto output = _model->forward(inputs, sparse_inference).at(0);
  Prediction prediction;
  prediction.single = single;
  if (return_predicted_class) {
    std::vector<uint32_t> classes;
    classes.reserve(output->batchSize());
    for (size_t row = 0; row < output->batchSize(); row++) {
      const auto& vector = output->getVector(row);
      // The threshold path reads entry 1 and is only set for two-class outputs; otherwise the
      // highest activation wins.
      if (_binaryPredictionThreshold) {
        classes.push_back(vector.activations[1] >= *_binaryPredictionThreshold ? 1 : 0);
      } else {
        classes.push_back(vector.getHighestActivationId());
      }
    }
    prediction.classes = std::move(classes);
    return prediction;
  }
  // top_k and the slice stitching in predict both rely on every row having the same nonzero count.
  if (!output->nonzeros()) {
    throw std::runtime_error("Number of nonzeros is not fixed");
  }
  if (top_k) {
    size_t nonzeros = *output->nonzeros();
    if (*top_k == 0 || *top_k > nonzeros) {
      // A non-null active-neuron array marks a sparse output, so the limit quoted is the sparse
      // count rather than the class count.
      if (output->activeNeuronsPtr() != nullptr) {
        throw std::runtime_error(
            "top_k value is invalid.  top_k <= number of target classes * sparsity");
      }
      throw std::runtime_error(
          "top_k value is invalid. top_k > 0 and top_k <= number of target classes");
    }
  }
  prediction.activations = std::move(output);
  prediction.top_k = top_k;
  return prediction;
}

Embeddings Classifier::embedding(const kesh::TensorList& inputs) const {
  const auto rows = rowsBeyondOneSlice(inputs);
  if (!rows) {
    return embedSlice(inputs);
  }
  // The forward pass runs through the output layer too: a slice at a time.
  Embeddings all;
  // The first slice fixes dim, and the reservation covers all rows; values are appended row-major.
  forEachSlice(*rows, sliceRows(_model->outputs().at(0)->dim()), [&](size_t begin, size_t end) {
    Embeddings part = embedSlice(inputRows(inputs, begin, end));
    if (all.values.empty()) {
      all.dim = part.dim;
      all.values.reserve(*rows * part.dim);
    }
    all.rows += part.rows;
    all.values.insert(all.values.end(), part.values.begin(), part.values.end());
  });
  // single holds only when exactly one row was embedded across all slices.
  all.single = all.rows == 1;
  return all;
}

Embeddings Classifier::embedSlice(const kesh::TensorList& inputs) const {
  // The forward pass is run only to fill _emb's tensor; the outputs it returns are dropped.
  _model->forward(inputs, /*use_sparsity=*/false);
  const auto& tensor = _emb->tensor();
  Embeddings result;
  result.rows = tensor->batchSize();
  result.dim = tensor->dim();
  result.single = result.rows == 1;
  result.values.reserve(result.rows * result.dim);
  for (size_t row = 0; row < result.rows; row++) {
    const auto& vector = tensor->getVector(row);
    // Sparse rows are scattered into zeros: len 2 with active ids {3, 7} at dim 8 gives nonzero
    // values only at positions 3 and 7. Dense rows copy straight across.
    std::vector<float> dense(result.dim, 0.0F);
    for (uint32_t i = 0; i < vector.len; i++) {
      dense[vector.active_neurons ? vector.active_neurons[i] : i] = vector.activations[i];
    }
    result.values.insert(result.values.end(), dense.begin(), dense.end());
  }
  return result;
}

void Classifier::checkReplacement(const kesh::ModelPtr& current,
                                  const kesh::ModelPtr& replacement) {
  // The replacement must match the current model in input dims, in having exactly one output of
  // the same dim, and in label dims.
  if (current->inputDims() != replacement->inputDims()) {
    throw std::invalid_argument("Input dim mismatch in set_model.");
  }
  if (replacement->outputs().size() != 1 ||
      replacement->outputs()[0]->dim() != current->outputs().at(0)->dim()) {
    throw std::invalid_argument("Output dim mismatch in set_model.");
  }
  if (current->labelDims() != replacement->labelDims()) {
    throw std::invalid_argument("Label dim mismatch in set_model.");
  }
}

void Classifier::setModel(const kesh::ModelPtr& model) {
  checkReplacement(_model, model);
  // The embedding is the replacement's own: the one of the model it replaces
  // would give that model's last outputs. An embedding that is an input of
  // the model (an old classifier's) is the replacement's input of the same
  // position; any other is the replacement's second-to-last computation, as
  // for a new classifier.
  const auto& inputs = _model->inputs();
  // The match is by pointer identity with one of the current model's inputs.
  const auto input = std::find(inputs.begin(), inputs.end(), _emb);
  kesh::ComputationPtr emb;
  if (input != inputs.end()) {
    // The replacement's input at the same index is used, so the two models' inputs are expected in
    // the same order.
    emb = model->inputs().at(static_cast<size_t>(input - inputs.begin()));
  } else {
    auto order = model->computationOrder();
    if (order.size() < 2) {
      throw std::out_of_range("The model has too few computations for a classifier.");
    }
    emb = order[order.size() - 2];
  }
  // The model and embedding change together, and only after every check has passed; a throw leaves
  // the classifier as it was.
  _model = model;
  _emb = std::move(emb);
}

bool Classifier::hasSoftmaxOutput() const {
  if (_model->outputs().size() != 1) {
    return false;
  }
  // A non-fully-connected output op makes the cast null, and the result false.
  auto fc = std::dynamic_pointer_cast<kesh::FullyConnected>(_model->outputs()[0]->op());
  return fc && fc->kernel()->activation() == kesh::ActivationFunction::Softmax;
}

}  // namespace velmora::automl::qvm::utils
