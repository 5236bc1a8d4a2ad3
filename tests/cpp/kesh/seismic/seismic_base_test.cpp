/*
 * Tests the shared base of the seismic models. It covers how SubcubeGeometry derives patch counts
 * and sizes and the order in which it refuses bad shapes, and how patch arrays become copied
 * training batches. It also covers how the embedding output is found and replaced by setModel, and
 * how outputDim and a distributed run behave. Most tests start from the narrow test embedding,
 * whose subcubes flatten to 64 values, and use arrays made by the test support helpers.
 * PlainSeismicModel wraps any model in the base without a file format, and RecordingComm is a
 * DistributedComm that records what the base does around each exchange.
 */
#include "kesh/seismic/seismic_base.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/seismic/seismic_embedding.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/distributed.hpp"
#include "kesh/train/loss.hpp"
#include "seismic_test_support.hpp"

namespace velmora::kesh::seismic {
namespace {

using testing::denseValues;
using testing::messageOf;
using testing::narrowEmbedding;
using testing::narrowPatchNetwork;
using testing::smallGeometry;
using testing::subcubes;

// The base with a model of the caller's choice and no file format.
class PlainSeismicModel final : public SeismicBase {
 public:
  // Passes geometry and model to the base unchanged. Unlike SeismicEmbedding, this accepts a model
  // with several outputs, which OutputDimNeedsExactlyOneLabel relies on.
  PlainSeismicModel(SubcubeGeometry geometry, ModelPtr model)
      : SeismicBase(std::move(geometry), std::move(model)) {}
  void save(const std::string& /*path*/) const final {}
};

TEST(SubcubeGeometryTest, DerivedSizes) {
  struct Case {
    Shape3D subcube;
    Shape3D patch;
    std::optional<Shape3D> pool;
    uint64_t nPatches;
    uint64_t patchSize;
  };
  // nPatches is the per-axis product of subcube over patch, and patchSize the product of patch
  // over pool. So (64,64,64) over (16,16,16) gives 4*4*4 = 64 patches of 16^3 = 4096 values, or
  // 8^3 = 512 after a (2,2,2) pool. Likewise (8,4,2) over (4,2,1) gives 8 patches of 8 values, and
  // a (2,1,1) pool halves that to 4.
  const std::vector<Case> cases = {
      {{64, 64, 64}, {16, 16, 16}, std::nullopt, 64, 4096},
      {{64, 64, 64}, {16, 16, 16}, Shape3D{2, 2, 2}, 64, 512},
      {{8, 4, 2}, {4, 2, 1}, std::nullopt, 8, 8},
      {{8, 4, 2}, {4, 2, 1}, Shape3D{2, 1, 1}, 8, 4},
      {{5, 5, 5}, {5, 5, 5}, Shape3D{5, 5, 5}, 1, 1},
  };
  for (const Case& c : cases) {
    SubcubeGeometry geometry(c.subcube, c.patch, c.pool);
    EXPECT_EQ(geometry.nPatches(), c.nPatches);
    EXPECT_EQ(geometry.patchSize(), c.patchSize);
    EXPECT_EQ(geometry.inputDim(), c.nPatches * c.patchSize);
    EXPECT_EQ(geometry.subcubeShape(), c.subcube);
    EXPECT_EQ(geometry.maxPool(), c.pool);
  }
  // 64 patches of 512 pooled values give 32768 inputs per subcube.
  EXPECT_EQ(SubcubeGeometry({64, 64, 64}, {16, 16, 16}, Shape3D{2, 2, 2}).inputDim(), 32768U);
}

TEST(SubcubeGeometryTest, InvalidGeometriesAreRefusedInOrder) {
  const std::string zero = "Expected all dimensions of shape to be nonzero.";
  const std::string multiple = "Subcube shape must be a multiple of the patch shape.";
  struct Case {
    Shape3D subcube;
    Shape3D patch;
    std::optional<Shape3D> pool;
    std::string message;
  };
  // The cases fix the order of checks: zero extents in any of the three shapes first, then subcube
  // divisible by patch, then patch divisible by pool, then the size limit. 65536*65536*2 = 2^33
  // exceeds the 32-bit limit. The (2^40)^3 product does not even fit in 64 bits, yet it must still
  // be reported as too large.
  const std::vector<Case> cases = {
      {{64, 64, 64}, {48, 16, 16}, std::nullopt, multiple},
      {{64, 64, 64}, {16, 16, 48}, std::nullopt, multiple},
      {{0, 64, 64}, {16, 16, 16}, std::nullopt, zero},
      {{64, 64, 64}, {16, 0, 16}, std::nullopt, zero},
      {{64, 64, 64}, {16, 16, 16}, Shape3D{2, 2, 0}, zero},
      // A zero extent is reported before a patch that does not divide.
      {{64, 64, 0}, {48, 16, 16}, std::nullopt, zero},
      {{64, 64, 64}, {16, 16, 16}, Shape3D{3, 2, 2},
       "Patch shape (16, 16, 16) must be a multiple of the max pool shape (3, 2, 2)."},
      // The model's input is 32 bits wide.
      {{1U << 16, 1U << 16, 2}, {1, 1, 1}, std::nullopt,
       "Subcube shape (65536, 65536, 2) with patch shape (1, 1, 1) gives more than 4294967295 "
       "input values per subcube."},
      {{1ULL << 40, 1ULL << 40, 1ULL << 40}, {1, 1, 1}, std::nullopt,
       "Subcube shape (1099511627776, 1099511627776, 1099511627776) with patch shape (1, 1, 1) "
       "gives more than 4294967295 input values per subcube."},
  };
  for (const Case& c : cases) {
    // Each case must throw invalid_argument with exactly the expected message.
    EXPECT_THROW(SubcubeGeometry(c.subcube, c.patch, c.pool), std::invalid_argument);
    EXPECT_EQ(messageOf([&] { SubcubeGeometry(c.subcube, c.patch, c.pool); }), c.message);
  }
}

TEST(SeismicBaseTest, PatchBatchesCopyConsecutiveRows) {
  auto model = narrowEmbedding();
  auto array = subcubes(model->geometry(), 10);
  // Ten subcubes in batches of four give rows 4, 4 and 2. Each batch holds a single input tensor
  // with 64 values per row.
  BatchList batches = model->patchBatches(array.view(), 4);
  ASSERT_EQ(batches.size(), 3U);
  const std::vector<size_t> rows = {4, 4, 2};
  for (size_t b = 0; b < batches.size(); b++) {
    ASSERT_EQ(batches[b].size(), 1U);
    const TensorPtr& tensor = batches[b][0];
    EXPECT_EQ(tensor->batchSize(), rows[b]);
    EXPECT_EQ(tensor->dim(), 64U);
    EXPECT_EQ(tensor->nonzeros(), 64U);
  }
  // Row 1 of the last batch is subcube 9, copied.
  std::vector<float> expected(array.values().begin() + 9 * 64, array.values().end());
  std::vector<float> last = denseValues(batches[2][0]);
  EXPECT_EQ(std::vector<float>(last.begin() + 64, last.end()), expected);
  // Changing the source array after batching must leave the batch as it was, which shows the rows
  // were copied rather than referenced.
  array.values()[9 * 64] += 1.0F;
  EXPECT_NE(denseValues(batches[2][0])[64], array.values()[9 * 64]);
}

TEST(SeismicBaseTest, ArraysOfTheWrongShapeOrLayoutAreRefused) {
  auto model = narrowEmbedding();
  const std::string shape = "Expected 3D numpy array of shape (n_subcubes, n_patches, patch_size).";
  const std::string layout = "Expected array to be c_style and contiguous.";
  testing::Floats flat({3, 8 * 64});
  testing::Floats wrongPatchSize({3, 8, 63});
  testing::Floats wrongPatchCount({3, 7, 64});
  testing::Floats fourD({3, 8, 64, 1});
  // Every shape other than the expected three axes gets the same message from both entry points.
  for (const auto* array : {&flat, &wrongPatchSize, &wrongPatchCount, &fourD}) {
    EXPECT_EQ(messageOf([&] { model->patchBatches(array->view(), 2); }), shape);
    EXPECT_EQ(messageOf([&] { model->embeddingsForPatches(array->view(), false); }), shape);
  }

  auto array = subcubes(model->geometry(), 3);
  FloatArrayView strided = array.view();
  // Doubling the stride of the second axis leaves gaps between rows, so the array is no longer
  // contiguous.
  strided.strides[1] *= 2;
  EXPECT_EQ(messageOf([&] { model->patchBatches(strided, 2); }), layout);
  FloatArrayView transposed = array.view();
  // A first-axis stride of 4 does not match C order for 64 values per subcube.
  transposed.strides[0] = 4;
  EXPECT_EQ(messageOf([&] { model->patchBatches(transposed, 2); }), layout);
  // An axis of extent 1 never steps, so its stride does not matter.
  auto single = subcubes(model->geometry(), 1);
  FloatArrayView oddStride = single.view();
  oddStride.strides[0] = 12345;
  // The single subcube fits in one batch of size 2.
  EXPECT_EQ(model->patchBatches(oddStride, 2).size(), 1U);

  EXPECT_THROW(model->patchBatches(array.view(), 0), std::invalid_argument);
  EXPECT_EQ(messageOf([&] { model->patchBatches(array.view(), 0); }),
            "Expected batch_size to be at least 1, but it is 0.");
  // An array with zero subcubes is refused rather than giving an empty result.
  auto none = subcubes(model->geometry(), 0);
  EXPECT_EQ(messageOf([&] { model->embeddingsForPatches(none.view(), false); }),
            "Expected at least one subcube, but the array holds none.");
}

TEST(SeismicBaseTest, EmbeddingsAreTheEmbeddingOutputOneRowPerSubcube) {
  auto model = narrowEmbedding(5);
  // The embedding computation is the model's own object, found again by its name, and its op is
  // the layer named emb.
  ASSERT_EQ(model->embeddingComputation(), model->model()->getComputation(
                                               model->embeddingComputation()->name()));
  EXPECT_EQ(model->embeddingComputation()->op()->name(), "emb");
  auto array = subcubes(model->geometry(), 3);
  // There is one row per subcube, as wide as the embedding dimension given to the helper (5).
  TensorPtr embeddings = model->embeddingsForPatches(array.view(), false);
  EXPECT_EQ(embeddings->batchSize(), 3U);
  EXPECT_EQ(embeddings->dim(), 5U);

  auto one = subcubes(model->geometry(), 1);
  EXPECT_EQ(model->embeddingsForPatches(one.view(), false)->batchSize(), 1U);
}

TEST(SeismicBaseTest, SetModelChecksTheEmbeddingDimension) {
  auto model = narrowEmbedding(6);
  auto array = subcubes(model->geometry(), 2);
  const std::vector<float> before = denseValues(model->embeddingsForPatches(array.view(), false));
  ModelPtr original = model->model();

  ModelPtr narrower = narrowPatchNetwork(model->geometry(), 5);
  // A replacement with a different embedding width (5 against 6) is refused. The old model stays
  // in place and gives the same output as before.
  EXPECT_THROW(model->setModel(narrower), std::runtime_error);
  EXPECT_EQ(messageOf([&] { model->setModel(narrower); }),
            "Cannot set a model with embedding dimension 5 in place of a model with embedding "
            "dimension 6");
  EXPECT_EQ(model->model(), original);
  EXPECT_EQ(denseValues(model->embeddingsForPatches(array.view(), false)), before);

  // One non-input computation has no second-to-last.
  auto input = Input::make(64);
  auto out = FullyConnected::make(6, 64, 1.0F, "softmax", nullptr, true, 4, 100)
                 ->applyToInput(input);
  ModelPtr shallow = Model::make({input}, {out}, {CategoricalCrossEntropy::make(out, Input::make(6))});
  // The output is the only non-input computation, so looking up the embedding computation falls
  // out of range. This refused model, like nullptr, leaves the original in place.
  EXPECT_THROW(model->setModel(shallow), std::out_of_range);
  EXPECT_THROW(model->setModel(nullptr), std::invalid_argument);
  EXPECT_EQ(model->model(), original);

  ModelPtr same = narrowPatchNetwork(model->geometry(), 6);
  // A model with the same embedding width is accepted. Its own parameters now produce the
  // embeddings, so they differ from before.
  model->setModel(same);
  EXPECT_EQ(model->model(), same);
  EXPECT_NE(denseValues(model->embeddingsForPatches(array.view(), false)), before);
}

TEST(SeismicBaseTest, OutputDimNeedsExactlyOneLabel) {
  auto input = Input::make(64);
  auto hidden = FullyConnected::make(4, 64, 1.0F, "tanh", nullptr, true, 4, 100)
                    ->applyToInput(input);
  auto a = FullyConnected::make(3, 4, 1.0F, "softmax", nullptr, true, 4, 100)->applyToInput(hidden);
  auto b = FullyConnected::make(5, 4, 1.0F, "softmax", nullptr, true, 4, 100)->applyToInput(hidden);
  ModelPtr twoLabels = Model::make({input}, {a, b},
                                   {CategoricalCrossEntropy::make(a, Input::make(3)),
                                    CategoricalCrossEntropy::make(b, Input::make(5))});
  const std::string message = "Expected model to only have 1 output layer.";
  // The base accepts two outputs when constructed and refuses only when outputDim is called.
  // SeismicEmbedding refuses the same model at construction.
  PlainSeismicModel plain(smallGeometry(), twoLabels);
  EXPECT_EQ(messageOf([&] { plain.outputDim(); }), message);
  EXPECT_EQ(messageOf([&] { SeismicEmbedding(smallGeometry(), twoLabels); }), message);

  // The narrow embedding has one output, 40 wide.
  EXPECT_EQ(narrowEmbedding()->outputDim(), 40U);
}

// Records the sparse-update switch of the "emb" layer at every exchange, and
// fails the exchange when asked to.
class RecordingComm final : public DistributedComm {
 public:
  // When `fail` is set, every exchange throws after recording, which exercises the cleanup on the
  // error path.
  explicit RecordingComm(bool fail) : _fail(fail) {}
  void communicate(const ModelPtr& model) final {
    auto emb = std::dynamic_pointer_cast<FullyConnected>(model->getOp("emb"));
    // True here means the emb kernel's sparse updates are switched off while the exchange runs.
    denseDuringExchange.push_back(emb->kernel()->disableSparseParameterUpdates());
    if (_fail) {
      throw std::runtime_error("peer lost");
    }
  }
  // With one participant, the batch count and the metrics pass through unchanged.
  uint64_t minNumBatches(uint64_t num_batches) final { return num_batches; }
  std::vector<std::pair<std::string, float>> broadcastMetrics(
      std::vector<std::pair<std::string, float>> metrics) final {
    return metrics;
  }

