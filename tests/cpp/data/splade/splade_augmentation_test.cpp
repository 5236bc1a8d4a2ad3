// Splade augmentation over a tiny model whose scores are known: every token
// of the text scores 10 per occurrence, and every vocabulary id adds id / 10.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../data_test_helpers.hpp"
#include "archive/serialize.hpp"
#include "data/splade/splade_augmentation.hpp"
#include "dataset/text/wordpiece_tokenizer.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/model.hpp"
#include "support/test_support.hpp"

namespace velmora::data {
namespace {

using testing::valuesOf;
using velmora::testing::expectThrowWithMessage;
using velmora::testing::TempFile;

// Ids 0 to 9.
const char* kVocab = "[UNK]\n[MASK]\napple\nbanana\ncherry\n##ing\n42\nan\n.\ndate\n";
// Ten ids, one per line of kVocab; the model's input and output widths and the expected vocabulary
// size all use this count.
constexpr uint32_t kV = 10;

// Builds a linear layer from kV inputs to dim outputs whose weights are stored one row of kV per
// output, so output o reads input i at o * kV + i; each output then scores 10 times its own input
// plus o / 10. For one "apple" (id 2) that is 10 * 1 + 0.2 = 10.2.
std::shared_ptr<kesh::FullyConnected> scoringLayer(uint32_t dim) {
  auto layer = kesh::FullyConnected::make(dim, kV, 1.0F, "linear", nullptr, true, 4, 100);
  std::vector<float> weights(static_cast<size_t>(dim) * kV, 0.0F);
  std::vector<float> biases(dim);
  for (uint32_t o = 0; o < dim; o++) {
    if (o < kV) {
      // Only outputs below kV get a diagonal weight, so a wider layer's extra outputs score their
      // bias alone.
      weights[static_cast<size_t>(o) * kV + o] = 10.0F;
    }
    // Rising biases break ties among absent tokens: "date" (id 9) at 0.9 outranks every other
    // token missing from the text, which is why it leads most expected expansions.
    biases[o] = static_cast<float>(o) / 10;
  }
  layer->setWeights(weights.data());
  layer->setBiases(biases.data());
  return layer;
}

// One kV-wide input feeding one scoring layer, each output paired with a cross-entropy loss over a
// label input of its own width; a wider outputDim or a second output lets the constructor checks
// below fail.
kesh::ModelPtr expansionModel(uint32_t outputDim = kV, bool twoOutputs = false) {
  auto input = kesh::Input::make(kV);
  auto output = scoringLayer(outputDim)->applyToInput(input);
  std::vector<kesh::LossPtr> losses = {
      kesh::CategoricalCrossEntropy::make(output, kesh::Input::make(outputDim))};
  kesh::ComputationList outputs = {output};
  if (twoOutputs) {
    auto second = scoringLayer(kV)->applyToInput(input);
    outputs.push_back(second);
    losses.push_back(kesh::CategoricalCrossEntropy::make(second, kesh::Input::make(kV)));
  }
  return kesh::Model::make({input}, outputs, losses);
}

// vocab is declared before tokenizer, so the temporary file exists by the time the tokenizer reads
// vocab.path().
struct Fixture {
  Fixture() : vocab(kVocab), tokenizer(dataset::WordpieceTokenizer::make(vocab.path())) {}
  TempFile vocab;
  std::shared_ptr<dataset::WordpieceTokenizer> tokenizer;
};

// Model, tokenizer and column names are fixed; only the count, the fraction, the filter flag and
// the batch size vary, and the default batch of 2 is smaller than the four-row input below.
SpladeAugmentation augmentation(const Fixture& fixture, std::optional<uint64_t> count,
                                std::optional<float> fraction, bool filter,
                                uint64_t batchSize = 2) {
  return SpladeAugmentation("text", "expansion", expansionModel(), fixture.tokenizer, count,
                            fraction, filter, batchSize);
}

TEST(SpladeAugmentationTest, TopTokensWeakestFirst) {
  Fixture fixture;
  const ColumnMap input({{"text", ValueColumn<std::string>::make(
                                      {"apple banana", "Apple banana cherry date apple banana cherry",
                                       "apple", ""})},
                         {"id", ValueColumn<uint32_t>::make({7, 8, 9, 10}, 11)}});
  State state;

  // Three tokens, unfiltered: the highest bias, then the text's two tokens.
  const ColumnMap three = augmentation(fixture, 3, std::nullopt, false).apply(input, state);
  // Row 1 scores cherry 20.4, banana 20.3 and apple 20.2 ("Apple" counts as apple), above date at
  // 10.9, so those three come out weakest first; the empty row gets only biases, an 0.7, . 0.8,
  // date 0.9.
  EXPECT_EQ(valuesOf<std::string>(three, "expansion"),
            (std::vector<std::string>{"date apple banana", "apple banana cherry",
                                      ". date apple", "an . date"}));
  // The input column and the rest of the map stay.
  EXPECT_EQ(valuesOf<std::string>(three, "text"), valuesOf<std::string>(input, "text"));
  EXPECT_EQ(valuesOf<uint32_t>(three, "id"), (std::vector<uint32_t>{7, 8, 9, 10}));

  // Filtered: "an" and "." are dropped, so fewer than k words remain.
  const ColumnMap filtered = augmentation(fixture, 5, std::nullopt, true).apply(input, state);
  // Row 0's top five are banana 10.3, apple 10.2, date 0.9, . 0.8, an 0.7; dropping "an" and "."
  // leaves three words.
  EXPECT_EQ(valuesOf<std::string>(filtered, "expansion")[0], "date apple banana");

  // A fraction of the token count: 0.5 of 7 tokens is 3, of 1 token none.
  const ColumnMap half = augmentation(fixture, std::nullopt, 0.5F, false).apply(input, state);
  // The product is truncated: 2 tokens give 1 ("banana", the higher of 10.3 and 10.2), 7 give 3, 1
  // gives 0.
  EXPECT_EQ(valuesOf<std::string>(half, "expansion"),
            (std::vector<std::string>{"banana", "apple banana cherry", "", ""}));
  // More tokens than the vocabulary: every entry once; a count beyond 32
  // bits does not wrap to nothing.
  const ColumnMap all = augmentation(fixture, 1ULL << 32, std::nullopt, false).apply(input, state);
  // All ten ids sorted by score: biases 0 to 0.9 first, then apple 10.2 and banana 10.3.
  EXPECT_EQ(valuesOf<std::string>(all, "expansion")[0],
            "[UNK] [MASK] cherry ##ing 42 an . date apple banana");
}

TEST(SpladeAugmentationTest, FractionsThatAddNothing) {
  Fixture fixture;
  // For 7 tokens, a negative or NaN fraction adds nothing, a huge one saturates at the 32-bit
  // maximum, and a count of 0 adds nothing.
  EXPECT_EQ(augmentation(fixture, std::nullopt, -2.0F, false).tokensToAdd(7), 0U);
  EXPECT_EQ(augmentation(fixture, std::nullopt, std::nanf(""), false).tokensToAdd(7), 0U);
  EXPECT_EQ(augmentation(fixture, std::nullopt, 1e30F, false).tokensToAdd(7), 4294967295U);
  EXPECT_EQ(augmentation(fixture, 0, std::nullopt, false).tokensToAdd(7), 0U);
}

TEST(SpladeAugmentationTest, EmptyMapGivesAnEmptyColumn) {
  Fixture fixture;
  State state;
  // Even with filtering and no rows, the output column is still created.
  const ColumnMap output = augmentation(fixture, 3, std::nullopt, true)
                               .apply(testing::stringMap("text", {}), state);
  EXPECT_EQ(output.numRows(), 0U);
  EXPECT_TRUE(output.containsColumn("expansion"));
}

TEST(SpladeAugmentationTest, ConstructorChecks) {
  Fixture fixture;
  auto make = [&](kesh::ModelPtr model, std::optional<uint64_t> count,
                  std::optional<float> fraction) {
    return SpladeAugmentation("text", "out", std::move(model), fixture.tokenizer, count,
                              fraction, true, 4096);
  };
  // Two outputs are refused before the vocabulary size is checked.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { make(expansionModel(kV, true), 3, std::nullopt); },
      "SpladeAugmentation model must have 1 input and output.");
  // An 11-wide output against a 10-entry vocabulary.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { make(expansionModel(kV + 1), 3, std::nullopt); },
      "SpladeAugmentation model input and output dim should match tokenizer vocab size.");
  // Giving both a count and a fraction is refused, as is giving neither below.
  expectThrowWithMessage<std::invalid_argument>(
      [&] { make(expansionModel(), 3, 0.5F); },
      "Must specified exactly one of n_augmented_tokens and augmentation_frac.");
  expectThrowWithMessage<std::invalid_argument>(
      [&] { make(expansionModel(), std::nullopt, std::nullopt); },
      "Must specified exactly one of n_augmented_tokens and augmentation_frac.");
  // Construction succeeds; only archiving throws.
  expectThrowWithMessage<std::runtime_error>(
      [&] { make(expansionModel(), 3, std::nullopt).toArchive(); },
      "toArchive is not supported for SpladeAugmentation.");
}

