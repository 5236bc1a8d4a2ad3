/*
 * Predicts a number by classifying it into one of a fixed number of equal-width bins over the
 * target's range, then answering with the centre of the winning bin. The constructor builds a
 * model with one output per bin. Its featurizer has a label pipeline that casts the target column
 * to float and bins it into LABELS. train and evaluate feed that featurizer's loaders to the
 * shared utilities, and predictRows maps each row's arg max back to a value through binValue. For
 * a loaded model, checkParts requires the output dimension to equal the bin count.
 */
#include "automl/qvm/qvm_regression.hpp"

#include <stdexcept>

#include "automl/qvm/classifier.hpp"
#include "automl/types/reserved_columns.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/pipeline.hpp"
#include "module/console.hpp"
#include "module/row_slices.hpp"

namespace velmora::automl::qvm {

namespace {

// Used when n_bins is not given; it sets both the model's output dimension and the binning, which
// checkParts later requires to agree.
constexpr uint32_t kDefaultBins = 100;
// Passed to the binning as its last argument for every regression model; no option changes it.
constexpr uint32_t kCorrectLabelRadius = 2;

}  // namespace

QVMRegression::QVMRegression(const ColumnDataTypes& data_types,
                             const UserTemporalRelationships& temporal_tracking_relationships,
                             const std::string& target_name, const NumericalDataType& target,
                             std::optional<uint32_t> n_bins,
                             const TabularOptions& tabular_options,
                             const std::optional<std::string>& model_config,
                             const ParameterMap& options) {
  uint32_t bins = n_bins.value_or(kDefaultBins);
  _model = utils::buildModel(tabular_options.feature_hash_range, bins, options, model_config,
                             /*use_sigmoid_bce=*/false, /*mach=*/false);
  // The range is narrowed to float to match the cast applied to the column in the label pipeline
  // below.
  _regressionBinning = std::make_shared<data::RegressionBinning>(
      target_name, LABELS, static_cast<float>(target.range.first),
      static_cast<float>(target.range.second), bins, kCorrectLabelRadius);
  // The cast runs first, so the binning always receives the target as a float value.
  auto label_transform = data::Pipeline::make(
      {std::make_shared<data::CastToValue<float>>(target_name, target_name), _regressionBinning});
  // A softmax output gets label values that sum to one; any other output gets ones.
  bool softmax = utils::Classifier(_model, /*freeze_hash_tables=*/false).hasSoftmaxOutput();
  std::vector<data::OutputColumns> label_columns{data::OutputColumns(
      LABELS, softmax ? data::ValueFillType::SumToOne : data::ValueFillType::Ones)};
  auto temporal = toTemporalConfigs(data_types, temporal_tracking_relationships,
                                    tabular_options.lookahead);
  _featurizer = std::make_shared<Featurizer>(data_types, temporal, target_name, label_transform,
                                             label_columns, tabular_options);
  console::write("Initialized a QuorumVectorModel for Regression\n");
}

// The binning is rebuilt from its own archive entry, and checkParts refuses a model that does not
// match it.
QVMRegression::QVMRegression(const ar::Archive& archive)
    : _model(kesh::Model::fromArchive(*archive.get("model"))),
      _featurizer(Featurizer::fromArchive(*archive.get("featurizer"))),
      _regressionBinning(
          std::make_shared<data::RegressionBinning>(*archive.get("regression_binning"))) {
  checkParts();
}

void QVMRegression::checkParts() const {
  if (!_model || !_featurizer || !_regressionBinning) {
    throw std::invalid_argument(
        "Invalid saved regression model: the model, featurizer or binning is missing.");
  }
  // Unlike the recurrent check, the dimension must equal the bin count exactly, since binValue
  // turns every output id into a bin centre.
  if (_model->outputs().size() != 1 ||
      _model->outputs()[0]->dim() != _regressionBinning->numBins()) {
    throw std::invalid_argument(
        "Invalid saved regression model: the model's output dimension does not match the number "
        "of bins.");
  }
}

kesh::History QVMRegression::train(const DataSourcePtr& data, float learning_rate,
                                   uint32_t epochs, const std::vector<std::string>& train_metrics,
                                   const DataSourcePtr& val_data,
                                   const std::vector<std::string>& val_metrics,
                                   const std::vector<kesh::callbacks::CallbackPtr>& callbacks,
                                   TrainOptions options, const kesh::DistributedCommPtr& comm,
                                   const ExtraArguments& /*kwargs*/) {
  // The training loader shuffles and uses the caller's batch size or the default; the validation
  // loader keeps the fixed evaluation size and order.
  auto train_loader =
      _featurizer->getDataLoader(data, options.batch_size.value_or(kDefaultTrainBatchSize),
                                 /*shuffle=*/true, options.verbose, options.shuffle_config);
  data::LoaderPtr val_loader;
  if (val_data) {
    val_loader = _featurizer->getDataLoader(val_data, kEvaluationBatchSize, /*shuffle=*/false,
                                            options.verbose, evaluationShuffleConfig());
  }
  // Hash tables of a regression model are never frozen.
  return utils::trainModel(_model, /*freeze_hash_tables=*/false, train_loader, learning_rate,
                           epochs, train_metrics, val_loader, val_metrics, callbacks, options,
                           comm);
}

kesh::History QVMRegression::evaluate(const DataSourcePtr& data,
                                      const std::vector<std::string>& metrics,
                                      bool sparse_inference, bool verbose,
                                      const ExtraArguments& /*kwargs*/) {
  auto loader = _featurizer->getDataLoader(data, kEvaluationBatchSize, /*shuffle=*/false, verbose,
                                           evaluationShuffleConfig());
  // Sparse inference is passed through here, unlike in the recurrent backend, which refuses it.
  return utils::evaluateModel(_model, /*freeze_hash_tables=*/false, loader, metrics,
                              sparse_inference, verbose);
}

// Example: min 10 and bin width 2 map bin 3 to 3 * 2 + 10 + 1 = 17, the middle of [16, 18).
float QVMRegression::binValue(uint32_t bin) const {
  float width = _regressionBinning->binsize();
  return static_cast<float>(bin) * width + _regressionBinning->min() + width * 0.5F;
}

Prediction QVMRegression::predictRows(const kesh::TensorList& inputs, bool sparse_inference,
                                      bool single) const {
  // Only the first output is read. Each row's highest activation becomes one value, so the list
  // has one entry per input row.
  auto output = _model->forward(inputs, sparse_inference).at(0);
  Prediction prediction;
  prediction.single = single;
  std::vector<float> values;
  values.reserve(output->batchSize());
  for (size_t row = 0; row < output->batchSize(); row++) {
    values.push_back(binValue(output->getVector(row).getHighestActivationId()));
  }
  prediction.values = std::move(values);
  return prediction;
}

Prediction QVMRegression::predict(const MapInput& sample, bool sparse_inference,
                                  bool /*return_predicted_class*/,
                                  std::optional<uint32_t> /*top_k*/) {
  // A single sample is featurised on its own, and the result is marked single.
  return predictRows(_featurizer->featurizeInput(sample), sparse_inference, /*single=*/true);
}

Prediction QVMRegression::predictBatch(const MapInputBatch& samples, bool sparse_inference,
                                       bool /*return_predicted_class*/,
                                       std::optional<uint32_t> /*top_k*/) {
  // An empty batch returns an engaged, empty value list without running the model.
  if (samples.empty()) {
    Prediction prediction;
    prediction.values.emplace();
    return prediction;
  }
  // One bin value per row, the model's output over its bins one slice at a
  // time.
  Prediction prediction;
  prediction.values = concatSlices(
      samples.size(), sliceRows(_model->outputs().at(0)->dim()), [&](size_t begin, size_t end) {
        return *predictRows(_featurizer->featurizeInputBatch(sliceOf(samples, begin, end)),
                            sparse_inference, /*single=*/false)
                    .values;
      });
  return prediction;
}

// The model, featurizer and regression_binning entries written here are the ones the archive
// constructor reads back.
ar::ArchivePtr QVMRegression::toArchive(bool with_optimizer) const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("qvm_regression"));
  map->set("model", _model->toArchive(with_optimizer));
  map->set("featurizer", _featurizer->toArchive());
  map->set("regression_binning", _regressionBinning->toArchive());
  return map;
}

}  // namespace velmora::automl::qvm
