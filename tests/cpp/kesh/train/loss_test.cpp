/*
 * Tests the cross-entropy losses: their per-row gradients and loss values over dense and sparse
 * rows, and the clamping of activations. It also checks the archive form of a loss and how
 * computations are found by name when one is loaded. `visitNeuronPairs`, which walks the neurons
 * of an output row and a label row together, is tested on every mix of dense and sparse rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/loss.hpp"
#include "support/test_support.hpp"

namespace velmora::kesh {
namespace {

// An Input computation of `dim` holding one row.
ComputationPtr rowComputation(uint32_t dim, const std::string& name, std::vector<uint32_t> ids,
                              std::vector<float> values) {
  // The name is set before the tensor, because `setTensor` needs it for its error message.
  auto computation = Input::make(dim);
  computation->setName(name);
  // An empty `ids` means a dense row with one value per neuron; otherwise the row is sparse with
  // `values.size()` active neurons.
  const bool dense = ids.empty();
  computation->setTensor(Tensor::fromArray(dense ? nullptr : ids.data(), values.data(), 1, dim,
                                           values.size(), /*withGradients=*/true));
  return computation;
}

TEST(LossTest, CategoricalCrossEntropyOverDenseOutputAndSparseLabels) {
  auto output = rowComputation(3, "out", {}, {0.2F, 0.5F, 0.3F});
  auto labels = rowComputation(3, "labels", {1}, {1.0F});
  auto loss = CategoricalCrossEntropy::make(output, labels);
  // Row 0 with a batch size of 2: each gradient is (label − activation) / 2, for example (1 − 0.5)
  // / 2 = 0.25 at the labelled neuron. The loss is −ln 0.5 = 0.693147.
  loss->gradients(0, 2);
  const KeshVector& out = output->tensor()->getVector(0);
  EXPECT_FLOAT_EQ(out.gradients[0], -0.1F);
  EXPECT_FLOAT_EQ(out.gradients[1], 0.25F);
  EXPECT_FLOAT_EQ(out.gradients[2], -0.15F);
  EXPECT_NEAR(loss->loss(0), 0.693147F, 1e-6);
}

TEST(LossTest, SparseOutputScoresMissingLabelNeurons) {
  auto output = rowComputation(8, "out", {3}, {0.9F});
  auto labels = rowComputation(8, "labels", {5}, {1.0F});
  for (const bool categorical : {true, false}) {
    auto loss = categorical ? CategoricalCrossEntropy::make(output, labels)
                            : BinaryCrossEntropy::make(output, labels);
    // Neuron 3 is active with label 0, so its gradient is (0 − 0.9) / 4 = −0.225.
    loss->gradients(0, 4);
    EXPECT_FLOAT_EQ(output->tensor()->getVector(0).gradients[0], -0.225F);
    // Neuron 5 is labelled but not active in the output, so it is scored at activation 0, clamped
    // up to 1e-6.
    const float missing = -std::log(1e-6F);  // label 1 at activation 0, clamped
    // Only binary cross-entropy charges for neuron 3, labelled 0 but active at 0.9; the
    // categorical term for a zero label vanishes.
    const float extra = categorical ? 0.0F : -std::log(1 - 0.9F);
    EXPECT_NEAR(loss->loss(0), missing + extra, 1e-4) << categorical;
  }
  // −ln(1e-6) = 13.8155, the clamped missing label alone.
  EXPECT_NEAR(CategoricalCrossEntropy::make(output, labels)->loss(0), 13.8155F, 1e-4);
}

TEST(LossTest, PerNeuronFunctionsClampActivations) {
  auto output = rowComputation(2, "out", {}, {0, 0});
  auto labels = rowComputation(2, "labels", {}, {0, 0});
  CategoricalCrossEntropy cce(output, labels);
  BinaryCrossEntropy bce(output, labels);
  // Activations are clamped to [1e-6, 0.999999], so a 0 or 1 never reaches the log.
  EXPECT_FLOAT_EQ(cce.singleLoss(0.0F, 1.0F), -std::log(1e-6F));
  EXPECT_EQ(cce.singleLoss(0.0F, 0.0F), 0.0F);
  EXPECT_FLOAT_EQ(bce.singleLoss(1.0F, 1.0F), -std::log(0.999999F));
  EXPECT_FLOAT_EQ(bce.singleLoss(1.0F, 0.0F), -std::log(1 - 0.999999F));
  EXPECT_FLOAT_EQ(bce.singleLoss(0.0F, 1.0F), -std::log(1e-6F));
  // The gradient is (label − activation) / batch size: (1 − 0.25) / 3.
  EXPECT_FLOAT_EQ(bce.singleGradient(0.25F, 1.0F, 3), 0.75F / 3.0F);
}

