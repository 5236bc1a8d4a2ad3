/*
 * Tags each whitespace-separated token of a sentence from a hashed-feature model whose outputs are
 * tag labels. Label 0 is always the default tag. A QVMNer is built either from column types and
 * options (or a pretrained QVMNer's embedding and featuriser settings), or from a saved archive.
 * It keeps two pipelines: the supervised one splits the token and tag strings before featurising
 * and feeds the CSV loader used by train and evaluate, while the inference one featurises the
 * already split tokens for predictTokens. Optional entity rules can replace the model's candidates
 * for a token, and an optional token-tag counter is shared by both pipelines' featurisers.
 */
#include "automl/qvm/qvm_ner.hpp"

#include <algorithm>
#include <stdexcept>

#include "automl/qvm/classifier.hpp"
#include "data/column_map_iterators.hpp"
#include "data/ner/entity_rules.hpp"
#include "data/ner/ner_tokenizer_unigram.hpp"
#include "data/ner/token_text.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/pipeline.hpp"
#include "data/transformations/string_split_whitespace.hpp"
#include "data/transformations/text_tokenizer.hpp"
#include "dataset/text/text_encoder.hpp"
#include "kesh/ner/ner_classifier.hpp"
#include "kesh/ner/ner_qvm_model.hpp"
#include "kesh/nn/embedding.hpp"
#include "kesh/train/metrics.hpp"
#include "kesh/train/trainer.hpp"
#include "module/console.hpp"
#include "module/seeding.hpp"

