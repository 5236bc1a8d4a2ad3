/*
 * Turns per-token model outputs into ranked NER tags and drives training for both backends, with
 * helpers for tag maps and backend archives. For training, rows go from a JSON-lines source
 * through the supervised transformation into a Loader. For inference, the tokens go into a
 * one-column table, pass through the inference transformation and are batched into tensors; output
 * rows are read back in token order, one per token. Label 0 is the outside tag throughout ranking.
 */
#include "kesh/ner/ner_classifier.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "data/column_map.hpp"
#include "data/column_map_iterators.hpp"
#include "data/columns.hpp"
#include "data/ner/token_text.hpp"
#include "dataset/text/stopwords.hpp"
#include "dataset/text/text.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/trainer.hpp"
#include "module/seeding.hpp"

namespace velmora::kesh::NER {

namespace {

constexpr size_t kJsonRowsPerLoad = 1000;
constexpr size_t kShuffleBufferRows = 20000;
constexpr size_t kInferenceBatchRows = 2048;

bool isTrivialToken(const std::string& token) {
  // Punctuation-only tokens are trivial without a lookup; other tokens are lower-cased and
  // stripped first, so "The," and "the" look up the same stop-word key.
  if (!token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
        return text::isPunct(c);
      })) {
    return true;
  }
  return text::stopwords.count(data::ner::stripPunctuation(text::lower(token))) != 0;
}

}  // namespace

void forceStopwordTag(const std::string& token, std::vector<TagScore>& tags,
                      const std::string& tag) {
  if (tags.empty() || !isTrivialToken(token)) {
    return;
  }
  // Searching from the back moves the duplicate nearest the best end, and the list keeps its
  // length. Example for "the" with tag O: [(B-PER,0.1),(O,0.2),(I-PER,0.7)] becomes
  // [(B-PER,0.1),(I-PER,0.7),(O,1.0)].
  for (size_t i = tags.size(); i-- > 0;) {
    if (tags[i].first == tag) {
      TagScore forced = std::move(tags[i]);
      forced.second = 1.0F;
      tags.erase(tags.begin() + static_cast<std::ptrdiff_t>(i));
      tags.push_back(std::move(forced));
      return;
    }
  }
  // With no entry of the tag, the lowest-scored first entry makes room:
  // [(B-PER,0.1),(I-PER,0.2),(B-LOC,0.7)] becomes [(I-PER,0.2),(B-LOC,0.7),(O,1.0)].
  tags.erase(tags.begin());
  tags.emplace_back(tag, 1.0F);
}

NerClassifier::NerClassifier(ModelPtr model, std::vector<data::OutputColumns> modelInputColumns,
                             data::TransformationPtr supervisedTransform,
                             data::TransformationPtr inferenceTransform, std::string tokensColumn,
                             std::string tagsColumn)
    : _model(std::move(model)),
      _supervisedTransform(std::move(supervisedTransform)),
      _inferenceTransform(std::move(inferenceTransform)),
      _modelInputColumns(std::move(modelInputColumns)),
      _tokensColumn(std::move(tokensColumn)),
      _tagsColumn(std::move(tagsColumn)) {}

std::shared_ptr<data::Loader> NerClassifier::getDataLoader(const dataset::DataSourcePtr& source,
                                                           size_t batchSize, bool shuffle) const {
  auto iterator = std::make_shared<data::JsonIterator>(
      source, std::vector<std::string>{_tokensColumn, _tagsColumn}, kJsonRowsPerLoad);
  std::vector<data::OutputColumns> labels = {
      data::OutputColumns(_tagsColumn, data::ValueFillType::Ones)};
  return data::Loader::make(std::move(iterator), _supervisedTransform, /*state=*/nullptr,
                            _modelInputColumns, std::move(labels), batchSize, shuffle,
                            /*verbose=*/true, kShuffleBufferRows, seeding::drawSeed());
}

