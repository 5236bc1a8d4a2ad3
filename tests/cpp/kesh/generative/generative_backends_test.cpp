/*
 * Tests the two generative backends, dyadic and contextual, through the shared helpers that build
 * a backend and wrap it in a GenerativeModel. Each test writes JSON lines to a temporary file and
 * reads them through a FileDataSource. It then checks scoring, generation, error messages or how
 * training is split into calls. Scoring calls a backend directly with a prompt and a batch of
 * candidate sequences and reads one row per candidate. Training and generation go through the
 * wrapping model, and tests that depend on random weights set the global seed first so their runs
 * repeat.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dataset/data_sources.hpp"
#include "kesh/generative/contextual_model.hpp"
#include "kesh/generative/dyadic_model.hpp"
#include "kesh/generative/generative_model.hpp"
#include "kesh/train/callbacks.hpp"
#include "module/seeding.hpp"
#include "support/generative_models.hpp"
#include "support/test_support.hpp"

namespace velmora::kesh {
namespace {

using testing::messageOf;
using testing::TempFile;
using testing::generative::contextualBackend;
using testing::generative::dyadicBackend;
using testing::generative::generativeModel;
using Tokens = std::vector<uint32_t>;

// JSON lines of token sequences over a vocabulary of 8 ("target", and a
// "prompt" on every line so that prompt-taking models read one).
std::string sequenceLines(size_t count) {
  std::string lines;
  for (size_t i = 0; i < count; i++) {
    std::string target;
    for (size_t j = 0; j < 6; j++) {
      target += (j ? " " : "") + std::to_string((i + j) % 8);
    }
    lines += "{\"target\": \"" + target + "\", \"prompt\": \"" + std::to_string(i % 8) + "\"}\n";
  }
  return lines;
}

// Makes a new data source on each call, so a test can hand separate sources to training and
// validation even for one file.
dataset::DataSourcePtr sourceOf(const TempFile& file) {
  return dataset::FileDataSource::make(file.path());
}

// Counts how often training starts and how many batches finish, so tests can tell the number of
// separate training calls from the amount of training done.
class CountingCallback final : public callbacks::Callback {
 public:
  void onTrainBegin() final { trainCalls++; }
  void onBatchEnd() final { batches++; }
  size_t trainCalls = 0;
  size_t batches = 0;
};

// Copies one row's activations out of the tensor, so rows from different calls can be compared
// after their tensors are gone.
std::vector<float> rowOf(const TensorPtr& tensor, size_t row) {
  const KeshVector& vector = tensor->getVector(row);
  return std::vector<float>(vector.activations, vector.activations + vector.len);
}

TEST(DyadicModelTest, ScoresOneDenseRowPerCandidate) {
  auto backend = dyadicBackend(8, /*withPrompt=*/false);
  // Three candidates, the last one empty, give three rows, each dense and as wide as the
  // vocabulary of 8.
  TensorPtr scores = backend->scoreNextTokens({1}, {{1, 2, 3}, {4}, {}});
  ASSERT_EQ(scores->batchSize(), 3U);
  for (size_t row = 0; row < 3; row++) {
    EXPECT_TRUE(scores->getVector(row).isDense());
    EXPECT_EQ(scores->getVector(row).len, 8U);
  }
  // Without a prompt column the prompt changes nothing.
  const auto first = rowOf(backend->scoreNextTokens({1}, {{1, 2, 3}}), 0);
  const auto second = rowOf(backend->scoreNextTokens({7, 6, 5}, {{1, 2, 3}}), 0);
  EXPECT_EQ(first, second);
  // Scoring a candidate alone matches its row in the batched call, so the other candidates in a
  // batch do not change its scores.
  EXPECT_EQ(first, rowOf(scores, 0));

  // With one, it does.
  auto prompted = dyadicBackend(8, /*withPrompt=*/true);
  EXPECT_NE(rowOf(prompted->scoreNextTokens({1}, {{1, 2, 3}}), 0),
            rowOf(prompted->scoreNextTokens({6}, {{1, 2, 3}}), 0));
}