namespace velmora::automl::qvm {

namespace {

// The featuriser writes each token's features into this column and the text tokenizer hashes them
// in place; it is the model's only input.
constexpr const char* kFeaturizedSentenceColumn = "__featurized_sentence_tokens__";
// CSV rows the loader reads per load.
constexpr size_t kRowsPerLoad = 1000;
constexpr size_t kShuffleBufferRows = 20000;
// Rows per batch for evaluation, validation, inference tensors and training when no batch size is
// given.
constexpr size_t kBatchSize = 2048;
// The runner-up must score above this for chooseTagCandidates to drop a weak default-tag winner.
constexpr double kRunnerUpMinScore = 0.05;

// What buildModel and buildPipeline need, filled either from a pretrained model or from options;
// pretrained_embedding stays null on the options path.
struct NerModelSettings {
  uint32_t input_dim = 0;
  uint32_t embedding_dimension = 0;
  uint32_t dyadic_num_intervals = 3;
  std::vector<dataset::TextTokenizerPtr> target_tokenizers;
  std::optional<data::FeatureEnhancementConfig> feature_config;
  std::shared_ptr<kesh::Embedding> pretrained_embedding;
};

std::vector<dataset::TextTokenizerPtr> defaultTargetTokenizers() {
  return {dataset::NaiveSplitTokenizer::make(' '), dataset::CharKGramTokenizer::make(4)};
}

// A missing key gives the default, and a value of another variant type throws instead of being
// converted.
template <class T>
T getValue(const ParameterMap& options, const std::string& key, const std::string& type_name,
           T default_value) {
  const ParameterValue* value = options.find(key);
  if (!value) {
    return default_value;
  }
  if (const T* typed = std::get_if<T>(value)) {
    return *typed;
  }
  throw std::invalid_argument("Expected parameter '" + key + "' to have type " + type_name + ".");
}

// The featuriser at `position` of a pipeline, or null.
std::shared_ptr<data::NerTokenizerUnigram> featuriserAt(const data::TransformationPtr& transform,
                                                        size_t position) {
  auto pipeline = std::dynamic_pointer_cast<data::Pipeline>(transform);
  if (!pipeline || pipeline->transformations().size() <= position) {
    return nullptr;
  }
  // The supervised pipeline has its featuriser at position 2, after its two casts; the inference
  // pipeline has it at position 0.
  return std::dynamic_pointer_cast<data::NerTokenizerUnigram>(
      pipeline->transformations()[position]);
}

// Copies the pretrained model's embedding sizes and featuriser settings so that the new model sees
// the same features, and keeps the embedding itself for buildModel.
NerModelSettings pretrainedSettings(const QVMNer& pretrained) {
  const auto invalid = std::invalid_argument("Invalid pretrained model for NER task.");
  auto ops = pretrained.model()->opExecutionOrder();
  // The first op in execution order must be an embedding; an empty model or any other op is
  // refused.
  auto embedding = ops.empty() ? nullptr : std::dynamic_pointer_cast<kesh::Embedding>(ops[0]);
  if (!embedding) {
    throw invalid;
  }
  auto featuriser = featuriserAt(pretrained.supervisedTransform(), 2);
  if (!featuriser) {
    throw invalid;
  }
  NerModelSettings settings;
  settings.input_dim = embedding->inputDim();
  settings.embedding_dimension = embedding->dim();
  settings.dyadic_num_intervals = featuriser->processor().dyadicNumIntervals();
  settings.target_tokenizers = featuriser->processor().targetWordTokenizers();
  settings.feature_config = featuriser->processor().featureEnhancementConfig();
  settings.pretrained_embedding = embedding;
  return settings;
}

NerModelSettings optionSettings(const ParameterMap& options) {
  NerModelSettings settings;
  settings.input_dim = options.get<uint32_t>("input_dim", "integer", 100000);
  // "fhr", when present, wins over "input_dim".
  if (options.contains("fhr")) {
    settings.input_dim = options.get<uint32_t>("fhr", "integer");
  }
  settings.embedding_dimension = options.get<uint32_t>("embedding_dimension", "integer", 2000);
  settings.dyadic_num_intervals = 3;
  settings.target_tokenizers = getValue<std::vector<dataset::TextTokenizerPtr>>(
      options, "target_tokenizers", "List[Tokenizer]", defaultTargetTokenizers());
  // All seven feature flags are on unless a FeatureConfig is passed.
  settings.feature_config = getValue<data::FeatureEnhancementConfig>(
      options, "feature_config", "FeatureConfig",
      data::FeatureEnhancementConfig(true, true, true, true, true, true, true));
  return settings;
}

// The labelled pipeline first splits the tokens and tags strings on spaces, then featurises, then
// hashes. The unlabelled one expects tokens that are already split, which is why the featuriser
// sits at a different position in each.
data::TransformationPtr buildPipeline(bool labelled, const std::string& tokens_column,
                                      const std::string& tags_column, uint32_t num_labels,
                                      const NerModelSettings& settings,
                                      const std::unordered_map<std::string, uint32_t>& tag_to_label,
                                      const data::ner::TokenTagCounterPtr& counter) {
  std::vector<data::TransformationPtr> steps;
  if (labelled) {
    steps.push_back(
        std::make_shared<data::CastToArray<std::string>>(tokens_column, tokens_column, ' '));
    steps.push_back(
        std::make_shared<data::CastToArray<std::string>>(tags_column, tags_column, ' '));
  }
  // Only the labelled pipeline names the tags column and label count, so inference needs no tags.
  steps.push_back(kesh::NER::makeNerTokenizerUnigram(
      tokens_column, labelled ? std::optional<std::string>(tags_column) : std::nullopt,
      labelled ? std::optional<uint32_t>(num_labels) : std::nullopt,
      settings.dyadic_num_intervals, settings.target_tokenizers, settings.feature_config,
      tag_to_label, counter));
  // Hashes the featuriser's space-separated unigrams into [0, input_dim) with case kept, matching
  // the embedding's input dimension.
  steps.push_back(std::make_shared<data::TextTokenizer>(
      kFeaturizedSentenceColumn, kFeaturizedSentenceColumn, std::nullopt,
      dataset::NaiveSplitTokenizer::make(' '), dataset::NGramEncoder::make(1),
      /*lowercase=*/false, settings.input_dim));
  return data::Pipeline::make(std::move(steps));
}

// Each member rule's entities once, in member order.
std::vector<std::string> ruleEntityNames(const data::ner::RuleCollection& rules) {
  // A linear search keeps only the first occurrence of each name, so the order is stable between
  // saving and loading.
  std::vector<std::string> names;
  for (const auto& rule : rules.rules()) {
    for (const auto& name : rule->entities()) {
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
      }
    }
  }
  return names;
}

kesh::Trainer makeTrainer(const kesh::ModelPtr& model) {
  // No hash-table freezing, and weights update after every batch.
  return kesh::Trainer(model, /*freeze_hash_tables_epoch=*/std::nullopt,
                       /*gradient_update_interval=*/1);
}

}  // namespace

