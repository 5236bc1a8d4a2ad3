#include "automl/qvm/qvm_classifier.hpp"

#include <cmath>
#include <iostream>
#include <stdexcept>

#include "automl/types/reserved_columns.hpp"
#include "data/explanation_map.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/string_id_lookup.hpp"
#include "dataset/thread_safe_vocabulary.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/fully_connected_layer.hpp"
#include "kesh/train/rca.hpp"
#include "module/exceptions.hpp"
#include "module/seeding.hpp"

namespace velmora::automl::qvm {

namespace {

// Rows read per batch by evaluation and validation loaders.
constexpr size_t kEvaluationBatchSize = 2048;
constexpr size_t kDefaultTrainBatchSize = 2048;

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
  auto lines = source->nextBatch(2);
  source->restart();
  return lines && lines->size() >= 2;
}

// The op of the model's only output when it is a fully connected layer.
std::shared_ptr<kesh::FullyConnected> fullyConnectedOutput(const kesh::Model& model) {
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
  bool freeze_hash_tables = options.get<bool>("freeze_hash_tables", "boolean", true);
  bool sigmoid_bce = options.get<bool>("sigmoid_bce", "boolean", false);
  uint32_t n_classes = expectClassCount(*target);
  auto model = utils::buildModel(tabular_options.feature_hash_range, n_classes, options,
                                 model_config, sigmoid_bce, /*mach=*/false);
  _classifier = utils::Classifier::make(model, freeze_hash_tables);
  bool integer_target = target->isInteger();
  auto label_transform = labelTransformation(target_name, *target, expectClassCount(*target),
                                             integer_target);
  std::vector<data::OutputColumns> label_columns{data::OutputColumns(
      LABELS, _classifier->hasSoftmaxOutput() ? data::ValueFillType::SumToOne
                                              : data::ValueFillType::Ones)};
  auto temporal = toTemporalConfigs(data_types, temporal_tracking_relationships,
                                    tabular_options.lookahead);
  _featurizer = std::make_shared<Featurizer>(data_types, temporal, target_name, label_transform,
                                             label_columns, tabular_options);
  std::cout << "Initialized a QuorumVectorModel for Classification" << std::endl;
}

QVMClassifier::QVMClassifier(utils::ClassifierPtr classifier, FeaturizerPtr featurizer)
    : _classifier(std::move(classifier)), _featurizer(std::move(featurizer)) {}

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
  refuseSplade(kwargs);
  // A two-class model tunes its threshold on data after training: a source
  // without rows is refused before the training, not after it.
  switch (_classifier->thresholdTuningData(train_metrics, val_data != nullptr, val_metrics)) {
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
  auto train_loader =
      _featurizer->getDataLoader(data, options.batch_size.value_or(kDefaultTrainBatchSize),
                                 /*shuffle=*/true, options.verbose, options.shuffle_config);
  data::LoaderPtr val_loader;
  if (val_data) {
    val_loader = _featurizer->getDataLoader(val_data, kEvaluationBatchSize, /*shuffle=*/false,
                                            options.verbose, evaluationShuffleConfig());
  }
  return _classifier->train(train_loader, learning_rate, epochs, train_metrics, val_loader,
                            val_metrics, callbacks, options, comm);
}

void QVMClassifier::trainBatch(const MapInputBatch& batch, float learning_rate) {
  auto [inputs, labels] = _featurizer->featurizeTrainingBatch(batch);
  auto& model = _classifier->model();
  model->trainOnBatch(inputs, labels);
  model->updateParameters(learning_rate);
}

void QVMClassifier::setOutputSparsity(float sparsity, bool rebuild_hash_tables) {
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
  refuseSplade(kwargs);
  auto loader = _featurizer->getDataLoader(data, kEvaluationBatchSize, /*shuffle=*/false, verbose,
                                           evaluationShuffleConfig());
  return _classifier->evaluate(loader, metrics, sparse_inference, verbose);
}

Prediction QVMClassifier::predict(const MapInput& sample, bool sparse_inference,
                                  bool return_predicted_class, std::optional<uint32_t> top_k) {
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
  auto map = _classifier->toArchive(with_optimizer);
  auto& entries = dynamic_cast<ar::Map&>(*map);
  entries.set("type", ar::Value<std::string>::make("qvm_classifier"));
  entries.set("featurizer", _featurizer->toArchive());
  return map;
}

bool QVMClassifier::hasLabelVocab() const {
  return _featurizer->state()->containsVocab(_labelVocabKey);
}

void QVMClassifier::verifyCanDistribute() const {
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
  if (const auto* id = std::get_if<uint32_t>(&label)) {
    if (hasLabelVocab()) {
      throw std::invalid_argument(
          "Received an integer but integer_target is set to False (it is False by default). "
          "Target must be passed in as a string.");
    }
    return *id;
  }
  const std::string& name = std::get<std::string>(label);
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
  kesh::RCA::InputGradients gradients =
      target_class ? kesh::RCA::explainNeuron(model, inputs, labelToNeuronId(*target_class))
                   : kesh::RCA::explainPrediction(model, inputs);
  auto pairs = sortGradientsWithIndices(gradients.gradients, gradients.indices);
  double sum = 0;
  for (const auto& [ratio, index] : pairs) {
    sum += std::fabs(ratio);
  }
  if (pairs.empty() || sum == 0) {
    throw std::invalid_argument(
        "The model has not learned enough to give explanations. Try decreasing the learning "
        "rate.");
  }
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
    result.emplace_back(explanations.explain(FEATURIZED_INPUT_INDICES, index),
                        static_cast<float>(ratio / sum));
  }
  return result;
}

Embeddings QVMClassifier::embedding(const MapInputBatch& samples) {
  return _classifier->embedding(_featurizer->featurizeInputBatch(samples));
}

std::vector<float> QVMClassifier::entityEmbedding(const Label& label) {
  uint32_t id = labelToNeuronId(label);
  auto fc = fullyConnectedOutput(*_classifier->model());
  if (!fc) {
    throw std::invalid_argument(
        "This QVM architecture currently doesn't support getting entity embeddings.");
  }
  return fc->kernel()->getWeightsByNeuron(id);
}

std::string QVMClassifier::className(uint32_t class_id) const {
  if (hasLabelVocab()) {
    return _featurizer->state()->getVocab(_labelVocabKey)->getString(class_id);
  }
  return std::to_string(class_id);
}

}  // namespace velmora::automl::qvm