TEST(DyadicModelTest, TokensOutsideTheVocabularyGiveTheColumnMessage) {
  auto model = generativeModel(dyadicBackend(8, /*withPrompt=*/true));
  // Both token lists are checked against the vocabulary of 8, whose largest id is 7; 9 in the
  // first list and 8 in the second each fail with the column's message.
  EXPECT_EQ(messageOf([&] { model->generate({1, 9}, {}, 3, 2, {}); }),
            "Invalid index 9 for TokenArrayColumn with dimension 8.");
  EXPECT_EQ(messageOf([&] { model->generate({1}, {8}, 3, 2, {}); }),
            "Invalid index 8 for TokenArrayColumn with dimension 8.");
  // A vocabulary wider than the output: the decoder's own check stops the
  // token before it indexes the output row.
  auto wide = generativeModel(dyadicBackend(16, /*withPrompt=*/false, 2, /*outputDim=*/8));
  // Here the vocabulary is 16 and the output 8, so id 12 passes the column's check and is stopped
  // only by the decoder's.
  EXPECT_EQ(messageOf([&] { wide->generate({12}, {}, 3, 2, {}); }),
            "Invalid token id 12 for a generative model whose output has dimension 8.");
}

TEST(DyadicModelTest, RefusesInconsistentParts) {
  auto good = dyadicBackend(8, false);
  EXPECT_EQ(messageOf([&] {
              // Only one input column is named while the helper's model has two, which the
              // constructor refuses; a null model or a null transformation is refused as
              // std::invalid_argument.
              DyadicModel(good->getModel(), good->dyadicTransform(), {{"interval_from_end_1"}}, 8);
            }),
            "A DyadicModel names 1 model input columns but its model has 2 inputs.");
  EXPECT_THROW(DyadicModel(nullptr, good->dyadicTransform(), good->modelInputs(), 8),
               std::invalid_argument);
  EXPECT_THROW(DyadicModel(good->getModel(), nullptr, good->modelInputs(), 8),
               std::invalid_argument);
}

TEST(DyadicModelTest, StreamsTrainingChunksWithTheWholeValidationSet) {
  seeding::setGlobalSeed(7);
  TempFile train(sequenceLines(40));
  TempFile validation(sequenceLines(8));
  auto backend = dyadicBackend(8, /*withPrompt=*/false);
  auto model = generativeModel(backend);

  // The number of batches the loader makes of the training rows.
  size_t batches = 0;
  {
    // The loader's rows come from the transformation, so their count is measured here rather than
    // taken from the 40 lines; 40 lines in batches of 32 could not give more than two batches.
    // next(1) hands out one batch per chunk, the same chunking that max_in_memory_batches = 1 asks
    // of training.
    auto loader = backend->getDataLoader(sourceOf(train), 32, false);
    while (auto chunk = loader->next(1)) {
      batches++;
    }
  }
  ASSERT_GT(batches, 2U);

  auto callback = std::make_shared<CountingCallback>();
  History history = model->train({.train_data = sourceOf(train),
                                  .learning_rate = 0.01F,
                                  .epochs = 2,
                                  .batch_size = 32,
                                  .val_data = sourceOf(validation),
                                  .val_metrics = {"categorical_accuracy"},
                                  .max_in_memory_batches = 1,
                                  .callbacks = {callback}});
  // One Trainer call per batch per epoch, each validating on the whole set.
  EXPECT_EQ(callback->trainCalls, 2 * batches);
  EXPECT_EQ(callback->batches, 2 * batches);
  EXPECT_EQ(history.at("val_categorical_accuracy").size(), 2 * batches);
  // The engine model counts its training steps, so two epochs of `batches` batches make 2 *
  // batches steps.
  EXPECT_EQ(backend->getModel()->trainSteps(), 2 * batches);

  // Without a limit: one call per epoch.
  auto unlimited = std::make_shared<CountingCallback>();
  model->train({.train_data = sourceOf(train),
                .learning_rate = 0.01F,
                .epochs = 2,
                .batch_size = 32,
                .callbacks = {unlimited}});
  // With everything in memory, training starts once per epoch while the number of finished batches
  // stays the same.
  EXPECT_EQ(unlimited->trainCalls, 2U);
  EXPECT_EQ(unlimited->batches, 2 * batches);
}