// Expects candidates sorted by ascending score. When there are at least two, one is dropped, so
// top_k + 1 fetched candidates become top_k, and the rest are returned best first. Example with
// default "O" and threshold 0.5: [("PER",0.3),("O",0.4)] drops O (below threshold, runner-up 0.3 >
// 0.05) and leaves [("PER",0.3)]. With O at 0.6, PER is dropped instead.
void chooseTagCandidates(std::vector<std::pair<std::string, float>>& ascending,
                         const std::string& default_tag, float threshold) {
  if (ascending.size() >= 2) {
    const auto& best = ascending.back();
    const double runner_up = ascending[ascending.size() - 2].second;
    if (best.first == default_tag && best.second < threshold && runner_up > kRunnerUpMinScore) {
      ascending.pop_back();
    } else {
      ascending.erase(ascending.begin());
    }
  }
  // A list of zero or one candidates is only reversed.
  std::reverse(ascending.begin(), ascending.end());
}

QVMNer::QVMNer(const ColumnDataTypes& data_types, const std::shared_ptr<TokenTagsDataType>& target,
               const std::string& target_name, const QVMNer* pretrained,
               const ParameterMap& options) {
  _keshInputs = {data::OutputColumns(kFeaturizedSentenceColumn, data::ValueFillType::Ones)};

  ColumnDataTypes inputs = data_types;
  if (!inputs.count(target_name)) {
    throw std::invalid_argument("Target column must be specified in the data types.");
  }
  inputs.erase(target_name);
  // Once the target is removed, exactly one column must remain and it must be text.
  if (inputs.size() != 1 ||
      !std::dynamic_pointer_cast<TextDataType>(inputs.begin()->second)) {
    throw std::invalid_argument("Token classification models must have a single text input.");
  }
  _tokensColumn = inputs.begin()->first;
  _tagsColumn = target_name;

  // A pretrained model's settings replace every sizing and featurisation option.
  NerModelSettings settings = pretrained ? pretrainedSettings(*pretrained) : optionSettings(options);

  bool ignore_rule_tags = options.get<bool>("ignore_rule_tags", "boolean", true);
  if (options.get<bool>("rules", "boolean", false)) {
    _rules = data::ner::makeRuleCollection(data::ner::defaultRuleEntities());
  }

  std::vector<std::string> rule_entities;
  if (_rules) {
    rule_entities = ruleEntityNames(*_rules);
  }
  // Label 0 is the default tag, so it is also what rule-handled tags train as.
  _labelToTag = {data::ner::nerTagFromName(target->default_tag)};
  for (const auto& tag : target->tags) {
    if (const auto* learned = std::get_if<data::ner::NerLearnedTag>(&tag)) {
      _labelToTag.push_back(std::make_shared<data::ner::NerLearnedTag>(*learned));
      continue;
    }
    const auto& name = std::get<std::string>(tag);
    // Rule entities are left out of the labels only when rules are on and ignore_rule_tags is true
    // (its default); otherwise they become ordinary learned labels.
    if (ignore_rule_tags &&
        std::find(rule_entities.begin(), rule_entities.end(), name) != rule_entities.end()) {
      _useRulesFor.insert(name);
    } else {
      _labelToTag.push_back(data::ner::nerTagFromName(name));
    }
  }
  // Labels are stored as uint32_t below, so a larger list is refused.
  if (_labelToTag.size() > UINT32_MAX) {
    throw std::invalid_argument("Too many tags for a token classification model.");
  }

  std::unordered_map<std::string, uint32_t> tag_to_label;
  for (uint32_t label = 0; label < _labelToTag.size(); label++) {
    // If two tags share a name, the later label wins in the map.
    tag_to_label[_labelToTag[label]->tag()] = label;
  }
  for (const auto& name : _useRulesFor) {
    // Tokens tagged with a rule-handled entity train as the default tag; at prediction time the
    // rules supply those tags instead.
    tag_to_label[name] = 0;
  }

  // Both pipelines receive this one counter object.
  if (options.get<bool>("use_token_tag_counter", "bool", false)) {
    uint32_t bins = options.get<uint32_t>("token_counter_bins", "uint32_t", 10);
    _tokenTagCounter = std::make_shared<data::ner::TokenTagCounter>(bins, tag_to_label);
  }

  const auto num_labels = static_cast<uint32_t>(_labelToTag.size());
  _model = kesh::NER::NerQVMModel::buildModel(settings.input_dim, settings.embedding_dimension,
                                              num_labels, settings.pretrained_embedding);
  // The building constructor reads the activation from the pretrained embedding; buildModel is
  // given only the embedding itself.
  if (settings.pretrained_embedding) {
    // The hidden layer keeps the pretrained one's activation as well.
    auto hidden =
        std::dynamic_pointer_cast<kesh::Embedding>(_model->opExecutionOrder().at(0));
    hidden->setActivation(settings.pretrained_embedding->activation());
  }
  _supervisedTransform = buildPipeline(/*labelled=*/true, _tokensColumn, _tagsColumn, num_labels,
                                       settings, tag_to_label, _tokenTagCounter);
  _inferenceTransform = buildPipeline(/*labelled=*/false, _tokensColumn, _tagsColumn, num_labels,
                                      settings, tag_to_label, _tokenTagCounter);
  console::write("Initialized a QuorumVectorModel for Token Classification\n");
}

