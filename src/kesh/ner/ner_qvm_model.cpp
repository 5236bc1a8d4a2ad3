/*
 * Wraps a single-input token-tagging model behind the NER backend interface. Each constructor
 * leaves _model set and then builds a NerClassifier over it, holding two pipelines from
 * buildTransformation: a training one that also reads the tags column and an inference one that
 * does not. getTags and train just delegate to that classifier. toArchive writes the keys
 * fromArchive reads, and fromArchive reloads through the wrapping constructor and its single-input
 * check.
 */
#include "kesh/ner/ner_qvm_model.hpp"

#include <stdexcept>
#include <utility>

#include "data/transformations/pipeline.hpp"
#include "data/transformations/text_tokenizer.hpp"
#include "dataset/text/text_encoder.hpp"
#include "kesh/ner/ner_kesh_model.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/optimizer.hpp"

namespace velmora::kesh::NER {

namespace {

// The fixed output column for featurisers made by makeNerTokenizerUnigram; pipelines built by the
// class write to the per-column name in _featurizedSentenceColumn instead.
constexpr const char* kQvmFeaturizedSentenceColumn = "__featurized_sentence_tokens__";

// A given config always wins, even when the pretrained model carries one; the pretrained config is
// used only when nothing was given, and both absent yields nullopt.
std::optional<data::FeatureEnhancementConfig> chooseFeatureConfig(
    std::optional<data::FeatureEnhancementConfig> given,
    const std::optional<data::FeatureEnhancementConfig>& pretrained) {
  if (given) {
    return given;
  }
  return pretrained;
}

}  // namespace

// The featurised column name reads the _tokensColumn member, which is declared and initialised
// earlier, because the parameter has already been moved from. Example: tokens column "words" gives
// "featurized_sentence_for_words".
NerQVMModel::NerQVMModel(std::string tokensColumn, std::string tagsColumn, TagToLabel tagToLabel,
                         std::vector<dataset::TextTokenizerPtr> targetWordTokenizers,
                         std::optional<data::FeatureEnhancementConfig> featureConfig)
    : _tokensColumn(std::move(tokensColumn)),
      _tagsColumn(std::move(tagsColumn)),
      _targetWordTokenizers(std::move(targetWordTokenizers)),
      _tagToLabel(std::move(tagToLabel)),
      _featureConfig(std::move(featureConfig)),
      _featurizedSentenceColumn("featurized_sentence_for_" + _tokensColumn) {
  const uint32_t numLabels = numLabelsOf(_tagToLabel);
  _model = buildModel(kDefaultInputDim, kDefaultEmbeddingDim, numLabels);
  initializeClassifier(kDefaultInputDim, numLabels);
}

NerQVMModel::NerQVMModel(const NerQVMModel& pretrained, std::string tokensColumn,
                         std::string tagsColumn, TagToLabel tagToLabel,
                         std::optional<data::FeatureEnhancementConfig> featureConfig)
    : _tokensColumn(std::move(tokensColumn)),
      _tagsColumn(std::move(tagsColumn)),
      _targetWordTokenizers(pretrained._targetWordTokenizers),
      _tagToLabel(std::move(tagToLabel)),
      _featureConfig(chooseFeatureConfig(std::move(featureConfig), pretrained._featureConfig)),
      _featurizedSentenceColumn("featurized_sentence_for_" + _tokensColumn) {
  const uint32_t numLabels = numLabelsOf(_tagToLabel);
  // The input dim comes from the pretrained model's first input, so hashed feature ids keep the
  // range the copied embedding was trained on; buildModel throws if the embedding's own dims
  // disagree.
  const uint32_t inputDim = pretrained._model->inputDims().at(0);
  const auto embedding = pretrainedEmbedding(*pretrained._model);
  _model = buildModel(inputDim, embedding->dim(), numLabels, embedding);
  initializeClassifier(inputDim, numLabels);
}

NerQVMModel::NerQVMModel(ModelPtr model, std::string tokensColumn, std::string tagsColumn,
                         TagToLabel tagToLabel,
                         std::vector<dataset::TextTokenizerPtr> targetWordTokenizers,
                         std::optional<data::FeatureEnhancementConfig> featureConfig)
    : _model(std::move(model)),
      _tokensColumn(std::move(tokensColumn)),
      _tagsColumn(std::move(tagsColumn)),
      _targetWordTokenizers(std::move(targetWordTokenizers)),
      _tagToLabel(std::move(tagToLabel)),
      _featureConfig(std::move(featureConfig)),
      _featurizedSentenceColumn("featurized_sentence_for_" + _tokensColumn) {
  if (!_model) {
    throw std::invalid_argument("A qvm_ner backend needs a model.");
  }
  // Featurisation yields one hashed index column, so only a model with exactly one input can be
  // fed.
  if (_model->inputs().size() != 1) {
    throw std::logic_error(
        "Can only train a kesh model with a Single Input. Found model with number of inputs: " +
        std::to_string(_model->inputs().size()));
  }
  initializeClassifier(_model->inputDims().at(0), numLabelsOf(_tagToLabel));
}

// Both pipelines and the label-to-tag map are rebuilt here, so they follow the current _tagToLabel
// and dims. The indices column is the only input column handed to the classifier.
void NerQVMModel::initializeClassifier(uint32_t inputDim, uint32_t numLabels) {
  _classifier = std::make_shared<NerClassifier>(
      _model,
      std::vector<data::OutputColumns>{
          data::OutputColumns(_featurizedTokensIndicesColumn, data::ValueFillType::Ones)},
      buildTransformation(/*forInference=*/false, inputDim, numLabels),
      buildTransformation(/*forInference=*/true, inputDim, numLabels), _tokensColumn,
      _tagsColumn);
  _labelToTag = invertTagMap(_tagToLabel);
}

// The unigram featuriser turns each token into a space-separated feature string, and the text
// tokenizer encodes each piece into an index column sized inputDim, the model's input dim. For
// inference the tags column and label count are nullopt, so rows without tags can be featurised.
data::TransformationPtr NerQVMModel::buildTransformation(bool forInference, uint32_t inputDim,
                                                         uint32_t numLabels) const {
  std::vector<data::TransformationPtr> steps;
  steps.push_back(std::make_shared<data::NerTokenizerUnigram>(
      _tokensColumn, _featurizedSentenceColumn,
      forInference ? std::nullopt : std::optional<std::string>(_tagsColumn),
      forInference ? std::nullopt : std::optional<uint32_t>(numLabels), _dyadicNumIntervals,
      _targetWordTokenizers, _featureConfig, _tagToLabel, /*tokenTagCounter=*/nullptr));
  // Splitting on ' ' with lowercase off keeps each feature piece exactly as the featuriser wrote
  // it.
  steps.push_back(std::make_shared<data::TextTokenizer>(
      _featurizedSentenceColumn, _featurizedTokensIndicesColumn, std::nullopt,
      dataset::NaiveSplitTokenizer::make(' '), dataset::NGramEncoder::make(1),
      /*lowercase=*/false, inputDim));
  return data::Pipeline::make(std::move(steps));
}

ModelPtr NerQVMModel::buildModel(uint32_t inputDim, uint32_t embeddingDim, uint32_t numLabels,
                                 const std::shared_ptr<Embedding>& initial) {
  // Checked before any op is built, because the copied tables must have the new embedding's shape:
  // an initial embedding with input dim 100000 and dim 2000 fits only buildModel(100000, 2000, n).
  if (initial && (initial->inputDim() != inputDim || initial->dim() != embeddingDim)) {
    throw std::invalid_argument("The initial embedding does not match the model's dimensions.");
  }
  auto input = Input::make(inputDim);
  auto embedding = Embedding::make(embeddingDim, inputDim, "relu", /*use_bias=*/true);
  embedding->setName(kNerEmbeddingName);
  if (initial) {
    embedding->embeddings() = initial->embeddings();
    // Biases are copied only when the initial embedding has them; otherwise the new embedding
    // keeps the biases it was made with.
    if (initial->useBias()) {
      embedding->biases() = initial->biases();
    }
  }
  auto hidden = embedding->applyToInput(input);
  auto output = FullyConnected::make(numLabels, embeddingDim, /*sparsity=*/1.0F, "softmax",
                                     /*sampling_config=*/nullptr, /*use_bias=*/true,
                                     /*rebuild_hash_tables=*/4,
                                     /*reconstruct_hash_functions=*/100)
                    ->applyToInput(hidden);
  // The labels input feeds only the loss and is not listed among the model's inputs, so inputs()
  // stays one long.
  auto labels = Input::make(numLabels);
  auto loss = CategoricalCrossEntropy::make(output, labels);
  return Model::make({input}, {output}, {loss}, {}, AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

std::shared_ptr<NerQVMModel> NerQVMModel::fromArchive(const ar::Archive& archive) {
  // The model and the tokenizer list are required, while the feature config stays nullopt when its
  // key is absent. Tokenizers keep their stored order.
  ModelPtr model = Model::fromArchive(*archive.get("kesh_model"));
  std::vector<dataset::TextTokenizerPtr> tokenizers;
  for (const auto& entry : archive.get("target_word_tokenizers")->list()) {
    tokenizers.push_back(dataset::TextTokenizer::fromArchive(*entry));
  }
  std::optional<data::FeatureEnhancementConfig> featureConfig;
  if (archive.contains("feature_enhancement_config")) {
    featureConfig.emplace(*archive.get("feature_enhancement_config"));
  }
  return std::make_shared<NerQVMModel>(std::move(model),
                                       archive.getAs<std::string>("tokens_column"),
                                       archive.getAs<std::string>("tags_column"),
                                       tagMapFromArchive(archive), std::move(tokenizers),
                                       std::move(featureConfig));
}

std::vector<SentenceTags> NerQVMModel::getTags(std::vector<std::vector<std::string>> tokens,
                                               uint32_t top_k) {
  return _classifier->getTags(tokens, top_k, _labelToTag, _tagToLabel);
}

History NerQVMModel::train(const NerTrainArguments& args) { return _classifier->train(args); }

ar::ArchivePtr NerQVMModel::toArchive() const {
  // Tokenizers are written in list order, and the feature config only when one is set, matching
  // the contains check in fromArchive.
  auto map = backendArchive(*_model, _tokensColumn, _tagsColumn);
  std::vector<ar::ArchivePtr> tokenizers;
  for (const auto& tokenizer : _targetWordTokenizers) {
    tokenizers.push_back(tokenizer->toArchive());
  }
  map->set("target_word_tokenizers", ar::List::make(std::move(tokenizers)));
  map->set("tag_to_label", tagMapToArchive(_tagToLabel));
  if (_featureConfig) {
    map->set("feature_enhancement_config", _featureConfig->toArchive());
  }
  return map;
}

// The result writes to kQvmFeaturizedSentenceColumn whatever tokensColumn is; targetColumn and
// targetDim may be nullopt when no tags are read.
std::shared_ptr<data::NerTokenizerUnigram> makeNerTokenizerUnigram(
    const std::string& tokensColumn, const std::optional<std::string>& targetColumn,
    std::optional<uint32_t> targetDim, uint32_t dyadicNumIntervals,
    const std::vector<dataset::TextTokenizerPtr>& targetWordTokenizers,
    const std::optional<data::FeatureEnhancementConfig>& featureConfig,
    const TagToLabel& tagToLabel, const data::ner::TokenTagCounterPtr& tokenTagCounter) {
  return std::make_shared<data::NerTokenizerUnigram>(
      tokensColumn, kQvmFeaturizedSentenceColumn, targetColumn, targetDim, dyadicNumIntervals,
      targetWordTokenizers, featureConfig, tagToLabel, tokenTagCounter);
}

}  // namespace velmora::kesh::NER