TEST(LossTest, DimsMustMatch) {
  try {
    CategoricalCrossEntropy::make(Input::make(10), Input::make(12));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot have comparative loss between output of dimension 10 and labels of "
                 "dimension 12.");
  }
}

TEST(LossTest, ArchiveRoundTripAndTypeChecks) {
  auto output = rowComputation(4, "tensor_7", {}, {1, 2, 3, 4});
  auto labels = rowComputation(4, "tensor_8", {}, {1, 2, 3, 4});
  const ComputationMap computations = {{"tensor_7", output}, {"tensor_8", labels}};
  for (const LossPtr& loss : {BinaryCrossEntropy::make(output, labels),
                              CategoricalCrossEntropy::make(output, labels)}) {
    auto archive = velmora::testing::roundTrip(loss->toArchive());
    // The three entries are the type and the names of the output and the labels, as in the
    // hand-built map below.
    EXPECT_EQ(archive->map().size(), 3U);
    auto loaded = Loss::fromArchive(*archive, computations);
    EXPECT_EQ(typeid(*loaded), typeid(*loss));
    // A loaded loss finds its computations by name, and gets the same objects back.
    EXPECT_EQ(loaded->outputsUsed()[0], output);
    EXPECT_EQ(loaded->labels()[0], labels);
    // A map missing the labels' name throws out_of_range.
    EXPECT_THROW(Loss::fromArchive(*archive, {{"tensor_7", output}}), std::out_of_range);
  }

  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("Binary_cross_entropy"));
  map->set("output", ar::Value<std::string>::make("tensor_7"));
  map->set("labels", ar::Value<std::string>::make("tensor_8"));
  // Type names are matched exactly, so a capital letter is refused both by the generic loader and
  // by the loader of the matching class.
  try {
    Loss::fromArchive(*map, computations);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid loss type 'Binary_cross_entropy'.");
  }
  try {
    BinaryCrossEntropy::fromArchive(*map, computations);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "Expected loss type 'binary_cross_entropy' but received type "
                 "'Binary_cross_entropy'.");
  }
}

TEST(VisitNeuronPairsTest, VisitsEveryNeuronOnce) {
  struct Visit {
    float a;
    float b;
    bool inA;
    bool inB;
    bool operator==(const Visit&) const = default;
  };
  auto visits = [](const KeshVector& a, const KeshVector& b) {
    std::vector<Visit> result;
    visitNeuronPairs(a, b, [&](const FoundActiveNeuron& x, const FoundActiveNeuron& y) {
      result.push_back({x.activation, y.activation, x.pos.has_value(), y.pos.has_value()});
    });
    return result;
  };
  const KeshVector dense = KeshVector::makeDenseVector({1, 2, 3});
  const KeshVector sparse = KeshVector::makeSparseVector({2, 7}, {5, 6});
  const KeshVector other = KeshVector::makeSparseVector({7, 9}, {8, 4});
  EXPECT_EQ(visits(dense, dense),
            (std::vector<Visit>{{1, 1, true, true}, {2, 2, true, true}, {3, 3, true, true}}));
  // With a dense side, only the dense side's indices are visited. Sparse neuron 7 lies past the
  // dense length of 3 and is not visited, and neurons absent from one side get activation 0 and no
  // position.
  EXPECT_EQ(visits(dense, sparse),
            (std::vector<Visit>{{1, 0, true, false}, {2, 0, true, false}, {3, 5, true, true}}));
  EXPECT_EQ(visits(sparse, dense),
            (std::vector<Visit>{{0, 1, false, true}, {0, 2, false, true}, {5, 3, true, true}}));
  // For two sparse rows, the first row's neurons come first in order, paired where shared (7 gives
  // 6 and 8), and then the second row's remaining neurons (9).
  EXPECT_EQ(visits(sparse, other),
            (std::vector<Visit>{{5, 0, true, false}, {6, 8, true, true}, {0, 4, false, true}}));
}

}  // namespace
}  // namespace velmora::kesh