QVMNer::QVMNer(const ar::Archive& archive)
    : _model(kesh::Model::fromArchive(*archive.get("model"))),
      _supervisedTransform(data::Transformation::fromArchive(*archive.get("supervised_transform"))),
      _inferenceTransform(data::Transformation::fromArchive(*archive.get("inference_transform"))),
      _keshInputs(data::outputColumnsFromArchive(*archive.get("kesh_inputs"))),
      _tokensColumn(archive.getAs<std::string>("tokens_column")),
      _tagsColumn(archive.getAs<std::string>("tags_column")) {
  // The index in this list is the model's output label.
  for (const auto& tag : archive.get("label_to_tag")->list()) {
    _labelToTag.push_back(data::ner::NerTag::fromArchive(*tag));
  }
  // Every output neuron names a tag: a saved file whose tag list and model
  // disagree is refused here, not when a prediction looks a label up.
  if (_model->outputs().size() != 1 || _model->outputs()[0]->dim() != _labelToTag.size()) {
    throw std::invalid_argument(
        "The saved tags of a token classification model do not match its model's output.");
  }
  // Rules are rebuilt from the entity names that toArchive saved, not from the tag list.
  if (archive.contains("use_rules_for")) {
    _rules = data::ner::makeRuleCollection(
        archive.getAs<std::vector<std::string>>("use_rules_for"));
  }
  if (archive.contains("token_tag_counter")) {
    _tokenTagCounter =
        std::make_shared<data::ner::TokenTagCounter>(*archive.get("token_tag_counter"));
    // The loaded pipelines are rewired to the one loaded counter, at the same positions
    // buildPipeline gave the featurisers, so both use the same counts.
    auto supervised = featuriserAt(_supervisedTransform, 2);
    if (!supervised) {
      throw std::logic_error("could not extract the supervised transform");
    }
    supervised->setTokenTagCounter(_tokenTagCounter);
    auto inference = featuriserAt(_inferenceTransform, 0);
    if (!inference) {
      throw std::logic_error("could not extract the inference transform");
    }
    inference->setTokenTagCounter(_tokenTagCounter);
  }
}

void QVMNer::setModel(const kesh::ModelPtr& model) {
  // checkReplacement runs before the swap, so a replacement it throws on leaves the current model
  // in place.
  utils::Classifier::checkReplacement(_model, model);
  _model = model;
}

data::LoaderPtr QVMNer::dataLoader(const DataSourcePtr& source, size_t batch_size,
                                   bool shuffle) const {
  auto iterator = data::CsvIterator::make(source, ',', kRowsPerLoad);
  std::vector<data::OutputColumns> labels{
      data::OutputColumns(_tagsColumn, data::ValueFillType::Ones)};
  // The label column is the tags column that the supervised pipeline turned into label ids; the
  // shuffle seed is drawn fresh for each loader.
  return data::Loader::make(iterator, _supervisedTransform, /*state=*/nullptr, _keshInputs,
                            std::move(labels), batch_size, shuffle, /*verbose=*/true,
                            kShuffleBufferRows, seeding::drawSeed());
}

