/*
 * Expands a text column with vocabulary words predicted by a model. SpladeConfig loads a model and
 * a wordpiece tokenizer from paths and saves only those paths and options, so loading it loads the
 * model again. SpladeAugmentation checks that the model's input and output widths both equal the
 * tokenizer's vocabulary size. It tokenizes the input column, runs the model batch by batch, and
 * for each row decodes the highest-scoring output entries into a space-joined string in the output
 * column. The row's word count is either a fixed number or a fraction of its token count.
 */
#include "data/splade/splade_augmentation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "archive/serialize.hpp"
#include "data/tensor_conversion.hpp"
#include "data/transformations/text_tokenizer.hpp"
#include "dataset/text/text_encoder.hpp"
#include "dataset/text/wordpiece_tokenizer.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/model.hpp"
#include "module/parallel.hpp"
#include "module/progress_bar.hpp"

namespace velmora::data {

namespace {

// Whether a vocabulary token is kept when tokens are filtered: three or more
// ASCII letters and nothing else, the whole-token match of "[a-zA-Z]{3,}"
// written as a scan (vocabulary files are the user's, and the standard
// matcher recurses once per character).
bool isPlainWord(const std::string& token) {
  // Only ASCII letters pass, so any token containing a digit, '#' or a non-ASCII byte is dropped.
  return token.size() >= 3 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

}  // namespace

// --- SpladeConfig -------------------------------------------------------------

SpladeConfig::SpladeConfig(std::string model_checkpoint, std::string tokenizer_vocab,
                           std::optional<uint64_t> n_augmented_tokens,
                           std::optional<float> augmentation_frac, bool filter_tokens,
                           uint64_t batch_size, bool lowercase,
                           std::optional<uint32_t> strong_sample_override)
    : model(kesh::Model::load(model_checkpoint)),
      tokenizer(dataset::WordpieceTokenizer::make(tokenizer_vocab, lowercase)),
      n_augmented_tokens(n_augmented_tokens),
      augmentation_frac(augmentation_frac),
      filter_tokens(filter_tokens),
      batch_size(batch_size),
      strong_sample_override(strong_sample_override),
      model_checkpoint(std::move(model_checkpoint)),
      tokenizer_vocab(std::move(tokenizer_vocab)),
      lowercase(lowercase) {}

// The model and vocabulary are stored only as paths. Optional values are written only when set,
// and the override is widened to 64 bits.
void SpladeConfig::save(std::ostream& output) const {
  auto map = ar::Map::make();
  map->set("model_checkpoint", ar::Value<std::string>::make(model_checkpoint));
  map->set("tokenizer_vocab", ar::Value<std::string>::make(tokenizer_vocab));
  if (n_augmented_tokens) {
    map->set("n_augmented_tokens", ar::Value<uint64_t>::make(*n_augmented_tokens));
  }
  if (augmentation_frac) {
    map->set("augmentation_frac", ar::Value<float>::make(*augmentation_frac));
  }
  map->set("batch_size", ar::Value<uint64_t>::make(batch_size));
  map->set("lowercase", ar::Value<bool>::make(lowercase));
  // Kept too, so that a pickled config comes back as it was; older bytes
  // lack both keys and load with the defaults.
  map->set("filter_tokens", ar::Value<bool>::make(filter_tokens));
  if (strong_sample_override) {
    map->set("strong_sample_override", ar::Value<uint64_t>::make(*strong_sample_override));
  }
  ar::serialize(map, output);
}

// Building the returned config reloads the model and the vocabulary from the stored paths, so
// those files must still be readable.
std::shared_ptr<SpladeConfig> SpladeConfig::load(std::istream& input) {
  const ar::ArchivePtr archive = ar::deserialize(input);
  const bool lowercase = archive->getAs<bool>("lowercase");
  const uint64_t batchSize = archive->getAs<uint64_t>("batch_size");
  const std::optional<float> fraction = archive->getOpt<float>("augmentation_frac");
  const std::optional<uint64_t> count = archive->getOpt<uint64_t>("n_augmented_tokens");
  const std::string& vocab = archive->getAs<std::string>("tokenizer_vocab");
  const std::string& checkpoint = archive->getAs<std::string>("model_checkpoint");

  // The presence of filter_tokens decides the defaults: without it, filtering is on and the
  // override is 7. With it, the override stays empty unless stored.
  bool filterTokens = true;
  std::optional<uint32_t> strongSampleOverride = 7;
  if (archive->contains("filter_tokens")) {
    filterTokens = archive->getAs<bool>("filter_tokens");
    strongSampleOverride.reset();
    if (auto stored = archive->getOpt<uint64_t>("strong_sample_override")) {
      // The value is range-checked before it is narrowed, so an oversized value throws instead of
      // wrapping.
      if (*stored > std::numeric_limits<uint32_t>::max()) {
        throw std::invalid_argument("Invalid strong_sample_override " + std::to_string(*stored) +
                                    " in SpladeConfig: it must fit in 32 bits.");
      }
      strongSampleOverride = static_cast<uint32_t>(*stored);
    }
  }
  return std::make_shared<SpladeConfig>(checkpoint, vocab, count, fraction, filterTokens,
                                        batchSize, lowercase, strongSampleOverride);
}

// --- SpladeAugmentation ---------------------------------------------------------

SpladeAugmentation::SpladeAugmentation(std::string inputColumn, std::string outputColumn,
                                       std::shared_ptr<kesh::Model> model,
                                       std::shared_ptr<dataset::WordpieceTokenizer> tokenizer,
                                       std::optional<uint64_t> nAugmentedTokens,
                                       std::optional<float> augmentationFrac, bool filterTokens,
                                       uint64_t batchSize)
    : _inputColumn(std::move(inputColumn)),
      _outputColumn(std::move(outputColumn)),
      _model(std::move(model)),
      _tokenizer(std::move(tokenizer)),
      _nAugmentedTokens(nAugmentedTokens),
      _augmentationFrac(augmentationFrac),
      _filterTokens(filterTokens),
      _batchSize(batchSize) {
  if (!_model || !_tokenizer) {
    throw std::invalid_argument("SpladeAugmentation needs a model and a tokenizer.");
  }
  if (_model->inputs().size() != 1 || _model->outputs().size() != 1) {
    throw std::invalid_argument("SpladeAugmentation model must have 1 input and output.");
  }
  const uint64_t vocabSize = _tokenizer->vocabSize();
  // Because both widths equal the vocabulary size, an output neuron index is the token id that
  // decodeToken expects.
  if (_model->inputs()[0]->dim() != vocabSize || _model->outputs()[0]->dim() != vocabSize) {
    throw std::invalid_argument(
        "SpladeAugmentation model input and output dim should match tokenizer vocab size.");
  }
  // This throws when both of the two options are set and also when neither is.
  if (_nAugmentedTokens.has_value() == _augmentationFrac.has_value()) {
    throw std::invalid_argument(
        "Must specified exactly one of n_augmented_tokens and augmentation_frac.");
  }
}

// This reuses the main constructor, so the same checks apply to the config's model, tokenizer and
// options.
SpladeAugmentation::SpladeAugmentation(std::string inputColumn, std::string outputColumn,
                                       const SpladeConfig& config)
    : SpladeAugmentation(std::move(inputColumn), std::move(outputColumn), config.model,
                         config.tokenizer, config.n_augmented_tokens, config.augmentation_frac,
                         config.filter_tokens, config.batch_size) {}

uint32_t SpladeAugmentation::tokensToAdd(size_t tokenCount) const {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (_nAugmentedTokens) {
    // A count beyond 32 bits asks for every entry; it must not wrap.
    return static_cast<uint32_t>(std::min<uint64_t>(*_nAugmentedTokens, kMax));
  }
  // tokenCount is the number of token ids in the row. For example, a fraction of 0.5 gives 3 words
  // for 7 tokens and 0 words for 1 token.
  const float wanted = *_augmentationFrac * static_cast<float>(tokenCount);
  // Truncated toward zero; a negative or NaN fraction adds nothing and a
  // huge one everything, instead of an undefined conversion.
  if (!(wanted >= 1.0F)) {
    return 0;
  }
  if (wanted >= static_cast<float>(kMax)) {
    return static_cast<uint32_t>(kMax);
  }
  return static_cast<uint32_t>(wanted);
}

std::string SpladeAugmentation::decodeTopTokens(const kesh::KeshVector& scores,
                                                uint32_t k) const {
  // Filtering happens after the top k are chosen, so a row may get fewer than k words. Words
  // appear in the queue's pop order.
  kesh::TopKActivationsQueue queue = scores.topKNeurons(k);
  std::string text;
  while (!queue.empty()) {
    std::string token = _tokenizer->decodeToken(queue.top().second);
    queue.pop();
    if (_filterTokens && !isPlainWord(token)) {
      continue;
    }
    // Words are separated by single spaces, with none before the first.
    if (!text.empty()) {
      text += ' ';
    }
    text += token;
  }
  return text;
}

ColumnMap SpladeAugmentation::apply(ColumnMap columns, State& /*state*/) const {
  const auto vocabSize = static_cast<uint32_t>(_tokenizer->vocabSize());
  // The tokenized ids go back into the input column name, but only in the local copy; the returned
  // columns keep the original text.
  const TextTokenizer tokenize(_inputColumn, _inputColumn, std::nullopt, _tokenizer,
                               dataset::NGramEncoder::make(1), /*lowercase=*/false, vocabSize);
  const ColumnMap tokenized = tokenize.applyStateless(columns);
  // Rows stay in order across batches, so a running offset maps a batch row back to its row index.
  const BatchList batches =
      toTensors(tokenized, {OutputColumns(_inputColumn, ValueFillType::Ones)}, _batchSize);
  const auto tokens = tokenized.getArrayColumn<uint32_t>(_inputColumn);

  std::vector<std::string> texts(tokenized.numRows());
  ProgressBar bar("augmenting data", static_cast<uint32_t>(batches.size()));
  const auto start = std::chrono::steady_clock::now();
  size_t offset = 0;
  for (const auto& batch : batches) {
    // Batches run one after another; only the rows within a batch are processed in parallel, each
    // writing only its own texts slot.
    const kesh::TensorList outputs = _model->forward(batch, /*use_sparsity=*/false);
    const kesh::Tensor& scores = *outputs.at(0);
    parallelFor<size_t>(0, scores.batchSize(), [&](size_t i) {
      const uint32_t k = tokensToAdd(tokens->row(offset + i).size());
      texts[offset + i] = decodeTopTokens(scores.getVector(i), k);
    });
    // The offset advances by the batch's row count, so row i of the next batch maps to
    // texts[offset + i].
    offset += scores.batchSize();
    bar.increment();
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The elapsed time is measured in milliseconds and divided by 1000, so the message reports
  // seconds.
  bar.close("data augmentation completed in " +
            std::to_string(static_cast<double>(elapsed.count()) / 1000) + "s.");

  // The result is the input columns with the new string column added under the output name.
  columns.setColumn(_outputColumn, ValueColumn<std::string>::make(std::move(texts)));
  return columns;
}

ar::ArchivePtr SpladeAugmentation::toArchive() const {
  // This always throws std::runtime_error, so this transform cannot be written to an archive.
  throw std::runtime_error("toArchive is not supported for SpladeAugmentation.");
}

}  // namespace velmora::data