TEST(DyadicModelTest, TrainingEdgeCases) {
  TempFile train(sequenceLines(10));
  TempFile empty("");
  auto model = generativeModel(dyadicBackend(8, false));
  // Kept to show that the zero-epoch runs below leave the engine model untrained.
  const uint32_t stepsBefore = model->getModel()->trainSteps();

  // 0 epochs: the validation set is still read first, and nothing trains.
  EXPECT_EQ(messageOf([&] {
              model->train({.train_data = sourceOf(train),
                            .learning_rate = 0.01F,
                            .epochs = 0,
                            .batch_size = 8,
                            .val_data = sourceOf(empty)});
            }),
            "Could not load data from '" + empty.path() + "'.");
  // With zero epochs and a readable validation set, no history entries are made.
  EXPECT_TRUE(model
                  ->train({.train_data = sourceOf(train),
                           .learning_rate = 0.01F,
                           .epochs = 0,
                           .batch_size = 8,
                           .val_data = sourceOf(train)})
                  .empty());
  EXPECT_EQ(model->getModel()->trainSteps(), stepsBefore);

  // A max_in_memory_batches of 0 and a null training source are each refused with their own
  // message.
  EXPECT_EQ(messageOf([&] {
              model->train({.train_data = sourceOf(train),
                            .learning_rate = 0.01F,
                            .epochs = 1,
                            .batch_size = 8,
                            .max_in_memory_batches = 0});
            }),
            "max_in_memory_batches must be at least 1.");
  EXPECT_EQ(
      messageOf([&] {
        model->train({.train_data = nullptr, .learning_rate = 0.01F, .epochs = 1, .batch_size = 8});
      }),
      "Training a generative model needs a training data source.");

  // Training lines are checked against the vocabulary too.
  TempFile outside("{\"target\": \"1 2 8\"}\n");
  // A target holding 8, one past the vocabulary's largest id, fails in training with the same
  // column message as in generation.
  EXPECT_EQ(messageOf([&] {
              model->train({.train_data = sourceOf(outside),
                            .learning_rate = 0.01F,
                            .epochs = 1,
                            .batch_size = 8});
            }),
            "Invalid index 8 for TokenArrayColumn with dimension 8.");
}

TEST(DyadicModelTest, TrainingRewindsTheSourcesAndLearns) {
  seeding::setGlobalSeed(11);
  // After t comes t + 1 (mod 8), in every window the transformation cuts.
  std::string lines;
  for (int i = 0; i < 64; i++) {
    lines += "{\"target\": \"" + std::to_string(i % 8) + " " + std::to_string((i + 1) % 8) + " " +
             std::to_string((i + 2) % 8) + "\"}\n";
  }
  TempFile train(lines);
  auto source = sourceOf(train);
  // Consuming a line first checks that training does not rely on being handed a source at its
  // start.
  source->nextLine();  // a used source is rewound first
  auto model = generativeModel(dyadicBackend(8, false), {}, {}, 0.0F);
  History history =
      model->train({.train_data = source, .learning_rate = 0.05F, .epochs = 15, .batch_size = 16});
  ASSERT_FALSE(history.at("train_loss").empty());
  // The loss must fall between the first and the last recorded value over the 15 epochs.
  EXPECT_LT(history.at("train_loss").back(), history.at("train_loss").front());
  // With beam width 2 and four tokens asked for, the learned rule t to t + 1 (mod 8) continues 0 1
  // 2 as 3 4 5 6.
  EXPECT_EQ(model->generate({0, 1, 2}, {}, 4, 2, {}), (Tokens{3, 4, 5, 6}));
}

