// Old serialised forms of the graph ops, read from byte fixtures built by
// hand.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kesh/nn/activation_ops.hpp"
#include "kesh/nn/concatenate.hpp"
#include "kesh/nn/cosine_similarity.hpp"
#include "kesh/nn/dot_product.hpp"
#include "kesh/nn/embedding.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/layer_norm.hpp"
#include "kesh/nn/op_test_support.hpp"
#include "kesh/nn/patch_ops.hpp"
#include "kesh/nn/quantile_mixing.hpp"
#include "kesh/nn/robez.hpp"
#include "kesh/nn/switch.hpp"
#include "kesh/nn/weighted_sum.hpp"
#include "kesh/train/optimizer.hpp"
#include "support/bytes.hpp"
#include "support/legacy_bytes.hpp"
#include "support/legacy_model_bytes.hpp"

namespace velmora::kesh {
namespace {

using velmora::testing::Bytes;
using velmora::testing::LegacyGraph;
using velmora::testing::OldLayer;
using velmora::testing::OldRobeZ;
using velmora::testing::oldAdamState;
using velmora::testing::legacyBytes;
using velmora::testing::loadLegacy;
using namespace velmora::kesh::testing;  // NOLINT

// Exact text that every load-only op throws when saved; expectLoadOnly and the RobeZ test compare
// against it.
constexpr const char* kLoadOnly =
    "This serialize method should only be used for loading old models, not saving new ones.";

// Reads the bytes as a polymorphic Op pointer, so the registered type name in the header picks the
// concrete class.
std::shared_ptr<Op> load(const std::string& bytes) {
  return loadLegacy<std::shared_ptr<Op>>(bytes);
}

template <class T>
std::shared_ptr<T> loadAs(const std::string& bytes) {
  // dynamic_pointer_cast gives null when the loaded op is another class; EXPECT_NE records that
  // without ending the test.
  auto op = std::dynamic_pointer_cast<T>(load(bytes));
  EXPECT_NE(op, nullptr);
  return op;
}

std::string save(const std::shared_ptr<Op>& op) { return legacyBytes(op); }

// Every proper prefix of a valid body fails cleanly.
void expectTruncationsRefused(const std::string& bytes) {
  // Cuts at 0, 5, 10 and so on below the full size, covering the empty input and prefixes that end
  // inside fields; any exception type is accepted, and the failing cut is printed.
  for (size_t cut = 0; cut < bytes.size(); cut += 5) {
    EXPECT_ANY_THROW(load(bytes.substr(0, cut))) << cut;
  }
}

void expectLoadOnly(const std::shared_ptr<Op>& op) {
  // messageOf runs the lambda and yields the text of what it throws.
  EXPECT_EQ(messageOf([&] { save(op); }), kLoadOnly);
}

// --- Parameter-free ops: both directions ---------------------------------------------------

TEST(LegacyGraphOpsTest, ParameterFreeOpsSaveAndLoadTheirBodies) {
  struct Case {
    std::shared_ptr<Op> op;
    std::string registered;
    std::function<void(Bytes&)> body;  // after the name
  };
  // Applying the Relu to a 7-wide input sets its dimension, so its body holds 7, while the
  // unapplied Tanh writes 0.
  auto relu = Relu::make();
  relu->apply({Input::make(7)});
  const std::vector<Case> cases = {
      {relu, "velmora::kesh::Activation<velmora::kesh::ReluImpl>", [](Bytes& b) { b.u32(7); }},
      {Tanh::make(), "velmora::kesh::nn::ops::Tanh", [](Bytes& b) { b.u32(0); }},
      {std::make_shared<DotProduct>(), "velmora::kesh::DotProduct", [](Bytes&) {}},
      {std::make_shared<CosineSimilarity>(), "velmora::kesh::CosineSimilarity", [](Bytes&) {}},
      {PatchSum::make(3, 4), "velmora::kesh::PatchSum", [](Bytes& b) { b.u64(3).u64(4); }},
  };
  for (const Case& c : cases) {
    // The op's index in cases gives it a distinct name, such as old_3 for CosineSimilarity,
    // written as a string right after the type header.
    c.op->setName("old_" + std::to_string(&c - cases.data()));
    Bytes expected;
    expected.newTypeNewNode(1, c.registered, 1).str(c.op->name());
    c.body(expected);
    EXPECT_EQ(save(c.op), expected.bytes()) << c.registered;
    // Loading the expected bytes must give back the same concrete class, name and dimension, so
    // both directions are checked against one fixture.
    auto loaded = load(expected);
    EXPECT_EQ(typeid(*loaded), typeid(*c.op));
    EXPECT_EQ(loaded->name(), c.op->name());
    EXPECT_EQ(loaded->dim(), c.op->dim());
  }
}

TEST(LegacyGraphOpsTest, QuantileMixingAndConcatenateBodies) {
  Bytes mixing;
  // Body: frac 0.5, output dim 8, then window size 4, which the zero-window case below shows must
  // be at least 1.
  mixing.newTypeNewNode(1, "velmora::kesh::QuantileMixing", 1).str("mix").f32(0.5F).u64(8).u64(4);
  auto op = loadAs<QuantileMixing>(mixing);
  EXPECT_EQ(op->frac(), 0.5F);
  EXPECT_EQ(op->outputDim(), 8U);
  EXPECT_EQ(save(op), mixing.bytes());

  Bytes zeroWindow;
  zeroWindow.newTypeNewNode(1, "velmora::kesh::QuantileMixing", 1).str("m").f32(0.5F).u64(8).u64(0);
  EXPECT_EQ(messageOf([&] { load(zeroWindow); }),
            "Saved QuantileMixing has window_size 0; it must be at least 1.");

  Bytes concat;
  concat.newTypeNewNode(1, "velmora::kesh::nn::ops::Concatenate", 1).str("cat");
  // Input dims 3 and 5, then offsets 0 and 3, each offset being the sum of the dims before it; the
  // output dim is 3 + 5 = 8.
  concat.u64(2).u32(3).u32(5).u64(2).u32(0).u32(3);
  auto concatenate = loadAs<Concatenate>(concat);
  EXPECT_EQ(concatenate->name(), "cat");
  EXPECT_EQ(concatenate->dim(), 8U);
  EXPECT_EQ(save(concatenate), concat.bytes());

  Bytes badOffsets;
  badOffsets.newTypeNewNode(1, "velmora::kesh::nn::ops::Concatenate", 1).str("cat");
  // Input 1 must start at 3, the dim of input 0, so offset 4 is refused with a message naming the
  // op.
  badOffsets.u64(2).u32(3).u32(5).u64(2).u32(0).u32(4);
  EXPECT_EQ(messageOf([&] { load(badOffsets); }),
            "Saved Concatenate op 'cat' has offset 4 for input 1, expected 3.");
  expectTruncationsRefused(concat);
}

TEST(LegacyGraphOpsTest, MaxPoolLoadsAndPoolsItsWindows) {
  Bytes bytes;
  // The first u64 is the output dim: it loads as 0 and is saved as 2 once an 8-wide input fixes it
  // at 8 / 4.
  bytes.newTypeNewNode(1, "velmora::kesh::MaxPool1D", 1).str("pool").u64(0).u64(4);
  auto op = loadAs<MaxPool1D>(bytes);
  EXPECT_EQ(op->name(), "pool");
  // Windows {2, 7, 7, 1} and {-1, -3, -2, -5} give maxima 7 and -1.
  auto out = op->applyToInput(denseInput({2, 7, 7, 1, -1, -3, -2, -5}));
  EXPECT_EQ(op->outputDim(), 2U);
  forwardRow(out);
  EXPECT_EQ(activations(out), (std::vector<float>{7, -1}));
  // Input gradients start at 1 so that accumulation shows: output gradient 5 lands on index 1 (1 +
  // 5 = 6) and 3 lands on index 4 (1 + 3 = 4).
  std::fill(row(out->inputs()[0]).gradients, row(out->inputs()[0]).gradients + 8, 1.0F);
  backwardRow(out, {5, 3});
  // The first of equal maxima takes the gradient, added to what was there.
  EXPECT_EQ(gradients(out->inputs()[0]), (std::vector<float>{1, 6, 1, 1, 4, 1, 1, 1}));
  EXPECT_EQ(save(op), Bytes().newTypeNewNode(1, "velmora::kesh::MaxPool1D", 1)
                          .str("pool").u64(2).u64(4).bytes());
  // Only the legacy save path exists; toArchive throws this message.
  EXPECT_EQ(messageOf([&] { op->toArchive(false); }), "MaxPool1D toArchive is not implemented.");

  Bytes three;
  three.newTypeNewNode(1, "velmora::kesh::MaxPool1D", 1).str("pool").u64(0).u64(3);
  auto windowThree = loadAs<MaxPool1D>(three);
  // 10 is not a multiple of 3, so the apply is refused; the message and outputDim both report 3,
  // which is 10 / 3 rounded down.
  EXPECT_EQ(messageOf([&] { windowThree->applyToInput(Input::make(10)); }),
            "Cannot apply MaxPool1D with window size 3 and output dim 3 to input with dim 10.");
  EXPECT_EQ(windowThree->outputDim(), 3U);

  Bytes zero;
  zero.newTypeNewNode(1, "velmora::kesh::MaxPool1D", 1).str("pool").u64(0).u64(0);
  // A zero window is refused while loading, not later at apply.
  EXPECT_EQ(messageOf([&] { load(zero); }),
            "Saved MaxPool1D has window_size 0; it must be at least 1.");
}

// --- Ops with parameters: read only ------------------------------------------------------------

TEST(LegacyGraphOpsTest, EmbeddingWithAdamState) {
  Bytes bytes;
  bytes.newTypeNewNode(1, "velmora::kesh::nn::ops::Embedding", 1).str("old_emb");
  bytes.u64(2).u64(3).u8(1).u32(2);  // dim, input_dim, use_bias, Linear
  // Six floats form the table, 3 input rows of dim 2, followed by 2 bias floats.
  bytes.floats({1, 2, 3, 4, 5, 6});
  bytes.floats({0.5F, -0.5F});
  bytes.u8(0).u8(1);  // sparse updates allowed, optimizer state follows
  // Adam state for the table comes first, then for the bias; the bias velocity {2, 2} is checked
  // below.
  oldAdamState(bytes, {0.1F, 0.2F, 0.3F, 0.4F, 0.5F, 0.6F}, {1, 1, 1, 1, 1, 1});
  oldAdamState(bytes, {0.7F, 0.8F}, {2, 2});
  bytes.u64(3).u8(1).u8(0).u8(1);  // rows in use: dropped
  auto op = loadAs<Embedding>(bytes);
  EXPECT_EQ(op->name(), "old_emb");
  EXPECT_EQ(op->activation(), ActivationFunction::Linear);
  EXPECT_EQ(op->embeddings(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  const auto* adam = dynamic_cast<const Adam*>(op->biasOptimizer());
  ASSERT_NE(adam, nullptr);
  EXPECT_EQ(adam->velocity(), (std::vector<float>{2, 2}));
  // Gradients come back as zeros and the used-row marks are cleared, whatever the stored marks
  // held.
  EXPECT_EQ(op->embeddingGradients(), std::vector<float>(6, 0.0F));
  EXPECT_FALSE(op->rowsUsed().any());

  std::vector<float> out(2);
  // Id 2 picks row {5, 6}, which its value 2 scales to {10, 12}, plus bias {0.5, -0.5}.
  op->forward(KeshVector::makeSparseVector({2}, {2.0F}), out.data());
  EXPECT_EQ(out, (std::vector<float>{10.5F, 11.5F}));
  expectLoadOnly(op);
  expectTruncationsRefused(bytes);

  Bytes wrongShape;
  wrongShape.newTypeNewNode(1, "velmora::kesh::nn::ops::Embedding", 1).str("e");
  // Input dim 4 times dim 2 expects 8 table values, but only 6 follow.
  wrongShape.u64(2).u64(4).u8(1).u32(2);
  wrongShape.floats({1, 2, 3, 4, 5, 6});
  wrongShape.floats({0, 0});
  wrongShape.u8(0).u8(0);
  EXPECT_EQ(messageOf([&] { load(wrongShape); }),
            "Loaded 6 values for the embedding table, expected 8.");
}

TEST(LegacyGraphOpsTest, WeightedSumOptimizerState) {
  // Builds a WeightedSum body: name, two u64 2s, four weights, then a flag; a nonzero flag is
  // followed by Adam state or, without state, by one byte 1.
  auto body = [](uint8_t flag, bool withState, std::vector<float> momentum) {
    Bytes bytes;
    bytes.newTypeNewNode(1, "velmora::kesh::WeightedSum", 1).str("ws").u64(2).u64(2);
    bytes.floats({1, 2, 3, 4});
    bytes.u8(flag);
    if (flag != 0) {
      if (withState) {
        oldAdamState(bytes, momentum, {1, 1, 1, 1});
      } else {
        bytes.u8(1);
      }
    }
    return bytes.bytes();
  };
  // With state, the optimizer takes shape 1 by 4 over the four weights, and weight gradients start
  // at zero.
  auto withState = loadAs<WeightedSum>(body(1, true, {0.1F, 0.2F, 0.3F, 0.4F}));
  ASSERT_NE(withState->optimizer(), nullptr);
  EXPECT_EQ(withState->optimizer()->rows(), 1U);
  EXPECT_EQ(withState->optimizer()->cols(), 4U);
  EXPECT_EQ(withState->weightGradients(), std::vector<float>(4, 0.0F));

  // A flag followed only by the byte 1, or a zero flag, loads with no optimizer.
  auto flagWithoutState = loadAs<WeightedSum>(body(1, false, {}));
  EXPECT_EQ(flagWithoutState->optimizer(), nullptr);
  auto noFlag = loadAs<WeightedSum>(body(0, false, {}));
  EXPECT_EQ(noFlag->optimizer(), nullptr);
  EXPECT_EQ(noFlag->weights(), (std::vector<float>{1, 2, 3, 4}));

  // One momentum value against four weights fails the size check.
  EXPECT_EQ(messageOf([&] { load(body(1, true, {0.1F})); }),
            "Size of momentum doesn't match rows and cols.");
  expectLoadOnly(noFlag);
}

TEST(LegacyGraphOpsTest, LayerNormLoadsWithOrWithoutOptimizerState) {
  for (bool withState : {true, false}) {
    // Gamma and beta of 3 floats each, then two optimizer slots, each holding either Adam state or
    // the byte 1.
    Bytes bytes;
    bytes.newTypeNewNode(1, "velmora::kesh::nn::ops::LayerNorm", 1).str("ln");
    bytes.floats({1, 2, 3});
    bytes.floats({0, 0.5F, 1});
    for (int i = 0; i < 2; i++) {
      if (withState) {
        oldAdamState(bytes, {0.1F, 0.2F, 0.3F}, {1, 2, 3});
      } else {
        bytes.u8(1);
      }
    }
    auto op = loadAs<LayerNorm>(bytes);
    EXPECT_EQ(op->name(), "ln");
    EXPECT_EQ(op->gamma(), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(op->beta(), (std::vector<float>{0, 0.5F, 1}));
    EXPECT_EQ(op->gammaOptimizer() != nullptr, withState);

    // Training can start either way; the model's initOptimizer makes what
    // is missing.
    op->initOptimizer(AdamFactory::make(), false);
    auto out = op->applyToInput(denseInput({1, 4, 2}));
    forwardRow(out);
    backwardRow(out, {1, 0, -1});
    // One forward pass, one backward pass and one update at rate 0.1 must move gamma, which shows
    // that an optimizer exists in both cases.
    op->updateParameters(0.1F, 1);
    EXPECT_NE(op->gamma(), (std::vector<float>{1, 2, 3}));
    expectLoadOnly(op);
  }
}

// An old RobeZ op (sums of 2 lookups of 2 floats, log 4, seed 5) whose block
// holds 0, 1, 2, ... and which marks chunk 1 of its chunks.
std::string robezOp(uint64_t chunkSize, uint64_t blockFloats, uint64_t chunkBits) {
  // Block values equal their positions, so each looked-up float reveals its own offset; chunks
  // holds one mark per chunk, with only chunk 1 set when there are at least two.
  OldRobeZ robez;
  robez.updateChunkSize = chunkSize;
  for (uint64_t i = 0; i < blockFloats; i++) {
    robez.block.push_back(static_cast<float>(i));
  }
  robez.chunks.assign(chunkBits, 0);
  if (chunkBits > 1) {
    robez.chunks[1] = 1;
  }
  LegacyGraph graph;
  velmora::testing::oldRobeZ("old_robez", robez)(graph);
  return graph.str();
}

TEST(LegacyGraphOpsTest, RobeZLoadsItsBlockAndHash) {
  // log 4, lookups of 2, chunks of 3: (16 + 2 + 2) / 3 = 6 chunks, 18 floats.
  const std::string bytes = robezOp(3, 18, 6);
  auto op = loadAs<RobeZ>(bytes);
  EXPECT_EQ(op->name(), "old_robez");
  const EmbeddingLayer& layer = op->kernel();
  EXPECT_EQ(layer.hashSeed(), 5U);
  EXPECT_EQ(layer.numChunks(), 6U);
  EXPECT_TRUE(layer.chunksUsed().test(1));
  EXPECT_FALSE(layer.chunksUsed().test(0));
  EXPECT_EQ(layer.optimizer(), nullptr);
  auto out = op->applyToInput(sparseInput({9}, {1.0F}, 20));
  forwardRow(out);
  // Since block[i] is i, each lookup of 2 floats reads offset and offset + 1 for id 9.
  const auto first = static_cast<float>(layer.offset(9, 0));
  const auto second = static_cast<float>(layer.offset(9, 1));
  EXPECT_EQ(activations(out), (std::vector<float>{first, first + 1, second, second + 1}));

  EXPECT_EQ(messageOf([&] { save(op); }), kLoadOnly);
  expectTruncationsRefused(bytes);

  // A block one float short of 18, one chunk mark short of 6, and a chunk size of 0 are each
  // refused with a message giving the found and expected counts.
  const std::string shortBlock = robezOp(3, 17, 6);
  EXPECT_EQ(messageOf([&] { load(shortBlock); }),
            "Saved embedding block holds 17 floats, expected 18.");
  const std::string wrongBits = robezOp(3, 18, 5);
  EXPECT_EQ(messageOf([&] { load(wrongBits); }),
            "Saved embedding layer marks 5 chunks, expected 6.");
  const std::string zeroChunk = robezOp(0, 18, 6);
  EXPECT_EQ(messageOf([&] { load(zeroChunk); }),
            "Embedding layer needs update_chunk_size of at least 1, but found 0.");
  Bytes noKernel;
  // A zero presence byte where the embedding layer should be is refused with the op's name.
  noKernel.newTypeNewNode(1, "velmora::kesh::nn::ops::RobeZ", 1).str("empty").u8(0);
  EXPECT_EQ(messageOf([&] { load(noKernel); }),
            "Saved RobeZ op 'empty' holds no embedding layer.");
}

// An old fully connected layer of shape (2, 3), dense, linear; as held by
// a Switch, rebuilt every 4 updates and reconstructed every 100.
OldLayer linearLayer() {
  OldLayer layer;
  // Activation code 2 is the same code that the Embedding fixture reads as Linear.
  layer.activation = 2;
  layer.rebuild = 4;
  layer.reconstruct = 100;
  layer.sinceRebuild = 0;
  layer.sinceReconstruct = 0;
  return layer;
}

TEST(LegacyGraphOpsTest, PatchEmbeddingAndSwitchHoldTheirLayers) {
  LegacyGraph patch;
  patch.newPolymorphic("velmora::kesh::PatchEmbedding");
  patch.bytes().str("patches").u8(1);
  velmora::testing::oldLayerFields(patch, linearLayer());
  // After the layer come u64 values 2, 4 and 100, then 1 and 2; the last two load as the update
  // counters since rebuild and since reconstruct.
  patch.bytes().u64(2).u64(4).u64(100).u64(1).u64(2);
  auto op = loadAs<PatchEmbedding>(patch.str());
  EXPECT_EQ(op->dim(), 4U);
  EXPECT_EQ(op->updatesSinceRebuild(), 1U);
  EXPECT_EQ(op->updatesSinceReconstruct(), 2U);
  auto out = op->applyToInput(denseInput({1, 0, 0, 0, 1, 0}));
  forwardRow(out);
  EXPECT_EQ(activations(out), (std::vector<float>{1.5F, 3.5F, 2.5F, 4.5F}));
  expectLoadOnly(op);
  expectTruncationsRefused(patch.str());

  Bytes noLayer;
  // Presence byte 0 means no layer, which is refused with the op's name even though the remaining
  // fields follow.
  noLayer.newTypeNewNode(1, "velmora::kesh::PatchEmbedding", 1).str("patches").u8(0);
  noLayer.u64(2).u64(4).u64(100).u64(0).u64(0);
  EXPECT_EQ(messageOf([&] { load(noLayer); }),
            "Saved PatchEmbedding op 'patches' holds no layer.");

  LegacyGraph router;
  router.newPolymorphic("velmora::kesh::Switch");
  // Name, count 2, then two whole FullyConnected ops named branch_0 and branch_1; the Switch's dim
  // equals theirs, 2.
  router.bytes().str("router").u64(2);
  for (uint32_t i = 0; i < 2; i++) {
    velmora::testing::oldFullyConnected("branch_" + std::to_string(i), linearLayer())(router);
  }
  auto switchOp = loadAs<Switch>(router.str());
  ASSERT_EQ(switchOp->fcOps().size(), 2U);
  EXPECT_EQ(switchOp->fcOps()[1]->name(), "branch_1");
  EXPECT_EQ(switchOp->dim(), 2U);
  expectTruncationsRefused(router.str());

  // A Switch must hold at least one op, and each held op must be FullyConnected, so an Input named
  // in is refused by name.
  Bytes empty;
  empty.newTypeNewNode(1, "velmora::kesh::Switch", 1).str("router").u64(0);
  EXPECT_EQ(messageOf([&] { load(empty); }), "Switch op 'router' must hold at least one op.");
  Bytes notFullyConnected;
  notFullyConnected.newTypeNewNode(1, "velmora::kesh::Switch", 1).str("router").u64(1);
  notFullyConnected.newTypeNewNode(2, "velmora::kesh::nn::ops::Input", 2).str("in").u32(3).u8(1);
  EXPECT_EQ(messageOf([&] { load(notFullyConnected); }),
            "Saved Switch op 'router' holds an op 'in' that is not a FullyConnected op.");
  Bytes huge;
  // A count of 2^60 ops must throw rather than be honoured.
  huge.newTypeNewNode(1, "velmora::kesh::Switch", 1).str("router").u64(uint64_t{1} << 60);
  EXPECT_ANY_THROW(load(huge));
}

}  // namespace
}  // namespace velmora::kesh