// Saves the untrained model so a config can reload it from a path; like Fixture, the vocabulary is
// written on construction.
struct SavedFiles {
  SavedFiles() : vocab(kVocab) { expansionModel()->save(model.path(), false); }
  TempFile model;
  TempFile vocab;
};

// Round-trips through an in-memory stream, so every check reads what load rebuilt rather than the
// original object.
std::shared_ptr<SpladeConfig> reload(const SpladeConfig& config) {
  std::stringstream bytes;
  config.save(bytes);
  return SpladeConfig::load(bytes);
}

TEST(SpladeConfigTest, SavedFormKeepsEverySetting) {
  SavedFiles files;
  const SpladeConfig config(files.model.path(), files.vocab.path(), std::nullopt, 0.25F, false,
                            17, false, std::nullopt);
  const auto loaded = reload(config);
  EXPECT_EQ(loaded->model_checkpoint, files.model.path());
  EXPECT_EQ(loaded->tokenizer_vocab, files.vocab.path());
  EXPECT_EQ(loaded->n_augmented_tokens, std::nullopt);
  EXPECT_EQ(loaded->augmentation_frac, 0.25F);
  EXPECT_EQ(loaded->batch_size, 17U);
  EXPECT_FALSE(loaded->lowercase);
  EXPECT_FALSE(loaded->filter_tokens);
  EXPECT_EQ(loaded->strong_sample_override, std::nullopt);
  // The tokenizer and model are rebuilt from the saved paths, not stored as bytes.
  EXPECT_EQ(loaded->tokenizer->vocabSize(), kV);
  EXPECT_EQ(loaded->model->outputs().size(), 1U);

  const SpladeConfig defaults(files.model.path(), files.vocab.path());
  const auto reloaded = reload(SpladeConfig(files.model.path(), files.vocab.path(), 100,
                                            std::nullopt, true, 4096, true, 5));
  EXPECT_EQ(reloaded->n_augmented_tokens, 100U);
  EXPECT_EQ(reloaded->strong_sample_override, 5U);
  EXPECT_TRUE(reloaded->filter_tokens);
  // Left unset, strong_sample_override defaults to 7.
  EXPECT_EQ(defaults.strong_sample_override, 7U);

  // The config builds the transformation with its settings.
  State state;
  // The third argument asks for 2 tokens: "cherry" scores 10.4 and "date" 0.9, giving "date
  // cherry".
  const SpladeAugmentation fromConfig("text", "out", *reload(SpladeConfig(
                                                        files.model.path(), files.vocab.path(), 2)));
  EXPECT_EQ(valuesOf<std::string>(
                fromConfig.apply(testing::stringMap("text", {"cherry"}), state), "out"),
            (std::vector<std::string>{"date cherry"}));
}