  std::vector<bool> denseDuringExchange;

 private:
  bool _fail;
};

TEST(SeismicBaseTest, ADistributedRunGivesSparseUpdatesBackEvenWhenItFails) {
  auto model = narrowEmbedding();
  auto array = subcubes(model->geometry(), 4);
  // True only when no FullyConnected kernel in the model has sparse updates switched off.
  auto sparseUpdatesOn = [&] {
    for (const auto& op : model->model()->ops()) {
      if (auto fc = std::dynamic_pointer_cast<FullyConnected>(op)) {
        if (fc->kernel()->disableSparseParameterUpdates()) {
          return false;
        }
      }
    }
    return true;
  };
  for (bool fail : {false, true}) {
    auto comm = std::make_shared<RecordingComm>(fail);
    auto train = [&] {
      // Four subcubes in batches of two make two updates, so at least one exchange happens.
      model->trainOnPatches(array.view(), testing::metadataFor(4), 0.01F, 2, {}, std::nullopt,
                            comm);
    };
    if (fail) {
      // The exchange's exception reaches the caller with its message unchanged.
      EXPECT_EQ(messageOf(train), "peer lost");
    } else {
      train();
    }
    ASSERT_FALSE(comm->denseDuringExchange.empty());
    // The first exchange must see sparse updates switched off. Afterwards, whether the run
    // finished or threw, every FullyConnected kernel must have them back on.
    EXPECT_TRUE(comm->denseDuringExchange[0]) << "fail=" << fail;
    EXPECT_TRUE(sparseUpdatesOn()) << "fail=" << fail;
  }
}

}  // namespace
}  // namespace velmora::kesh::seismic
