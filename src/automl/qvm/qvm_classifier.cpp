/*
 * Builds and runs a classifier for a categorical target. Each constructor pairs a neural model,
 * wrapped in utils::Classifier, with a Featurizer that turns raw columns and labels into model
 * inputs. Training, evaluation, prediction and embedding calls all featurize through _featurizer
 * first, then hand the batches or loaders to _classifier. Labels are either mapped through a
 * string vocabulary kept in the featurizer state under _labelVocabKey or cast straight to
 * integers. explain, entityEmbedding and className branch on whether that vocabulary exists, and
 * archives hold the classifier's map plus a "featurizer" entry, which the archive constructor
 * reads back.
 */
#include "automl/qvm/qvm_classifier.hpp"

#include "automl/qvm/cpp_classifier.hpp"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "automl/types/reserved_columns.hpp"
#include "data/explanation_map.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/string_id_lookup.hpp"
#include "dataset/thread_safe_vocabulary.hpp"
#include "data/transformations/text_tokenizer.hpp"
#include "kesh/nn/embedding.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/optimizer.hpp"
#include "kesh/nn/fully_connected_layer.hpp"
#include "kesh/train/rca.hpp"
#include "module/seeding.hpp"

namespace velmora::automl::qvm {

namespace {

// Picks how the target column becomes LABELS ids in [0, n_classes). String targets go through a
// vocabulary lookup under the key "__label_vocab__", the same string that _labelVocabKey reads
// later. Integer targets are cast: to an array when a delimiter marks several labels per row, and
// to one value otherwise. Example: an integer target with delimiter ';' yields CastToArray, so
// "2;5" gives two labels.
data::TransformationPtr labelTransformation(const std::string& target_name,
                                            const CategoricalDataType& target,
                                            uint32_t n_classes, bool integer_target) {
  if (!integer_target) {
    return std::make_shared<data::StringIDLookup>(target_name, LABELS, "__label_vocab__",
                                                  n_classes, target.delimiter);
  }
  if (target.delimiter) {
    return std::make_shared<data::CastToArray<uint32_t>>(target_name, LABELS, *target.delimiter,
                                                         n_classes);
  }
  return std::make_shared<data::CastToValue<uint32_t>>(target_name, LABELS, n_classes);
}

// Narrows the declared class count to 32 bits and throws instead of truncating. For example, 2^32
// classes would wrap to 0 under a plain cast.
uint32_t expectClassCount(const CategoricalDataType& target) {
  uint64_t n_classes = target.expectNClasses();
  if (n_classes > UINT32_MAX) {
    throw std::invalid_argument("The number of classes must fit in 32 bits.");
  }
  return static_cast<uint32_t>(n_classes);
}

// A source that holds no row after its header: peeked without featurising
// anything (so no history or vocabulary changes), then rewound.
bool hasRows(const DataSourcePtr& source) {
  source->restart();
  // Two lines are requested because the first is the header. A header-only source returns one line
  // and counts as empty.
  auto lines = source->nextBatch(2);
  // Rewinding a second time leaves the source at its start for the loader built after the check.
  source->restart();
  return lines && lines->size() >= 2;
}

// A two-class model tunes its threshold on data after training: a source
// without rows is refused before the training, not after it.
void checkTuningData(const utils::Classifier& classifier, const DataSourcePtr& data,
                     const std::vector<std::string>& train_metrics, const DataSourcePtr& val_data,
                     const std::vector<std::string>& val_metrics) {
  // The classifier uses the metrics, and whether validation data was given, to decide which source
  // its threshold tuning would read. Only that source is checked, so an empty validation source
  // passes when tuning reads the training data.
  switch (classifier.thresholdTuningData(train_metrics, val_data != nullptr, val_metrics)) {
    case utils::Classifier::TuningData::Validation:
      if (!hasRows(val_data)) {
        throw std::invalid_argument("No data found for training.");
      }
      break;
    case utils::Classifier::TuningData::Training:
      if (!hasRows(data)) {
        throw std::invalid_argument("No data found for training.");
      }
      break;
    case utils::Classifier::TuningData::None:
      break;
  }
}

// The op of the model's only output when it is a fully connected layer.
std::shared_ptr<kesh::FullyConnected> fullyConnectedOutput(const kesh::Model& model) {
  // A model with several outputs gives null, as does a single output whose op is not fully
  // connected. Callers turn null into their own error.
  if (model.outputs().size() != 1) {
    return nullptr;
  }
  return std::dynamic_pointer_cast<kesh::FullyConnected>(model.outputs()[0]->op());
}

}  // namespace

QVMClassifier::QVMClassifier(const ColumnDataTypes& data_types,
                             const UserTemporalRelationships& temporal_tracking_relationships,
                             const std::string& target_name,
                             const std::shared_ptr<CategoricalDataType>& target,
                             const TabularOptions& tabular_options,
                             const std::optional<std::string>& model_config,
                             const ParameterMap& options) {
  // Options missing from the map take these defaults: true for freeze_hash_tables and false for
  // sigmoid_bce.
  bool freeze_hash_tables = options.get<bool>("freeze_hash_tables", "boolean", true);
  bool sigmoid_bce = options.get<bool>("sigmoid_bce", "boolean", false);
  uint32_t n_classes = expectClassCount(*target);
  // The input size comes from tabular_options.feature_hash_range and the output width from the
  // class count.
  auto model = utils::buildModel(tabular_options.feature_hash_range, n_classes, options,
                                 model_config, sigmoid_bce, /*mach=*/false);
  _classifier = utils::Classifier::make(model, freeze_hash_tables);
  bool integer_target = target->isInteger();
  auto label_transform = labelTransformation(target_name, *target, expectClassCount(*target),
                                             integer_target);
  // A softmax output gets label vectors with the SumToOne fill, and any other output gets Ones.
  // The classifier must already exist here because the choice reads its output type.
  std::vector<data::OutputColumns> label_columns{data::OutputColumns(
      LABELS, _classifier->hasSoftmaxOutput() ? data::ValueFillType::SumToOne
                                              : data::ValueFillType::Ones)};
  // Temporal relationships are turned into configs using the lookahead from tabular_options. They
  // reach the featurizer together with the label transform.
  auto temporal = toTemporalConfigs(data_types, temporal_tracking_relationships,
                                    tabular_options.lookahead);
  _featurizer = std::make_shared<Featurizer>(data_types, temporal, target_name, label_transform,
                                             label_columns, tabular_options);
  std::cout << "Initialized a QuorumVectorModel for Classification" << std::endl;
}

QVMClassifier::QVMClassifier(const ColumnDataTypes& data_types, uint32_t n_classes,
                             bool integer_target, const PretrainedBasePtr& pretrained_base,
                             char delimiter, const ParameterMap& options) {
  // The base must start with an embedding op; an empty op list or any other first op is rejected.
  // When the embedding is the only op, a ReLU is put on its output, because no hidden layer
  // follows it.
  auto base_model = pretrained_base->model();
  auto ops = base_model->opExecutionOrder();
  auto embedding = ops.empty() ? nullptr : std::dynamic_pointer_cast<kesh::Embedding>(ops[0]);
  if (!embedding) {
    throw std::invalid_argument("Invalid base pretrained model.");
  }
  if (ops.size() == 1) {
    embedding->setActivation(kesh::ActivationFunction::ReLU);
  }
  // All three options default to true when absent.
  bool emb_only = options.get<bool>("emb_only", "boolean", true);
  bool disable_hidden_sparsity = options.get<bool>("disable_hidden_sparsity", "boolean", true);
  bool freeze_hash_tables = options.get<bool>("freeze_hash_tables", "boolean", true);

  std::shared_ptr<kesh::FullyConnected> hidden;
  // The base's hidden layer is reused only when emb_only is false, the base has exactly two ops
  // and the second op is fully connected. Otherwise the new output sits directly on the embedding.
  if (!emb_only && ops.size() == 2) {
    hidden = std::dynamic_pointer_cast<kesh::FullyConnected>(ops[1]);
    if (hidden) {
      hidden->kernel()->setActivation(kesh::ActivationFunction::ReLU);
    }
  }

  // The base's ops are shared: training changes them in the base too.
  auto input = kesh::Input::make(embedding->inputDim());
  auto features = embedding->apply({input});
  if (hidden) {
    if (disable_hidden_sparsity) {
      // A sparsity of 1.0 runs the reused hidden layer dense, and its hash tables are not rebuilt.
      hidden->setSparsity(1.0F, /*rebuild_hash_tables=*/false, /*experimental_autotune=*/false);
    }
    features = hidden->apply({features});
  }
  // Adds a new softmax output of n_classes neurons on top of the shared features, with sparsity
  // autotuned from the class count. It is named "output" and trained with categorical cross
  // entropy and Adam.
  auto output_op = kesh::FullyConnected::make(n_classes, features->dim(),
                                              utils::autotuneSparsity(n_classes), "softmax",
                                              /*sampling_config=*/nullptr, /*use_bias=*/true,
                                              /*rebuild_hash_tables=*/4,
                                              /*reconstruct_hash_functions=*/100);
  output_op->setName("output");
  auto output = output_op->apply({features});
  auto labels = kesh::Input::make(n_classes);
  auto loss = kesh::CategoricalCrossEntropy::make(output, labels);
  auto model = kesh::Model::make({input}, {output}, {loss}, /*additional_labels=*/{},
                                 kesh::AdamFactory::make(0.9F, 0.999F, 1.0e-7F));
  _classifier = utils::Classifier::make(model, freeze_hash_tables);

  std::optional<std::string> text_column;
  std::optional<std::string> label_column;
  std::shared_ptr<CategoricalDataType> label_type;
  // Scans the columns for one text column and one categorical column. Any other mix, or more than
  // two columns, makes the check below throw.
  for (const auto& [name, type] : data_types) {
    if (std::dynamic_pointer_cast<TextDataType>(type)) {
      text_column = name;
    } else if (auto categorical = std::dynamic_pointer_cast<CategoricalDataType>(type)) {
      label_column = name;
      label_type = categorical;
    }
  }
  if (data_types.size() != 2 || !text_column || !label_column) {
    throw std::invalid_argument(
        "Expected only a text input and categorial output to use pretrained classifier.");
  }

  // The tokenizer, encoder, lowercase flag and dimension are taken from the base's own text
  // transformation. The same transform object is passed as both input transforms of the
  // featurizer.
  const auto& base_text = *pretrained_base->textTransformation();
  auto input_transform = std::make_shared<data::TextTokenizer>(
      *text_column, FEATURIZED_INPUT_INDICES, FEATURIZED_INPUT_VALUES, base_text.tokenizer(),
      base_text.encoder(), base_text.lowercase(), base_text.dim());
  std::vector<data::OutputColumns> label_columns{data::OutputColumns(
      LABELS, _classifier->hasSoftmaxOutput() ? data::ValueFillType::SumToOne
                                              : data::ValueFillType::Ones)};
  std::vector<data::OutputColumns> input_columns{
      data::OutputColumns(FEATURIZED_INPUT_INDICES, FEATURIZED_INPUT_VALUES)};
  // n_classes and integer_target come from the caller. The column name and delimiter come from the
  // categorical column found above.
  auto label_transform = labelTransformation(*label_column, *label_type, n_classes,
                                             integer_target);
  _featurizer = std::make_shared<Featurizer>(
      input_transform, input_transform, label_transform, input_columns, label_columns, delimiter,
      data::State::make(), TextDatasetConfig(*text_column, *label_column, label_type->delimiter));
}

// Takes both parts as given, with no check that they fit together.
QVMClassifier::QVMClassifier(utils::ClassifierPtr classifier, FeaturizerPtr featurizer)
    : _classifier(std::move(classifier)), _featurizer(std::move(featurizer)) {}

// Rebuilds from the map that toArchive writes: the classifier from its own entries and the
// featurizer from the "featurizer" entry.
QVMClassifier::QVMClassifier(const ar::Archive& archive)
    : _classifier(utils::Classifier::fromArchive(archive)),
      _featurizer(Featurizer::fromArchive(*archive.get("featurizer"))) {}

kesh::History QVMClassifier::train(const DataSourcePtr& data, float learning_rate,
                                   uint32_t epochs, const std::vector<std::string>& train_metrics,
                                   const DataSourcePtr& val_data,
                                   const std::vector<std::string>& val_metrics,
                                   const std::vector<kesh::callbacks::CallbackPtr>& callbacks,
                                   TrainOptions options, const kesh::DistributedCommPtr& comm,
                                   const ExtraArguments& kwargs) {
  // Runs before any loader is built, so an empty tuning source fails before the first training
  // epoch rather than after the last.
  checkTuningData(*_classifier, data, train_metrics, val_data, val_metrics);
  // Training batches are shuffled. The batch size falls back to kDefaultTrainBatchSize when
  // options leave it unset.
  auto train_loader = _featurizer->getDataLoader(
      data, options.batch_size.value_or(kDefaultTrainBatchSize), /*shuffle=*/true,
      options.verbose, kwargs.splade_config, options.shuffle_config);
  auto val_loader = validationLoader(*_featurizer, val_data, options.verbose, kwargs);
  return _classifier->train(train_loader, learning_rate, epochs, train_metrics, val_loader,
                            val_metrics, callbacks, options, comm);
}

std::optional<kesh::History> QVMClassifier::coldstart(
    const DataSourcePtr& data, const std::vector<std::string>& strong_column_names,
    const std::vector<std::string>& weak_column_names,
    const std::optional<data::VariableLengthConfig>& variable_length, float learning_rate,
    uint32_t epochs, const std::vector<std::string>& train_metrics,
    const DataSourcePtr& val_data, const std::vector<std::string>& val_metrics,
    const std::vector<kesh::callbacks::CallbackPtr>& callbacks, TrainOptions options,
    const kesh::DistributedCommPtr& comm, const ExtraArguments& kwargs) {
  checkTuningData(*_classifier, data, train_metrics, val_data, val_metrics);
  // Same flow as train, except the loader builds training samples from the strong and weak columns
  // named by the caller, with fast_approximation off.
  auto train_loader = _featurizer->getColdStartDataLoader(
      data, strong_column_names, weak_column_names, variable_length, kwargs.splade_config,
      /*fast_approximation=*/false, options.batch_size.value_or(kDefaultTrainBatchSize),
      /*shuffle=*/true, options.verbose, options.shuffle_config);
  auto val_loader = validationLoader(*_featurizer, val_data, options.verbose, kwargs);
  return _classifier->train(train_loader, learning_rate, epochs, train_metrics, val_loader,
                            val_metrics, callbacks, options, comm);
}

void QVMClassifier::trainBatch(const MapInputBatch& batch, float learning_rate) {
  // Featurizes the raw batch into inputs and labels. trainOnBatch computes the gradients and
  // updateParameters then applies them at learning_rate, so the two calls must stay in this order.
  auto [inputs, labels] = _featurizer->featurizeTrainingBatch(batch);
  auto& model = _classifier->model();
  model->trainOnBatch(inputs, labels);
  model->updateParameters(learning_rate);
}

void QVMClassifier::setOutputSparsity(float sparsity, bool rebuild_hash_tables) {
  // Only a model whose single output is a fully connected op can take a new sparsity; any other
  // model throws runtime_error.
  auto fc = fullyConnectedOutput(*_classifier->model());
  if (!fc) {
    throw std::runtime_error(
        "The method is only supported for classifiers that have a single fully connected layer "
        "output.");
  }
  fc->setSparsity(sparsity, rebuild_hash_tables, /*experimental_autotune=*/false);
}

kesh::History QVMClassifier::evaluate(const DataSourcePtr& data,
                                      const std::vector<std::string>& metrics,
                                      bool sparse_inference, bool verbose,
                                      const ExtraArguments& kwargs) {
  // Evaluation reads the data in order, with the fixed batch size kEvaluationBatchSize.
  auto loader = _featurizer->getDataLoader(data, kEvaluationBatchSize, /*shuffle=*/false, verbose,
                                           kwargs.splade_config, evaluationShuffleConfig());
  return _classifier->evaluate(loader, metrics, sparse_inference, verbose);
}

Prediction QVMClassifier::predict(const MapInput& sample, bool sparse_inference,
                                  bool return_predicted_class, std::optional<uint32_t> top_k) {
  // single=true tells the classifier the featurized input is one sample; predictBatch passes
  // false.
  return _classifier->predict(_featurizer->featurizeInput(sample), sparse_inference,
                              return_predicted_class, /*single=*/true, top_k);
}

Prediction QVMClassifier::predictBatch(const MapInputBatch& samples, bool sparse_inference,
                                       bool return_predicted_class,
                                       std::optional<uint32_t> top_k) {
  return _classifier->predict(_featurizer->featurizeInputBatch(samples), sparse_inference,
                              return_predicted_class, /*single=*/false, top_k);
}

ar::ArchivePtr QVMClassifier::toArchive(bool with_optimizer) const {
  // The classifier writes its map first, and this method then tags it "qvm_classifier" and adds
  // the featurizer. The dynamic_cast to a reference throws std::bad_cast if the archive is not a
  // map.
  auto map = _classifier->toArchive(with_optimizer);
  auto& entries = dynamic_cast<ar::Map&>(*map);
  entries.set("type", ar::Value<std::string>::make("qvm_classifier"));
  entries.set("featurizer", _featurizer->toArchive());
  return map;
}

bool QVMClassifier::hasLabelVocab() const {
  // True only when the featurizer state holds a vocabulary under _labelVocabKey, the key the
  // string label lookup is built with. Integer targets go through casts instead.
  return _featurizer->state()->containsVocab(_labelVocabKey);
}

void QVMClassifier::verifyCanDistribute() const {
  // Distributed training is refused for string targets, which rely on the label vocabulary, and
  // for featurizers with temporal transformations.
  if (hasLabelVocab()) {
    throw std::invalid_argument(
        "QVM with a categorical target cannot be trained in distributed setting without "
        "type='int' for the target. Please convert the categorical target column into an integer "
        "target to train QVM in a distributed setting.");
  }
  if (_featurizer->hasTemporalTransformations()) {
    throw std::invalid_argument(
        "QVM with temporal relationships cannot be trained in a distributed setting.");
  }
}

uint32_t QVMClassifier::labelToNeuronId(const Label& label) const {
  // An integer label is used as the neuron id unchanged, so 3 maps to neuron 3, but only when
  // there is no label vocabulary.
  if (const auto* id = std::get_if<uint32_t>(&label)) {
    if (hasLabelVocab()) {
      throw std::invalid_argument(
          "Received an integer but integer_target is set to False (it is False by default). "
          "Target must be passed in as a string.");
    }
    return *id;
  }
  const std::string& name = std::get<std::string>(label);
  // A string label must be non-empty and needs the vocabulary, which maps the name to its uid.
  if (name.empty()) {
    throw std::invalid_argument("Invalid entity type.");
  }
  if (!hasLabelVocab()) {
    throw std::invalid_argument(
        "Received a string but integer_target is set to True. Target must be passed in as an "
        "integer.");
  }
  return _featurizer->state()->getVocab(_labelVocabKey)->getUid(name);
}

Explanations QVMClassifier::explain(const MapInput& sample,
                                    const std::optional<Label>& target_class) {
  auto inputs = _featurizer->featurizeInput(sample);
  const auto& model = _classifier->model();
  // With a target class, gradients are taken for that class's neuron; without one, they are taken
  // for the model's prediction.
  kesh::RCA::InputGradients gradients =
      target_class ? kesh::RCA::explainNeuron(model, inputs, labelToNeuronId(*target_class))
                   : kesh::RCA::explainPrediction(model, inputs);
  auto pairs = sortGradientsWithIndices(gradients.gradients, gradients.indices);
  // Sums the absolute values so that each share below is ratio/sum. For example, ratios 0.3 and
  // -0.1 give a sum of 0.4 and shares of 0.75 and -0.25, whose magnitudes add to 1.
  double sum = 0;
  for (const auto& [ratio, index] : pairs) {
    sum += std::fabs(ratio);
  }
  // Rejecting empty or all-zero gradients also keeps the divisor below from being zero.
  if (pairs.empty() || sum == 0) {
    throw std::invalid_argument(
        "The model has not learned enough to give explanations. Try decreasing the learning "
        "rate.");
  }
  // The explanation map is built from the raw sample, which must be a single row, so that feature
  // indices can be traced back to the columns that produced them.
  auto columns = data::ColumnMap::fromMapInput(sample);
  if (columns.numRows() != 1) {
    throw std::invalid_argument("Can only call explain on column maps with a single row.");
  }
  data::ExplanationMap explanations(columns);
  _featurizer->constInputTransform()->buildExplanationMap(columns, *_featurizer->state(),
                                                          explanations);
  Explanations result;
  result.reserve(pairs.size());
  for (const auto& [ratio, index] : pairs) {
    // Each gradient index is looked up under FEATURIZED_INPUT_INDICES, the column the input
    // transform writes its indices to.
    result.emplace_back(explanations.explain(FEATURIZED_INPUT_INDICES, index),
                        static_cast<float>(ratio / sum));
  }
  return result;
}

Embeddings QVMClassifier::embedding(const MapInputBatch& samples) {
  return _classifier->embedding(_featurizer->featurizeInputBatch(samples));
}

std::vector<float> QVMClassifier::entityEmbedding(const Label& label) {
  // The label is resolved first, so a bad label throws before the architecture check. The result
  // is the output kernel's weight row for that neuron.
  uint32_t id = labelToNeuronId(label);
  auto fc = fullyConnectedOutput(*_classifier->model());
  if (!fc) {
    throw std::invalid_argument(
        "This QVM architecture currently doesn't support getting entity embeddings.");
  }
  return fc->kernel()->getWeightsByNeuron(id);
}

// Bundles the featurizer, the model and the classifier's binary prediction threshold into one
// CppClassifier and saves it to save_path.
void QVMClassifier::saveCppClassifier(const std::string& save_path) const {
  // Validated before the file is opened.
  CppClassifier(_featurizer, _classifier->model(), _classifier->binaryPredictionThreshold())
      .save(save_path);
}

std::string QVMClassifier::className(uint32_t class_id) const {
  // With a vocabulary, the id is turned back into its string; without one, the id is written as a
  // number, so 7 becomes "7".
  if (hasLabelVocab()) {
    return _featurizer->state()->getVocab(_labelVocabKey)->getString(class_id);
  }
  return std::to_string(class_id);
}

}  // namespace velmora::automl::qvm