kesh::History QVMNer::train(const DataSourcePtr& data, float learning_rate, uint32_t epochs,
                            const std::vector<std::string>& train_metrics,
                            const DataSourcePtr& val_data,
                            const std::vector<std::string>& val_metrics,
                            const std::vector<kesh::callbacks::CallbackPtr>& callbacks,
                            TrainOptions options, const kesh::DistributedCommPtr& comm,
                            const ExtraArguments& /*kwargs*/) {
  // kwargs are not read by this backend.
  auto trainer = makeTrainer(_model);
  auto val_metric_map = kesh::metrics::fromMetricNames(_model, val_metrics, "val_");
  auto train_metric_map = kesh::metrics::fromMetricNames(_model, train_metrics, "train_");
  data::LoaderPtr val_loader;
  if (val_data) {
    val_loader = dataLoader(val_data, kBatchSize, /*shuffle=*/false);
  }
  // Only training shuffles and honours options.batch_size; validation always uses kBatchSize in
  // file order.
  auto train_loader = dataLoader(data, options.batch_size.value_or(kBatchSize), /*shuffle=*/true);
  return trainer.trainWithDataLoader(
      train_loader, learning_rate, epochs, options.max_in_memory_batches, train_metric_map,
      val_loader, val_metric_map, options.steps_per_validation, options.sparse_validation,
      callbacks, /*autotune_rehash_rebuild=*/false, options.verbose, options.logging_interval,
      comm);
}

kesh::History QVMNer::evaluate(const DataSourcePtr& data, const std::vector<std::string>& metrics,
                               bool sparse_inference, bool verbose,
                               const ExtraArguments& /*kwargs*/) {
  auto trainer = makeTrainer(_model);
  auto metric_map = kesh::metrics::fromMetricNames(_model, metrics, "val_");
  auto loader = dataLoader(data, kBatchSize, /*shuffle=*/false);
  // Metrics take the "val_" prefix here as well.
  return trainer.validateWithDataLoader(loader, metric_map, sparse_inference, verbose);
}

TokenPredictions QVMNer::predictSentences(const MapInputBatch& samples, bool sparse_inference,
                                          std::optional<uint32_t> top_k, float threshold) const {
  std::vector<std::string> sentences;
  sentences.reserve(samples.size());
  for (const auto& sample : samples) {
    auto found = sample.find(_tokensColumn);
    if (found == sample.end()) {
      throw std::invalid_argument("Expected input to contain column '" + _tokensColumn + "'.");
    }
    sentences.push_back(found->second);
  }
  // Without top_k one candidate per token is kept, since top_k + 1 are fetched and
  // chooseTagCandidates drops one.
  return predictTokens(sentences, sparse_inference, top_k.value_or(1), threshold);
}

TokenPredictions QVMNer::predictTokens(const std::vector<std::string>& sentences,
                                       bool sparse_inference, uint32_t top_k,
                                       float threshold) const {
  data::ColumnMap columns({{_tokensColumn, data::ValueColumn<std::string>::make(
                                               std::vector<std::string>(sentences))}});
  data::State split_state;
  // The split also writes a "<tokens>_offsets" column, read below, with each token's position in
  // its sentence.
  columns = data::StringSplitOnWhiteSpace(_tokensColumn, _tokensColumn)
                .apply(std::move(columns), split_state);
  std::shared_ptr<data::ArrayColumnBase<std::string>> token_column;
  // A failed lookup and a null column both end in the same logic_error.
  try {
    token_column = columns.getArrayColumn<std::string>(_tokensColumn);
  } catch (const std::exception&) {
    token_column = nullptr;
  }
  if (!token_column) {
    throw std::logic_error("Cannot convert sentences to tokens.");
  }
  auto offset_column =
      columns.getArrayColumn<std::pair<uint64_t, uint64_t>>(_tokensColumn + "_offsets");

  TokenPredictions result;
  std::vector<std::vector<std::string>> tokens(sentences.size());
  result.offsets.resize(sentences.size());
  result.tags.resize(sentences.size());
  size_t total_tokens = 0;
  for (size_t s = 0; s < sentences.size(); s++) {
    auto row = token_column->row(s);
    tokens[s].assign(row.begin(), row.end());
    auto offsets = offset_column->row(s);
    result.offsets[s].assign(offsets.begin(), offsets.end());
    result.tags[s].reserve(tokens[s].size());
    total_tokens += tokens[s].size();
  }
  // With no tokens at all, every sentence keeps empty tags and the model is not run.
  if (total_tokens == 0) {
    return result;
  }

  data::State state;
  // The inference pipeline yields one row per token, sentence after sentence, and the loop below
  // relies on that order.
  auto featurised = _inferenceTransform->apply(std::move(columns), state);
  const data::BatchList batches = data::toTensors(featurised, _keshInputs, kBatchSize);

  std::vector<data::ner::TokenTags> rule_tags;
  if (_rules) {
    rule_tags = _rules->applyBatch(tokens);
  }

  // Label 0 is the default tag used by the stopword rule and by the threshold choice.
  const std::string& default_tag = _labelToTag.at(0)->tag();
  size_t sentence = 0;
  size_t token = 0;
  size_t rows_seen = 0;
  for (const auto& batch : batches) {
    const kesh::TensorPtr output = _model->forward(batch, sparse_inference).at(0);
    for (size_t row = 0; row < output->batchSize(); row++) {
      // Skips finished and empty sentences. For sentences of 2, 0 and 1 tokens, rows 0 and 1 go to
      // sentence 0, and row 2 passes over sentence 1 to sentence 2.
      while (sentence < tokens.size() && token >= tokens[sentence].size()) {
        sentence++;
        token = 0;
      }
      if (sentence >= tokens.size()) {
        throw std::runtime_error("The model returned more rows than there are tokens.");
      }
      std::vector<std::pair<std::string, float>> candidates;
      // A non-empty rule result replaces the model's candidates for that token and is not
      // thresholded.
      if (_rules && !rule_tags[sentence][token].empty()) {
        candidates = rule_tags[sentence][token];
      } else {
        // top_k + 1 labels are fetched in ascending order because chooseTagCandidates drops one
        // and reverses the rest.
        for (const auto& [score, label] :
             output->getVector(row).topKNeuronsAscending(top_k + 1)) {
          candidates.emplace_back(_labelToTag.at(label)->tag(), score);
        }
        kesh::NER::forceStopwordTag(tokens[sentence][token], candidates, default_tag);
        chooseTagCandidates(candidates, default_tag, threshold);
      }
      result.tags[sentence].push_back(std::move(candidates));
      token++;
      rows_seen++;
    }
  }
  // Together with the check inside the loop, this requires exactly one output row per token.
  if (rows_seen != total_tokens) {
    throw std::runtime_error("The model returned fewer rows than there are tokens.");
  }

  // Each tag, in label order, may rewrite a sentence's tag lists using the normalised tokens.
  for (size_t s = 0; s < sentences.size(); s++) {
    auto normalized = data::ner::normalizeTokens(tokens[s]);
    for (const auto& tag : _labelToTag) {
      tag->processTags(result.tags[s], normalized);
    }
  }
  return result;
}