TEST(ContextualModelTest, ScoresAndTrains) {
  seeding::setGlobalSeed(3);
  TempFile train(sequenceLines(30));
  TempFile validation(sequenceLines(6));
  // The contextual featurizer supports models with 3 and with 4 inputs; each gets its own backend
  // and training run.
  for (uint32_t inputs : {3U, 4U}) {
    auto backend = contextualBackend(8, inputs);
    TensorPtr scores = backend->scoreNextTokens({2}, {{1, 2}, {3, 4, 5}});
    ASSERT_EQ(scores->batchSize(), 2U);
    EXPECT_EQ(scores->getVector(1).len, 8U);

    auto model = generativeModel(backend);
    History history = model->train({.train_data = sourceOf(train),
                                    .learning_rate = 0.01F,
                                    .epochs = 2,
                                    .batch_size = 16,
                                    .val_data = sourceOf(validation),
                                    .val_metrics = {"categorical_accuracy"}});
    // Without a chunk limit, validation runs once per epoch, so two epochs give two entries.
    EXPECT_EQ(history.at("val_categorical_accuracy").size(), 2U);
    // Asking for three tokens gives exactly three.
    EXPECT_EQ(model->generate({1, 2}, {3}, 3, 2, {}).size(), 3U);
  }
}

TEST(ContextualModelTest, Messages) {
  TempFile train(sequenceLines(5));
  TempFile empty("");
  // The five-input model is built without complaint; the error appears only when training
  // featurizes data.
  auto five = generativeModel(contextualBackend(8, 5));
  EXPECT_EQ(
      messageOf([&] {
        five->train(
            {.train_data = sourceOf(train), .learning_rate = 0.01F, .epochs = 1, .batch_size = 8});
      }),
      "Unsupported model input size (5). Featurization logic doesnot fits for this model's "
      "inputs.");

  auto model = generativeModel(contextualBackend(8));
  // Setting max_in_memory_batches asks for streaming, which ContextualModel does not have. Even 0,
  // which the dyadic model rejects by its own rule, fails here with std::runtime_error.
  const std::string streaming = "Streaming data loading is not implemented for ContextualModel";
  EXPECT_EQ(messageOf([&] {
              model->train({.train_data = sourceOf(train),
                            .learning_rate = 0.01F,
                            .epochs = 1,
                            .batch_size = 8,
                            .val_data = sourceOf(train),
                            .max_in_memory_batches = 4});
            }),
            streaming);
  EXPECT_THROW(model->train({.train_data = sourceOf(train),
                             .learning_rate = 0.01F,
                             .epochs = 1,
                             .batch_size = 8,
                             .max_in_memory_batches = 0}),
               std::runtime_error);
  // An empty validation file fails here with a message of its own, not the dyadic model's "Could
  // not load data" one.
  EXPECT_EQ(messageOf([&] {
              model->train({.train_data = sourceOf(train),
                            .learning_rate = 0.01F,
                            .epochs = 1,
                            .batch_size = 8,
                            .val_data = sourceOf(empty)});
            }),
            "Did not find any data to load from the data source.");

  // Token ids reach the model's inputs only through checked tensors.
  EXPECT_EQ(messageOf([&] { model->generate({1, 9}, {}, 2, 1, {}); }),
            "Found sparse index 9 that exceeded dimension 8.");
  // Both token lists fail at the same sparse tensor check, unlike the dyadic model's column
  // message.
  EXPECT_EQ(messageOf([&] { model->generate({1}, {9}, 2, 1, {}); }),
            "Found sparse index 9 that exceeded dimension 8.");
}

}  // namespace
}  // namespace velmora::kesh
