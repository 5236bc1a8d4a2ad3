/*
 * Predicts a delimited sequence with one model whose output holds a block of targetVocabSize() + 1
 * neurons per position. The featurizer turns samples into model inputs and loaders. train and
 * evaluate pass those loaders to the shared training utilities. generate runs the model once per
 * position, takes the arg max inside that position's block with blockArgMax, and appends the
 * chosen token to a copy of the sample's target column before the next step. The archive
 * constructor checks a loaded model against the target and featurizer with checkParts, and
 * toArchive writes the entries that constructor reads back.
 */
#include "automl/qvm/qvm_recurrent_classifier.hpp"

#include <limits>
#include <stdexcept>

#include "automl/qvm/classifier.hpp"
#include "module/console.hpp"
#include "module/row_slices.hpp"

namespace velmora::automl::qvm {

namespace {


// Called first by evaluate and generate, so a sparse request fails before any data is loaded or
// featurised.
void refuseSparseInference(bool sparse_inference) {
  if (sparse_inference) {
    throw std::invalid_argument(
        "QVM cannot use sparse inference when doing recurrent classification.");
  }
}

}  // namespace

// Dense vectors are indexed by neuron id, so the scan stops at end or len, whichever comes first,
// and the strict comparison keeps the earlier neuron on a tie. Example: dense activations [0.1,
// 0.7, 0.7, 0.2] with begin 1 and end 3 give 1.
uint32_t blockArgMax(const kesh::KeshVector& vector, uint32_t begin, uint32_t end) {
  uint32_t best = begin;
  float best_activation = -std::numeric_limits<float>::max();
  if (vector.isDense()) {
    for (uint32_t neuron = begin; neuron < end && neuron < vector.len; neuron++) {
      if (vector.activations[neuron] > best_activation) {
        best_activation = vector.activations[neuron];
        best = neuron;
      }
    }
    return best;
  }
  // Sparse vectors list their active neurons in storage order, which need not be sorted, so ties
  // are broken by neuron id explicitly below. If no active neuron falls inside [begin, end), the
  // result is begin, which generate then reads as class 0 of that block.
  for (uint32_t i = 0; i < vector.len; i++) {
    uint32_t neuron = vector.activeNeuronAtSparse(i);
    if (neuron < begin || neuron >= end) {
      continue;
    }
    float activation = vector.activations[i];
    if (activation > best_activation || (activation == best_activation && neuron < best)) {
      best_activation = activation;
      best = neuron;
    }
  }
  return best;
}

QVMRecurrentClassifier::QVMRecurrentClassifier(
    const ColumnDataTypes& data_types,
    const UserTemporalRelationships& temporal_tracking_relationships,
    const std::string& target_name, const std::shared_ptr<SequenceDataType>& target,
    const TabularOptions& tabular_options, const std::optional<std::string>& model_config,
    const ParameterMap& options)
    : _targetName(target_name), _target(target) {
  // Rejected before anything is built, so no featurizer or model is made for this configuration.
  if (!temporal_tracking_relationships.empty()) {
    throw std::invalid_argument(
        "QVM does not support temporal tracking when doing recurrent classification.");
  }
  _featurizer =
      std::make_shared<RecurrentFeaturizer>(data_types, target_name, target, tabular_options);
  const auto& recurrence = *_featurizer->recurrenceAugmentation();
  // One block per position, the extra neuron being end of sequence; max_length is dereferenced, so
  // the target must carry it here. Example: a vocabulary of 99 and max_length 10 give 100 * 10 =
  // 1000 outputs.
  uint64_t output_dim = (recurrence.targetVocabSize() + 1) * *target->max_length;
  // Checked before the narrowing cast below, which would otherwise wrap the dimension without any
  // error.
  if (output_dim > std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument(
        "The output dimension (n_classes + 1) * max_length must fit in 32 bits.");
  }
  auto dim = static_cast<uint32_t>(output_dim);
  // A JSON config takes precedence; otherwise the default model reads embedding_dimension (default
  // 512) and use_tanh (default false) from the options.
  if (model_config) {
    _model = utils::modelFromJsonConfig({tabular_options.feature_hash_range}, dim, *model_config,
                                        /*mach=*/false);
  } else {
    _model = utils::buildDefaultModel(
        tabular_options.feature_hash_range,
        options.get<uint32_t>("embedding_dimension", "integer", 512), dim,
        /*use_sigmoid_bce=*/false, options.get<bool>("use_tanh", "bool", false),
        /*hidden_bias=*/true, /*output_bias=*/true, /*mach=*/false,
        /*normalize_embeddings=*/false);
  }
  // Stored, and saved by toArchive, so train uses the same setting after a save and load.
  _freezeHashTables = options.get<bool>("freeze_hash_tables", "boolean", true);
  console::write("Initialized a QuorumVectorModel for Recurrence Classification\n");
}

QVMRecurrentClassifier::QVMRecurrentClassifier(const ar::Archive& archive)
    : _targetName(archive.getAs<std::string>("target_name")),
      _model(kesh::Model::fromArchive(*archive.get("model"))),
      _featurizer(RecurrentFeaturizer::fromArchive(*archive.get("featurizer"))),
      _freezeHashTables(archive.getAs<bool>("freeze_hash_tables")) {
  // max_length is optional in the archive because toArchive writes it only when the target has
  // one; a stored value wider than 32 bits is refused rather than truncated.
  std::optional<uint32_t> max_length;
  if (auto stored = archive.getOpt<uint64_t>("max_length")) {
    if (*stored > std::numeric_limits<uint32_t>::max()) {
      throw std::invalid_argument("Sequence max_length must fit in 32 bits.");
    }
    max_length = static_cast<uint32_t>(*stored);
  }
  _target = std::make_shared<SequenceDataType>(std::nullopt,
                                               archive.getAs<char>("target_delimiter"),
                                               max_length);
  // Run after every field is set, since it reads the target, the model and the featurizer.
  checkParts();
}

void QVMRecurrentClassifier::checkParts() const {
  if (!_target || !_model || !_featurizer) {
    throw std::invalid_argument(
        "Invalid saved recurrent model: the target, model or featurizer is missing.");
  }
  // Example: a vocabulary of 99 and max_length 10 need at least 100 * 10 = 1000 output neurons; a
  // larger output passes, and a missing max_length makes the size condition pass for any
  // dimension.
  uint64_t block = _featurizer->recurrenceAugmentation()->targetVocabSize() + 1;
  if (_model->outputs().size() != 1 ||
      static_cast<uint64_t>(_model->outputs()[0]->dim()) <
          block * _target->max_length.value_or(0)) {
    throw std::invalid_argument(
        "Invalid saved recurrent model: the model's output is smaller than one block per "
        "position.");
  }
}

kesh::History QVMRecurrentClassifier::train(
    const DataSourcePtr& data, float learning_rate, uint32_t epochs,
    const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
    const std::vector<std::string>& val_metrics,
    const std::vector<kesh::callbacks::CallbackPtr>& callbacks, TrainOptions options,
    const kesh::DistributedCommPtr& comm, const ExtraArguments& /*kwargs*/) {
  // Validation uses the fixed evaluation batch size without shuffling; training shuffles and takes
  // the caller's batch size or the default.
  data::LoaderPtr val_loader;
  if (val_data) {
    val_loader = _featurizer->getDataLoader(val_data, kEvaluationBatchSize, /*shuffle=*/false,
                                            options.verbose, evaluationShuffleConfig());
  }
  auto train_loader =
      _featurizer->getDataLoader(data, options.batch_size.value_or(kDefaultTrainBatchSize),
                                 /*shuffle=*/true, options.verbose, options.shuffle_config);
  // Unlike evaluate, training passes the stored freeze_hash_tables setting.
  return utils::trainModel(_model, _freezeHashTables, train_loader, learning_rate, epochs,
                           train_metrics, val_loader, val_metrics, callbacks, options, comm);
}

kesh::History QVMRecurrentClassifier::evaluate(const DataSourcePtr& data,
                                               const std::vector<std::string>& metrics,
                                               bool sparse_inference, bool verbose,
                                               const ExtraArguments& /*kwargs*/) {
  refuseSparseInference(sparse_inference);
  auto loader = _featurizer->getDataLoader(data, kEvaluationBatchSize, /*shuffle=*/false,
                                           verbose, evaluationShuffleConfig());
  // Hash tables are not frozen here, and sparse inference is always off because a sparse request
  // was already refused above.
  return utils::evaluateModel(_model, /*freeze_hash_tables=*/false, loader, metrics,
                              /*sparse_inference=*/false, verbose);
}

std::vector<std::string> QVMRecurrentClassifier::generate(const MapInputBatch& samples,
                                                          bool sparse_inference) const {
  refuseSparseInference(sparse_inference);
  // An empty batch returns an empty list without running the model.
  if (samples.empty()) {
    return {};
  }
  // The output holds every position's classes (max_length x vocabulary per
  // row): a batch wider than a slice of it is generated a slice at a time.
  const size_t perSlice = sliceRows(_model->outputs().at(0)->dim());
  // Each slice re-enters generate, where it fits in one slice, and the per-slice results are
  // joined in sample order.
  if (samples.size() > perSlice) {
    return concatSlices(samples.size(), perSlice, [&](size_t begin, size_t end) {
      return generate(sliceOf(samples, begin, end), sparse_inference);
    });
  }
  auto vocab = _featurizer->vocab();
  const auto& recurrence = *_featurizer->recurrenceAugmentation();
  auto block = static_cast<uint32_t>(recurrence.targetVocabSize() + 1);
  uint32_t max_length = _target->max_length.value_or(0);
  char delimiter = _target->delimiter;

  // The copies leave the caller's samples untouched. Each target starts empty, so the first step
  // sees no history and later steps see the tokens generated so far.
  MapInputBatch copies = samples;
  for (auto& copy : copies) {
    copy[_targetName] = "";
  }
  std::vector<std::vector<std::string>> predictions(samples.size());
  std::vector<bool> finished(samples.size(), false);
  size_t unfinished = samples.size();
  // Stops after max_length positions or as soon as every row has produced end of sequence.
  // Finished rows are still featurised and run through the model each step, but their outputs are
  // skipped.
  for (uint32_t step = 0; step < max_length && unfinished > 0; step++) {
    auto inputs = samples.size() == 1 ? _featurizer->featurizeInput(copies[0])
                                      : _featurizer->featurizeInputBatch(copies);
    auto output = _model->forward(inputs, /*use_sparsity=*/false).at(0);
    for (size_t row = 0; row < samples.size(); row++) {
      if (finished[row]) {
        continue;
      }
      // Step s reads only its own block. Example: with block 11, step 2 covers neurons 22 to 32,
      // and an arg max at 25 gives class c = 3.
      uint32_t begin = step * block;
      uint32_t c = blockArgMax(output->getVector(row), begin, begin + block) - begin;
      // End of sequence ends the row without appending a token.
      if (recurrence.isEos(c)) {
        finished[row] = true;
        unfinished--;
        continue;
      }
      auto max_size = vocab->maxSize();
      // When the vocabulary reports a positive maximum size, the class is wrapped into it by
      // modulo; otherwise it is used as the id directly.
      uint32_t id = max_size && *max_size > 0 ? c % *max_size : c;
      std::string token = vocab->getString(id);
      // Written back into the copy, separated by the delimiter, so the next step's featurisation
      // includes this token.
      std::string& target = copies[row][_targetName];
      if (!target.empty()) {
        target += delimiter;
      }
      target += token;
      predictions[row].push_back(std::move(token));
    }
  }

  // Joins each row's tokens with the delimiter; a row that reached end of sequence at step 0 gives
  // an empty string.
  std::vector<std::string> joined;
  joined.reserve(samples.size());
  for (const auto& tokens : predictions) {
    std::string text;
    for (size_t i = 0; i < tokens.size(); i++) {
      if (i > 0) {
        text += delimiter;
      }
      text += tokens[i];
    }
    joined.push_back(std::move(text));
  }
  return joined;
}

Prediction QVMRecurrentClassifier::predict(const MapInput& sample, bool sparse_inference,
                                           bool /*return_predicted_class*/,
                                           std::optional<uint32_t> /*top_k*/) {
  Prediction prediction;
  prediction.single = true;
  // return_predicted_class and top_k are ignored, and the result is a one-element list.
  prediction.sequences = generate({sample}, sparse_inference);
  return prediction;
}

Prediction QVMRecurrentClassifier::predictBatch(const MapInputBatch& samples,
                                                bool sparse_inference,
                                                bool /*return_predicted_class*/,
                                                std::optional<uint32_t> /*top_k*/) {
  // An empty batch still returns an engaged, empty sequence list.
  if (samples.empty()) {
    Prediction prediction;
    prediction.sequences.emplace();
    return prediction;
  }
  Prediction prediction;
  prediction.sequences = generate(samples, sparse_inference);
  return prediction;
}

void QVMRecurrentClassifier::verifyCanDistribute() const {
  // Throws unconditionally, so distributed training is refused for every sequence target.
  throw std::invalid_argument(
      "QVM with a sequence target currently does not support distributed training.");
}

ar::ArchivePtr QVMRecurrentClassifier::toArchive(bool with_optimizer) const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("qvm_recurrent"));
  map->set("model", _model->toArchive(with_optimizer));
  map->set("featurizer", _featurizer->toArchive());
  map->set("target_name", ar::Value<std::string>::make(_targetName));
  map->set("target_delimiter", ar::Value<char>::make(_target->delimiter));
  // Written only when present, matching the getOpt read in the archive constructor.
  if (_target->max_length) {
    map->set("max_length", ar::Value<uint64_t>::make(*_target->max_length));
  }
  map->set("freeze_hash_tables", ar::Value<bool>::make(_freezeHashTables));
  return map;
}

}  // namespace velmora::automl::qvm