Prediction QVMNer::predict(const MapInput& sample, bool sparse_inference,
                           bool /*return_predicted_class*/, std::optional<uint32_t> top_k) {
  // A single prediction uses kDefaultThreshold and ignores return_predicted_class.
  Prediction prediction;
  prediction.tokens = std::make_shared<TokenPredictions>(
      predictSentences({sample}, sparse_inference, top_k, kDefaultThreshold));
  prediction.single = true;
  return prediction;
}

Prediction QVMNer::predictBatch(const MapInputBatch& samples, bool sparse_inference,
                                bool /*return_predicted_class*/, std::optional<uint32_t> top_k) {
  // An empty batch returns empty token predictions without running the pipeline or the model.
  if (samples.empty()) {
    Prediction prediction;
    prediction.tokens = std::make_shared<TokenPredictions>();
    return prediction;
  }
  Prediction prediction;
  prediction.tokens = std::make_shared<TokenPredictions>(
      predictSentences(samples, sparse_inference, top_k, kDefaultThreshold));
  return prediction;
}

ar::ArchivePtr QVMNer::toArchive(bool with_optimizer) const {
  auto map = ar::Map::make();
  // The "type" entry names this backend for whatever reads the archive.
  map->set("type", ar::Value<std::string>::make("qvm_ner"));
  map->set("model", _model->toArchive(with_optimizer));
  map->set("supervised_transform", _supervisedTransform->toArchive());
  map->set("inference_transform", _inferenceTransform->toArchive());
  map->set("kesh_inputs", data::outputColumnsToArchive(_keshInputs));
  map->set("tokens_column", ar::Value<std::string>::make(_tokensColumn));
  map->set("tags_column", ar::Value<std::string>::make(_tagsColumn));
  auto tags = ar::List::make({});
  for (const auto& tag : _labelToTag) {
    tags->append(tag->toArchive());
  }
  map->set("label_to_tag", tags);
  if (_rules) {
    // Saved only when rules are on; loading rebuilds the rule collection from these names.
    map->set("use_rules_for", ar::Value<std::vector<std::string>>::make(ruleEntityNames(*_rules)));
  }
  if (_tokenTagCounter) {
    map->set("token_tag_counter", _tokenTagCounter->toArchive());
  }
  return map;
}

}  // namespace velmora::automl::qvm