TEST(SpladeConfigTest, OlderBytesLoadWithDefaults) {
  SavedFiles files;
  // The six keys written before filter_tokens and strong_sample_override
  // were kept.
  auto map = ar::Map::make();
  // No filter_tokens or strong_sample_override keys; loading fills them with true and 7.
  map->set("model_checkpoint", ar::Value<std::string>::make(files.model.path()));
  map->set("tokenizer_vocab", ar::Value<std::string>::make(files.vocab.path()));
  map->set("n_augmented_tokens", ar::Value<uint64_t>::make(12));
  map->set("batch_size", ar::Value<uint64_t>::make(64));
  map->set("lowercase", ar::Value<bool>::make(true));
  std::stringstream bytes;
  ar::serialize(map, bytes);
  const auto loaded = SpladeConfig::load(bytes);
  EXPECT_EQ(loaded->n_augmented_tokens, 12U);
  EXPECT_EQ(loaded->augmentation_frac, std::nullopt);
  EXPECT_EQ(loaded->batch_size, 64U);
  EXPECT_TRUE(loaded->filter_tokens);
  EXPECT_EQ(loaded->strong_sample_override, 7U);

  // A missing required key, an override that does not fit, a missing file.
  auto noBatch = ar::Map::make();
  noBatch->set("lowercase", ar::Value<bool>::make(true));
  std::stringstream noBatchBytes;
  ar::serialize(noBatch, noBatchBytes);
  // A map lacking the required keys fails the lookup with out_of_range.
  EXPECT_THROW(SpladeConfig::load(noBatchBytes), std::out_of_range);

  map->set("filter_tokens", ar::Value<bool>::make(true));
  // 2^32 does not fit in 32 bits, so the load is refused rather than truncating the value.
  map->set("strong_sample_override", ar::Value<uint64_t>::make(1ULL << 32));
  std::stringstream hugeBytes;
  ar::serialize(map, hugeBytes);
  EXPECT_THROW(SpladeConfig::load(hugeBytes), std::invalid_argument);

  // The checkpoint is read when the config is built, so a bad path fails at construction.
  EXPECT_THROW(SpladeConfig(files.model.path() + ".missing", files.vocab.path()),
               std::runtime_error);
}

}  // namespace
}  // namespace velmora::data