std::vector<SentenceTags> NerClassifier::getTags(
    const std::vector<std::vector<std::string>>& tokens, uint32_t top_k,
    const LabelToTag& labelToTag, const TagToLabel& tagToLabel) const {
  const uint32_t numLabels = _model->outputs().at(0)->dim();
  // One label beyond top_k is fetched per token below, so top_k must leave a spare among the first
  // output's neurons.
  if (top_k == 0 || top_k >= numLabels) {
    throw std::invalid_argument("top_k must be at least 1 and smaller than the number of labels (" +
                                std::to_string(numLabels) + "), got " + std::to_string(top_k) +
                                ".");
  }
  std::vector<SentenceTags> result(tokens.size());
  size_t totalTokens = 0;
  for (size_t s = 0; s < tokens.size(); s++) {
    result[s].resize(tokens[s].size());
    totalTokens += tokens[s].size();
  }
  // With no tokens, the transformation and the model are not run, and every sentence comes back
  // empty.
  if (totalTokens == 0) {
    return result;
  }

  data::ColumnMap columns({{_tokensColumn, data::ArrayColumn<std::string>::make(tokens)}});
  columns = _inferenceTransform->applyStateless(std::move(columns));
  const data::BatchList batches =
      data::toTensors(columns, _modelInputColumns, kInferenceBatchRows);

  // The inverse map must hold label 0; it names the tag that stop words are forced to and that the
  // rule below may drop.
  const std::string& outsideTag = labelToTag.at(0);
  size_t sentence = 0;
  size_t token = 0;
  size_t rowsSeen = 0;
  for (const TensorList& batch : batches) {
    const TensorPtr output = _model->forward(batch, /*use_sparsity=*/false).at(0);
    for (size_t row = 0; row < output->batchSize(); row++) {
      // Rows carry no sentence index, so the position advances by counting tokens and skipping
      // empty sentences. A row past the last sentence means there were more rows than tokens.
      while (sentence < tokens.size() && token >= tokens[sentence].size()) {
        sentence++;
        token = 0;
      }
      if (sentence >= tokens.size()) {
        throw std::runtime_error("tags indices not matching");
      }
      std::vector<TagScore>& tags = result[sentence][token];
      for (const auto& [score, label] : output->getVector(row).topKNeuronsAscending(top_k + 1)) {
        tags.emplace_back(labelToTag.at(label), score);
      }
      forceStopwordTag(tokens[sentence][token], tags, outsideTag);

      bool removed = false;
      // With top_k + 1 ascending entries, index top_k - 1 is the second best. Example, top_k = 1:
      // in [(B-PER,0.3),(O,0.6)] the best is an outside tag under 0.9 and the runner-up is at
      // least 0.05, so O is dropped and B-PER returned. With O at 0.95, the list reverses to
      // [(O,0.95),(B-PER,0.03)] and B-PER is popped instead. A forced stop word scores 1.0 and
      // keeps O.
      if (tags.size() > top_k) {
        const TagScore& best = tags.back();
        const double runnerUp = tags[top_k - 1].second;
        if (tagToLabel.at(best.first) == 0 && static_cast<double>(best.second) < kOutsideKeepScore &&
            runnerUp >= kRunnerUpMinScore) {
          tags.pop_back();
          removed = true;
        }
      }
      std::reverse(tags.begin(), tags.end());
      if (!removed && !tags.empty()) {
        tags.pop_back();
      }
      token++;
      rowsSeen++;
    }
  }
  // Catches the other mismatch: fewer rows than tokens.
  if (rowsSeen != totalTokens) {
    throw std::runtime_error("tags indices not matching");
  }
  return result;
}

History NerClassifier::train(const NerTrainArguments& args) const {
  // Training data, and validation data when given, are read fully into memory by all() before
  // training; only training data is shuffled.
  const LabeledDataset trainData =
      getDataLoader(args.train_data, args.batch_size, /*shuffle=*/true)->all();
  std::optional<LabeledDataset> validation;
  if (args.val_data) {
    validation = getDataLoader(args.val_data, args.batch_size, /*shuffle=*/false)->all();
  }

  // Weights update after every batch on the model shared with the backend, so later getTags calls
  // see the trained weights although this method is const.
  Trainer trainer(_model, std::nullopt, /*gradient_update_interval=*/1);
  trainer.trainWithMetricNames(trainData, args.learning_rate, args.epochs, args.train_metrics,
                               validation, args.val_metrics, std::nullopt,
                               /*use_sparsity_in_validation=*/false, {},
                               /*autotune_rehash_rebuild=*/false, /*verbose=*/true, std::nullopt,
                               nullptr);
  return *trainer.history();
}

uint32_t numLabelsOf(const TagToLabel& tagToLabel) {
  if (tagToLabel.empty()) {
    throw std::invalid_argument("The tag to label map of a NER model must not be empty.");
  }
  uint32_t largest = 0;
  for (const auto& [tag, label] : tagToLabel) {
    largest = std::max(largest, label);
  }
  // Adding 1 to 2^32 - 1 would wrap to 0 labels. Ids need not be contiguous: {0, 1, 4} gives 5
  // labels.
  if (largest == std::numeric_limits<uint32_t>::max()) {
    throw std::invalid_argument("The label " + std::to_string(largest) +
                                " of a NER tag map is too large.");
  }
  return largest + 1;
}

LabelToTag invertTagMap(const TagToLabel& tagToLabel) {
  LabelToTag labelToTag;
  for (const auto& [tag, label] : tagToLabel) {
    // When two tags share a label, the one visited later in the map's iteration order wins.
    labelToTag[label] = tag;
  }
  return labelToTag;
}

std::shared_ptr<ar::Map> backendArchive(const Model& model, const std::string& tokensColumn,
                                        const std::string& tagsColumn) {
  auto map = ar::Map::make();
  map->set("kesh_model", model.toArchive(/*with_optimizer=*/false));
  map->set("tokens_column", ar::Value<std::string>::make(tokensColumn));
  map->set("tags_column", ar::Value<std::string>::make(tagsColumn));
  return map;
}

ar::ArchivePtr tagMapToArchive(const TagToLabel& tagToLabel) {
  std::unordered_map<std::string, uint64_t> wide(tagToLabel.begin(), tagToLabel.end());
  return ar::Value<std::unordered_map<std::string, uint64_t>>::make(std::move(wide));
}

TagToLabel tagMapFromArchive(const ar::Archive& archive) {
  TagToLabel tagToLabel;
  for (const auto& [tag, label] :
       archive.getAs<std::unordered_map<std::string, uint64_t>>("tag_to_label")) {
    if (label > std::numeric_limits<uint32_t>::max()) {
      throw std::invalid_argument("The label " + std::to_string(label) + " of the tag '" + tag +
                                  "' does not fit 32 bits.");
    }
    tagToLabel.emplace(tag, static_cast<uint32_t>(label));
  }
  return tagToLabel;
}

}  // namespace velmora::kesh::NER
