/*
 * Implements the "kesh_ner" backend, which tags each token from its own embedding plus those of
 * its next and previous tokens. A backend is either rebuilt around a pretrained embedding by
 * buildModel or wrapped around an existing three-input model. Both paths end in initialize, which
 * checks the tag map and builds the NerClassifier and inverse map that tagging and training use.
 * toArchive writes what fromArchive reads back through the wrapping constructor.
 */
#include "kesh/ner/ner_kesh_model.hpp"

#include <stdexcept>
#include <utility>

#include "data/ner/ner_token_from_string_array.hpp"
#include "data/transformations/cast.hpp"
#include "data/transformations/pipeline.hpp"
#include "kesh/nn/concatenate.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/weighted_sum.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/optimizer.hpp"

namespace velmora::kesh::NER {

namespace {

// Column names shared by the splitting step, the casts and the classifier's input list, in the
// token, next, previous order of the model's inputs.
constexpr const char* kTokens = "tokens";
constexpr const char* kTokenNext = "token_next";
constexpr const char* kTokenPrevious = "token_previous";

}  // namespace

std::shared_ptr<Embedding> pretrainedEmbedding(const Model& model) {
  // The pretrained model must hold an Embedding under kNerEmbeddingName whose id count equals its
  // first input's dimension. The new model reuses that dimension for all three inputs and copies
  // the whole table.
  auto embedding = std::dynamic_pointer_cast<Embedding>(model.getOp(kNerEmbeddingName));
  if (!embedding) {
    throw std::runtime_error("Error casting 'emb_1' op to Embedding Op");
  }
  const uint32_t inputDim = model.inputDims().at(0);
  if (embedding->inputDim() != inputDim) {
    throw std::invalid_argument("The pretrained embedding 'emb_1' covers " +
                                std::to_string(embedding->inputDim()) +
                                " ids but the model's input dimension is " +
                                std::to_string(inputDim) + ".");
  }
  return embedding;
}

NerKeshModel::NerKeshModel(const NerKeshModel& pretrained, std::string tokensColumn,
                           std::string tagsColumn, TagToLabel tagToLabel)
    : _tokensColumn(std::move(tokensColumn)),
      _tagsColumn(std::move(tagsColumn)),
      _tagToLabel(std::move(tagToLabel)),
      _inputDim(pretrained._model->inputDims().at(0)) {
  _model = buildModel(pretrained, _tagToLabel, _inputDim);
  initialize();
}

NerKeshModel::NerKeshModel(ModelPtr model, std::string tokensColumn, std::string tagsColumn,
                           TagToLabel tagToLabel)
    : _model(std::move(model)),
      _tokensColumn(std::move(tokensColumn)),
      _tagsColumn(std::move(tagsColumn)),
      _tagToLabel(std::move(tagToLabel)) {
  // Only the input count is checked; inputs are read as token, next and previous, and only the
  // first one's dimension is used.
  if (!_model || _model->inputs().size() != 3) {
    throw std::invalid_argument(
        "A kesh_ner model needs a model with three inputs (token, next token, previous token).");
  }
  _inputDim = _model->inputDims().at(0);
  initialize();
}

void NerKeshModel::initialize() {
  // Called for its checks alone: an empty tag map or an id of 2^32 - 1 throws here, before the
  // classifier exists.
  numLabelsOf(_tagToLabel);
  _classifier = std::make_shared<NerClassifier>(
      _model,
      std::vector<data::OutputColumns>{data::OutputColumns(kTokens, data::ValueFillType::Ones),
                                       data::OutputColumns(kTokenNext, data::ValueFillType::Ones),
                                       data::OutputColumns(kTokenPrevious,
                                                           data::ValueFillType::Ones)},
      buildTransformation(/*forInference=*/false), buildTransformation(/*forInference=*/true),
      _tokensColumn, _tagsColumn);
  _labelToTag = invertTagMap(_tagToLabel);
}

data::TransformationPtr NerKeshModel::buildTransformation(bool forInference) const {
  std::vector<data::TransformationPtr> steps;
  steps.push_back(std::make_shared<data::NerTokenFromStringArray>(
      _tokensColumn, kTokens, kTokenNext, kTokenPrevious,
      forInference ? std::nullopt : std::optional<std::string>(_tagsColumn),
      forInference ? std::nullopt : std::optional<TagToLabel>(_tagToLabel)));
  for (const char* column : {kTokens, kTokenNext, kTokenPrevious}) {
    steps.push_back(
        std::make_shared<data::CastToArray<uint32_t>>(column, column, ' ', _inputDim));
  }
  return data::Pipeline::make(std::move(steps));
}

ModelPtr NerKeshModel::buildModel(const NerKeshModel& pretrained, const TagToLabel& tagToLabel,
                                  uint32_t inputDim) {
  const uint32_t numLabels = numLabelsOf(tagToLabel);
  const auto source = pretrainedEmbedding(*pretrained._model);
  const uint32_t dim = source->dim();

  auto tokens = Input::make(inputDim);
  auto next = Input::make(inputDim);
  auto previous = Input::make(inputDim);

  // One Embedding op serves all three inputs, so token and neighbour lookups share one table,
  // initialised from the pretrained one.
  auto embedding = Embedding::make(dim, inputDim, "relu", /*use_bias=*/false);
  embedding->setName(kNerEmbeddingName);
  embedding->embeddings() = source->embeddings();

  auto tokenEmbedding = embedding->applyToInput(tokens);
  auto nextEmbedding = embedding->applyToInput(next);
  auto previousEmbedding = embedding->applyToInput(previous);

  // Next and previous embeddings concatenate to 2 * dim values, which WeightedSum is told to read
  // as 2 chunks of dim; with dim 64 the concatenation is 128 wide.
  auto context = Concatenate::make()->applyToInputs({nextEmbedding, previousEmbedding});
  auto contextSum = WeightedSum::make(/*n_chunks=*/2, /*chunk_size=*/dim)->applyToInput(context);
  auto joined = Concatenate::make()->applyToInputs({tokenEmbedding, contextSum});

  // The output width is numLabelsOf(tagToLabel), so every id up to the largest has a neuron,
  // including unused ids in a gapped map.
  auto output = FullyConnected::make(numLabels, joined->dim(), /*sparsity=*/1.0F, "softmax",
                                     /*sampling_config=*/nullptr, /*use_bias=*/true,
                                     /*rebuild_hash_tables=*/4,
                                     /*reconstruct_hash_functions=*/100)
                    ->applyToInput(joined);
  auto labels = Input::make(numLabels);
  auto loss = CategoricalCrossEntropy::make(output, labels);
  return Model::make({tokens, next, previous}, {output}, {loss}, {},
                     AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

std::shared_ptr<NerKeshModel> NerKeshModel::fromArchive(const ar::Archive& archive) {
  // Going through the wrapping constructor gives a loaded archive the same input-count and tag-map
  // checks as a model passed in directly.
  return std::make_shared<NerKeshModel>(
      Model::fromArchive(*archive.get("kesh_model")), archive.getAs<std::string>("tokens_column"),
      archive.getAs<std::string>("tags_column"), tagMapFromArchive(archive));
}

std::vector<SentenceTags> NerKeshModel::getTags(std::vector<std::vector<std::string>> tokens,
                                                uint32_t top_k) {
  return _classifier->getTags(tokens, top_k, _labelToTag, _tagToLabel);
}

History NerKeshModel::train(const NerTrainArguments& args) { return _classifier->train(args); }

ar::ArchivePtr NerKeshModel::toArchive() const {
  auto map = backendArchive(*_model, _tokensColumn, _tagsColumn);
  map->set("tag_to_label", tagMapToArchive(_tagToLabel));
  return map;
}

}  // namespace velmora::kesh::NER
