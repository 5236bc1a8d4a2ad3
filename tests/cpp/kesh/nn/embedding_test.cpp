/*
 * Tests the Embedding op, which maps a row of token ids and values to the sum of each token's
 * table row times its value, adds an optional bias and applies a chosen activation. smallEmbedding
 * builds a fixed table so forward values can be worked by hand. Further tests cover gradient
 * checks, input validation, sparse parameter updates driven by the rowsUsed marks, and archives
 * with and without optimizer state. The last tests check gradient sums when rows run concurrently,
 * with and without the begin and finish batch calls around them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "kesh/nn/embedding.hpp"
#include "kesh/nn/op_test_support.hpp"
#include "kesh/train/optimizer.hpp"
#include "module/parallel.hpp"

namespace velmora::kesh {
namespace {

using namespace velmora::kesh::testing;  // NOLINT

// An embedding of dim 2 over 4 tokens with row t = (t + 1, -(t + 1)) and
// biases (0.5, -0.5).
std::shared_ptr<Embedding> smallEmbedding(const std::string& activation, bool use_bias) {
  // The table is row-major by token: token t's two values sit at indices 2t and 2t + 1, so token 2
  // holds (3, -3).
  auto op = Embedding::make(2, 4, activation, use_bias);
  for (uint32_t t = 0; t < 4; t++) {
    op->embeddings()[2 * t] = static_cast<float>(t + 1);
    op->embeddings()[2 * t + 1] = -static_cast<float>(t + 1);
  }
  if (use_bias) {
    op->biases() = {0.5F, -0.5F};
  }
  return op;
}

TEST(EmbeddingTest, ForwardSumsScaledRowsThenActivates) {
  struct Case {
    std::string activation;
    bool useBias;
    std::vector<float> expected;  // tokens {1: 2.0, 3: 0.5}: sum (6, -6)
  };
  // Softmax subtracts the larger value 6 before exponentiating, so the outputs are 1 and exp(-12),
  // each over their sum plus 1e-7.
  const float e = std::exp(-12.0F);
  // With bias the sum (6, -6) becomes (6.5, -6.5), and ReLU clamps the negative half to 0.
  const std::vector<Case> cases = {
      {"linear", true, {6.5F, -6.5F}},
      {"linear", false, {6.0F, -6.0F}},
      {"relu", true, {6.5F, 0.0F}},
      {"tanh", false, {std::tanh(6.0F), std::tanh(-6.0F)}},
      {"sigmoid", false, {1 / (1 + std::exp(-6.0F)), 1 / (1 + std::exp(6.0F))}},
      {"softmax", false, {1 / (1 + e + 1e-7F), e / (1 + e + 1e-7F)}},
  };
  for (const Case& c : cases) {
    auto op = smallEmbedding(c.activation, c.useBias);
    auto out = op->applyToInput(sparseInput({1, 3}, {2.0F, 0.5F}, 4));
    forwardRow(out);
    expectNear(activations(out), c.expected, 1e-5F, c.activation);

    // The single-sample forward into a caller's buffer gives the same.
    std::vector<float> buffer(2);
    op->forward(row(out->inputs()[0]), buffer.data());
    expectNear(buffer, c.expected, 1e-5F, c.activation);
  }
}

TEST(EmbeddingTest, SoftmaxOfAllNegativeValuesShiftsByZero) {
  auto op = Embedding::make(2, 1, "softmax", false);
  op->embeddings() = {-1.0F, -2.0F};
  std::vector<float> out(2);
  // Both values are negative, and the expected outputs are the raw exponents over their sum plus
  // 1e-7, with no shift subtracted.
  op->forward(KeshVector::makeSparseVector({0}, {1.0F}), out.data());
  const float sum = std::exp(-1.0F) + std::exp(-2.0F);
  EXPECT_FLOAT_EQ(out[0], std::exp(-1.0F) / (sum + 1e-7F));
  EXPECT_FLOAT_EQ(out[1], std::exp(-2.0F) / (sum + 1e-7F));
}

TEST(EmbeddingTest, GradientsMatchFiniteDifferences) {
  for (const std::string activation : {"linear", "tanh"}) {
    for (bool useBias : {true, false}) {
      auto op = Embedding::make(3, 5, activation, useBias);
      checkGradients(op->applyToInput(sparseInput({0, 4, 2}, {0.5F, -1.5F, 2.0F}, 5)));
      // A dense row counts position k as token k.
      checkGradients(op->applyToInput(denseInput({0.5F, -1.0F, 0.0F, 2.0F, 1.0F})));
    }
  }
}

TEST(EmbeddingTest, InputDimMustEqualTheTableRows) {
  auto op = Embedding::make(8, 10, "relu", true);
  // A smaller and a larger input dim are both refused, each with the same message.
  for (uint32_t dim : {9U, 11U}) {
    EXPECT_EQ(messageOf([&] { op->applyToInput(Input::make(dim)); }),
              "Input has too large of a dimension for embedding.");
  }
  EXPECT_EQ(messageOf([&] { op->apply({Input::make(10), Input::make(10)}); }),
            "Expected Embedding op to have one input.");
  // A valid apply returns a computation that points back at this op.
  EXPECT_EQ(op->applyToInput(Input::make(10))->op(), op);
  EXPECT_EQ(messageOf([] { Embedding::make(2, 2, "gelu", true); }),
            "'gelu' is not a valid activation function. Supported activation functions: "
            "'relu', 'softmax', 'sigmoid', 'linear', and 'tanh'.");
}

TEST(EmbeddingTest, SparseUpdateChangesOnlyTheUsedRows) {
  auto op = smallEmbedding("linear", true);
  // Token 1 has value 0, so its row receives 0 times the output gradient; token 3 has value 1 and
  // receives the full (1, -1).
  auto out = op->applyToInput(sparseInput({1, 3}, {0.0F, 1.0F}, 4));
  op->initOptimizer(AdamFactory::make(), false);
  const std::vector<float> before = op->embeddings();
  const std::vector<float> biasesBefore = op->biases();
  forwardRow(out);
  backwardRow(out, {1.0F, -1.0F});

  // A token of value 0 adds nothing but is still marked.
  EXPECT_TRUE(op->rowsUsed().test(1));
  EXPECT_TRUE(op->rowsUsed().test(3));
  EXPECT_FALSE(op->rowsUsed().test(0));
  // Row 1 is marked but had a zero gradient, and the loop below expects it unchanged along with
  // the unmarked rows 0 and 2.
  op->updateParameters(0.1F, 1);
  for (uint32_t t = 0; t < 4; t++) {
    for (uint32_t j = 0; j < 2; j++) {
      const float changed = op->embeddings()[2 * t + j] - before[2 * t + j];
      if (t == 3) {
        EXPECT_NE(changed, 0.0F) << t;
      } else {
        EXPECT_EQ(changed, 0.0F) << t;  // token 1 had gradient 0
      }
    }
  }
  EXPECT_NE(op->biases(), biasesBefore);
  EXPECT_FALSE(op->rowsUsed().test(3));  // the update clears the marks

  // Dense updates step every row that has a gradient, marked or not.
  op->disableSparseParameterUpdates();
  const std::vector<float> beforeDense = op->embeddings();
  forwardRow(out);
  backwardRow(out, {1.0F, 1.0F});
  op->updateParameters(0.1F, 2);
  // Index 6 is token 3's first column, which got a gradient again in this pass.
  EXPECT_NE(op->embeddings()[6], beforeDense[6]);
}

TEST(EmbeddingTest, BiasFreeOpKeepsZeroBiasesAndReportsNoBiasNorms) {
  auto op = Embedding::make(3, 4, "relu", false);
  // A bias-free op still holds a zero bias vector of length dim.
  EXPECT_EQ(op->biases(), std::vector<float>(3, 0.0F));
  op->initOptimizer(AdamFactory::make(), false);
  auto out = op->applyToInput(sparseInput({2}, {1.0F}, 4));
  forwardRow(out);
  backwardRow(out, {1.0F, 1.0F, 1.0F});
  op->updateParameters(0.1F, 1);
  EXPECT_EQ(op->biases(), std::vector<float>(3, 0.0F));
  std::vector<std::string> names;
  for (const auto& [name, value] : op->parameterAndGradNorms()) {
    names.push_back(name);
  }
  // Only the six table entries are reported, the L1, L2 and L-infinity norms of the values and of
  // their gradients, with none for biases.
  EXPECT_EQ(names, (std::vector<std::string>{"embeddings_l1_norm", "embeddings_l2_norm",
                                             "embeddings_l_inf_norm", "embeddings_grad_l1_norm",
                                             "embeddings_grad_l2_norm",
                                             "embeddings_grad_l_inf_norm"}));

  auto input = Input::make(4);
  input->setName("tokens");
  auto computation = op->applyToInput(input);
  computation->setName("hidden");
  std::ostringstream summary;
  op->summary(summary, computation->inputs(), *computation);
  EXPECT_EQ(summary.str(),
            "Embedding(" + op->name() + "): tokens -> hidden [dim=3, activation=ReLU, bias=false]");
}

TEST(EmbeddingTest, ArchiveRoundTripKeepsParametersAndOptimizers) {
  auto op = smallEmbedding("tanh", true);
  op->setName("emb_saved");

  // Without optimizers (never created, or not asked for) no optimizer keys.
  for (bool withOptimizer : {true, false}) {
    // Neither call writes optimizer keys, since no optimizer has been created yet.
    auto archive = op->toArchive(withOptimizer);
    EXPECT_FALSE(archive->contains("embedding_optimizer"));
    EXPECT_FALSE(archive->contains("bias_optimizer"));
  }

  op->initOptimizer(AdamFactory::make(), false);
  auto out = op->applyToInput(sparseInput({0, 2}, {1.0F, 1.0F}, 4));
  forwardRow(out);
  backwardRow(out, {0.5F, 0.25F});
  // One small Adam step gives the optimizers state that the archive must carry.
  op->updateParameters(0.01F, 1);

  auto loaded = Embedding::fromArchive(*roundTrip(op->toArchive(true)));
  EXPECT_EQ(loaded->name(), "emb_saved");
  EXPECT_EQ(loaded->dim(), 2U);
  EXPECT_EQ(loaded->inputDim(), 4U);
  EXPECT_EQ(loaded->activation(), ActivationFunction::Tanh);
  EXPECT_TRUE(loaded->useBias());
  EXPECT_EQ(loaded->embeddings(), op->embeddings());
  EXPECT_EQ(loaded->biases(), op->biases());
  // Gradients are not archived, so the loaded op has none until initOptimizer.
  EXPECT_TRUE(loaded->embeddingGradients().empty());
  ASSERT_NE(loaded->embeddingOptimizer(), nullptr);
  const auto* adam = dynamic_cast<const Adam*>(loaded->embeddingOptimizer());
  ASSERT_NE(adam, nullptr);
  EXPECT_EQ(adam->momentum(), dynamic_cast<const Adam*>(op->embeddingOptimizer())->momentum());

  // initOptimizer without replace keeps the loaded state and sizes gradients.
  loaded->initOptimizer(AdamFactory::make(), false);
  EXPECT_EQ(dynamic_cast<const Adam*>(loaded->embeddingOptimizer())->momentum(),
            adam->momentum());
  // initOptimizer sizes the gradients to dim 2 times input dim 4, giving 8 zeros, while keeping
  // the loaded Adam momentum.
  EXPECT_EQ(loaded->embeddingGradients(), std::vector<float>(8, 0.0F));
}

TEST(EmbeddingTest, DamagedArchivesAreRefused) {
  auto op = Embedding::make(2, 3, "relu", true);
  struct Case {
    std::string key;
    ar::ArchivePtr value;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"input_dim", ar::Value<uint64_t>::make(4),
       "Loaded 6 values for the embedding table, expected 8."},
      {"dim", ar::Value<uint64_t>::make(uint64_t{1} << 40), "Embedding dim 1099511627776 does "
                                                            "not fit in 32 bits."},
      {"type", ar::Value<std::string>::make("fc"),
       "Expected op type 'emb' but received type 'fc'."},
      {"activation", ar::Value<std::string>::make("swish"),
       "'swish' is not a valid activation function. Supported activation functions: 'relu', "
       "'softmax', 'sigmoid', 'linear', and 'tanh'."},
  };
  for (const Case& c : cases) {
    // Parameter references are taken by the first read: load a fresh copy.
    auto fresh = roundTrip(op->toArchive(false));
    auto map = ar::Map::make();
    for (const auto& [key, child] : fresh->map()) {
      // Every key keeps its stored child except the one under test, which gets the damaged value.
      map->set(key, key == c.key ? c.value : child);
    }
    EXPECT_EQ(messageOf([&] { Embedding::fromArchive(*map); }), c.message) << c.key;
  }
}

TEST(EmbeddingTest, ConcurrentRowsSumTheirGradients) {
  // 256 rows of one token each, all on row 1 of the table: the shared
  // gradient must be the sum over the rows.
  auto op = Embedding::make(4, 3, "linear", false);
  op->initOptimizer(AdamFactory::make(), false);
  constexpr uint32_t kRows = 256;
  std::vector<uint32_t> tokenIds(kRows, 1);
  std::vector<float> values(kRows, 1.0F);
  auto input = Input::make(3, 1);
  // Each of the kRows rows holds the single token id 1 with value 1 in a 3-token space.
  input->setTensor(Tensor::fromArray(tokenIds.data(), values.data(), kRows, 3, 1, true));
  auto out = op->applyToInput(input);
  out->allocate(kRows, true);
  parallelFor<uint32_t>(0, kRows, [&](uint32_t i) {
    out->forward(i, true);
    KeshVector& vector = out->tensor()->getVector(i);
    // Every row writes 0.5 into all 4 output gradients before backpropagating, so table row 1 must
    // gather 256 × 0.5 = 128 per column.
    std::fill(vector.gradients, vector.gradients + 4, 0.5F);
    out->backpropagate(i);
  });
  for (uint32_t j = 0; j < 4; j++) {
    // Row 1 of a dim-4 table occupies indices 4 to 7.
    EXPECT_FLOAT_EQ(op->embeddingGradients()[4 + j], 0.5F * kRows);
  }
}

TEST(EmbeddingTest, BatchedGradientsEqualSequentialOnes) {
  // Within a batch the table's gradients are gathered at the end of the
  // batch; they must equal one thread's sample-by-sample sums exactly,
  // repeated tokens, biases and concurrent samples included.
  constexpr uint32_t kRows = 64;
  constexpr uint32_t kTokens = 5;
  constexpr uint32_t kDim = 8;
  constexpr uint32_t kInputDim = 20;
  // The fixed seed feeds identical tokens, values and output gradients to both runs; with 320
  // draws from 20 ids, tokens repeat.
  std::mt19937 rng(11);
  std::uniform_int_distribution<uint32_t> tokenOf(0, kInputDim - 1);
  std::uniform_real_distribution<float> valueOf(-1.0F, 1.0F);
  std::vector<uint32_t> tokenIds(kRows * kTokens);
  std::vector<float> values(kRows * kTokens);
  std::vector<float> outputGradients(kRows * kDim);
  for (auto& t : tokenIds) t = tokenOf(rng);
  for (auto& v : values) v = valueOf(rng);
  for (auto& g : outputGradients) g = valueOf(rng);

  auto run = [&](const std::vector<float>& table, bool batched) {
    auto op = Embedding::make(kDim, kInputDim, "linear", true);
    op->embeddings() = table;
    op->initOptimizer(AdamFactory::make(), false);
    auto input = Input::make(kInputDim, kTokens);
    input->setTensor(
        Tensor::fromArray(tokenIds.data(), values.data(), kRows, kInputDim, kTokens, true));
    auto out = op->applyToInput(input);
    out->allocate(kRows, true);
    auto row = [&](uint32_t i) {
      out->forward(i, true);
      KeshVector& vector = out->tensor()->getVector(i);
      // Each row copies its own kDim slice of the shared output gradients.
      std::copy_n(outputGradients.begin() + i * kDim, kDim, vector.gradients);
      out->backpropagate(i);
    };
    if (batched) {
      // The row count is passed in before the parallel rows run, and the gathering call comes
      // after them, so the gradients are read only once both calls are done.
      op->beginBatchBackpropagate(kRows, BackwardPass::Training);
      parallelFor<uint32_t>(0, kRows, row);
      op->finishBatchBackpropagate();
    } else {
      for (uint32_t i = 0; i < kRows; i++) row(i);
    }
    return std::make_pair(op->embeddingGradients(), op->biasGradients());
  };
  // Both runs start from the same table, taken from one freshly made op.
  const auto table = Embedding::make(kDim, kInputDim, "linear", true)->embeddings();
  const auto sequential = run(table, /*batched=*/false);
  const auto batched = run(table, /*batched=*/true);
  // EXPECT_EQ on float vectors asks for bit-equal sums, not merely close ones.
  EXPECT_EQ(batched.first, sequential.first);
  EXPECT_EQ(batched.second, sequential.second);
  // Some gradient is there to compare.
  EXPECT_NE(std::count(sequential.first.begin(), sequential.first.end(), 0.0F),
            static_cast<long>(sequential.first.size()));
}

}  // namespace
}  // namespace velmora::kesh
