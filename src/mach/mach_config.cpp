/*
 * Implements the MachConfig setters and the steps that turn a configuration into a retriever's
 * parts. Each setter assigns to the object it is called on and returns a copy of it. The size
 * setters first pass their value through checkedSize, which refuses 0 and anything above kMaxSize.
 * buildState pairs an empty MACH index with a MachMemory keyed on the id column. buildModel stacks
 * input, embedding and a sparse output layer whose loss follows the output activation. The two
 * transforms fill the fixed columns that the state and model read.
 */
#include "mach/mach_config.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "automl/qvm/classifier.hpp"
#include "automl/types/data_types.hpp"
#include "data/mach_memory.hpp"
#include "data/state.hpp"
#include "data/transformations/mach_label.hpp"
#include "data/transformations/text_tokenizer.hpp"
#include "dataset/mach/mach_index.hpp"
#include "kesh/nn/embedding.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/model.hpp"
#include "kesh/train/optimizer.hpp"
#include "mach/mach_retriever.hpp"

namespace velmora::mach {

namespace {

// Only the bytes A to Z change, so "SoftMax" becomes "softmax" while any other byte passes through
// untouched; this makes the activation checks case-insensitive.
std::string asciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// Keeps the low 32 bits. Sizes that came through the size setters are at most kMaxSize, so for
// them the value is unchanged.
uint32_t low32(uint64_t value) { return static_cast<uint32_t>(value); }

// A size the retriever is built with, refused naming its Python setter
// unless it is 1 to 4294967295: with 0 no retriever works, and the model,
// the index and the decoding take it in 32 bits, where a larger value would
// silently become another.
uint64_t checkedSize(uint64_t value, const char* setter) {
  // For example, 4294967296 is refused and shown in the message exactly as it was given.
  if (value == 0 || value > MachConfig::kMaxSize) {
    throw std::invalid_argument(MachConfig::sizeRefusal(std::to_string(value), setter));
  }
  return value;
}

}  // namespace

// Ties kMaxSize to the 32-bit range, so that low32 loses nothing on any size a setter accepted.
static_assert(MachConfig::kMaxSize == std::numeric_limits<uint32_t>::max());

std::string MachConfig::sizeRefusal(const std::string& shown, const std::string& setter) {
  // For example, sizeRefusal("0", "n_hashes") gives "Invalid value 0 for MachConfig.n_hashes: it
  // accepts an integer from 1 to 4294967295."
  return "Invalid value " + shown + " for MachConfig." + setter +
         ": it accepts an integer from 1 to " + std::to_string(kMaxSize) + ".";
}

std::shared_ptr<MachRetriever> MachConfig::build() const {
  return std::make_shared<MachRetriever>(*this);
}

// The assignment changes this object, and the return hands back a copy of it. A chained call
// therefore works on the copy, not on the original.
#define VELMORA_MACH_SETTER(method, type, field) \
  MachConfig MachConfig::method(type value) {    \
    field = std::move(value);                    \
    return *this;                                \
  }

// checkedSize runs before the assignment. A refused value throws while the field still holds its
// old value.
#define VELMORA_MACH_SIZE_SETTER(method, field, setter) \
  MachConfig MachConfig::method(uint64_t value) {       \
    field = checkedSize(value, setter);                 \
    return *this;                                       \
  }

VELMORA_MACH_SETTER(textCol, std::string, text_col)
VELMORA_MACH_SETTER(idCol, std::string, id_col)
VELMORA_MACH_SETTER(tokenizer, std::string, tokenizer_name)
VELMORA_MACH_SETTER(contextualEncoding, std::string, contextual_encoding)
VELMORA_MACH_SETTER(lowercase, bool, lowercase_text)
VELMORA_MACH_SIZE_SETTER(textFeatureDim, text_feature_dim, "text_feature_dim")
VELMORA_MACH_SIZE_SETTER(embDim, emb_dim, "emb_dim")
VELMORA_MACH_SIZE_SETTER(nBuckets, n_buckets, "n_buckets")
VELMORA_MACH_SETTER(embBias, bool, emb_bias)
VELMORA_MACH_SETTER(outputBias, bool, output_bias)
VELMORA_MACH_SETTER(embActivation, std::string, emb_activation)
VELMORA_MACH_SETTER(outputActivation, std::string, output_activation)
VELMORA_MACH_SIZE_SETTER(nHashes, n_hashes, "n_hashes")
VELMORA_MACH_SETTER(machSamplingThreshold, float, mach_sampling_threshold)
VELMORA_MACH_SIZE_SETTER(nBucketsToEval, n_buckets_to_eval, "num_buckets_to_eval")
VELMORA_MACH_SETTER(indexSeed, uint32_t, index_seed)
VELMORA_MACH_SETTER(freezeHashTablesEpoch, std::optional<uint32_t>, freeze_hash_tables_epoch)

#undef VELMORA_MACH_SETTER
#undef VELMORA_MACH_SIZE_SETTER

MachConfig MachConfig::machMemoryParams(uint64_t maxIds, uint64_t maxSamplesPerId) {
  // Unlike the sizes, these two values are stored without any range check.
  max_memory_ids = maxIds;
  max_memory_samples_per_id = maxSamplesPerId;
  return *this;
}

const std::string& MachConfig::requireIdCol() const {
  if (!id_col) {
    throw std::invalid_argument(
        "Must set the id column of the MachConfig before calling build. This can be done by "
        "calling the `id_col('column name')` method on the MachConfig.");
  }
  return *id_col;
}

const std::string& MachConfig::requireTextCol() const {
  if (!text_col) {
    throw std::invalid_argument(
        "Must set the text column of the MachConfig before calling build. This can be done by "
        "calling the `text_col('column name')` method on the MachConfig.");
  }
  return *text_col;
}

bool MachConfig::softmaxOutput() const { return asciiLower(output_activation) == "softmax"; }

std::shared_ptr<data::State> MachConfig::buildState() const {
  // The id column is checked first, so an unset id column is the first refusal that build can
  // raise.
  const std::string& idColumn = requireIdCol();
  auto memory = data::MachMemory::make(kInputIndices, kInputValues, idColumn, kBuckets,
                                       max_memory_ids, max_memory_samples_per_id);
  // The index starts with no entities and uses index_seed, so the same settings give the same
  // bucket hashing.
  auto index = dataset::mach::MachIndex::make(low32(n_buckets), low32(n_hashes),
                                              /*numEntities=*/0, index_seed);
  return std::make_shared<data::State>(std::move(index), std::move(memory));
}

std::shared_ptr<kesh::Model> MachConfig::buildModel() const {
  auto input = kesh::Input::make(low32(text_feature_dim));
  // The embedding receives the 64-bit sizes directly, while the input and output layers take them
  // through low32.
  auto hidden =
      kesh::Embedding::make(emb_dim, text_feature_dim, emb_activation, emb_bias)->apply({input});
  const uint32_t buckets = low32(n_buckets);
  // The output sparsity is derived from the bucket count alone.
  auto output = kesh::FullyConnected::make(buckets, hidden->dim(),
                                           automl::qvm::utils::autotuneSparsity(buckets),
                                           output_activation, /*sampling_config=*/nullptr,
                                           output_bias, /*rebuild_hash_tables=*/4,
                                           /*reconstruct_hash_functions=*/100)
                    ->apply({hidden});
  auto bucketLabels = kesh::Input::make(buckets);
  const std::string activation = asciiLower(output_activation);
  kesh::LossPtr loss;
  // The comparison uses the lowercased activation, so "Sigmoid" selects binary cross-entropy. Any
  // other value throws, quoting the activation as it was spelled.
  if (activation == "sigmoid") {
    loss = kesh::BinaryCrossEntropy::make(output, bucketLabels);
  } else if (activation == "softmax") {
    loss = kesh::CategoricalCrossEntropy::make(output, bucketLabels);
  } else {
    throw std::invalid_argument("Invalid output_act_func \"" + output_activation +
                                "\". Choose one of \"softmax\" or \"sigmoid\".");
  }
  auto adam = kesh::AdamFactory::make(0.9F, 0.999F, 1.0e-7F);
  auto idLabels = kesh::Input::make(std::numeric_limits<uint32_t>::max());
  return kesh::Model::make({input}, {output}, {loss}, {idLabels}, adam);
}

std::shared_ptr<data::Transformation> MachConfig::buildTextTransform() const {
  auto encoder = automl::parseContextualEncoding(contextual_encoding);
  auto tokenizerObject = automl::parseTokenizer(tokenizer_name);
  return std::make_shared<data::TextTokenizer>(requireTextCol(), kInputIndices, kInputValues,
                                               std::move(tokenizerObject), std::move(encoder),
                                               lowercase_text, text_feature_dim);
}

std::shared_ptr<data::Transformation> MachConfig::buildIdToBuckets() const {
  // Writes bucket labels into kBuckets, the same column that buildState's memory and the model's
  // bucket labels use.
  return std::make_shared<data::MachLabel>(requireIdCol(), kBuckets);
}

}  // namespace velmora::mach
