/*
 * Checks the Adam and SGD optimizers, which update a rows-by-cols parameter matrix held row-major
 * in one flat float array. The tests cover the dense step, the three sparse kernels that pick
 * entries through row and column BitVectors, and the shape checks. They also cover archive round
 * trips through Optimizer::fromArchive and OptimizerFactory::fromArchive, and building Adam from a
 * legacy state. Every kernel takes parameters and gradients together, and the tests expect it to
 * zero each gradient it applies and to leave every unselected entry bit-for-bit unchanged. Adam's
 * momentum and velocity are read back to see which entries a step reached.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "archive/archive.hpp"
#include "kesh/train/optimizer.hpp"
#include "support/test_support.hpp"

namespace velmora::kesh {
namespace {

using velmora::testing::roundTrip;

// Builds flags of the given length with only the listed indices set. An empty list gives all-clear
// flags, which the row-and-column case with no columns relies on.
BitVector flags(uint64_t size, const std::vector<uint64_t>& set) {
  BitVector bits(size);
  for (uint64_t i : set) {
    bits.set(i);
  }
  return bits;
}

// Compares bit patterns rather than float values, so a change between 0.0 and -0.0 still counts as
// a change.
bool bitwiseEqual(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

TEST(AdamTest, FirstStepsFromZeroStateAddBiasCorrectedLearningRate) {
  // Arguments are rows, cols, beta1, beta2 and eps, the order the archive test reads back through
  // the accessors.
  Adam adam(1, 1, 0.9F, 0.999F, 1e-7F);
  std::vector<float> parameters = {0.0F};
  std::vector<float> gradients = {1.0F};

  adam.updateDense(parameters, gradients, 0.01F, 1);
  // (1 - beta) in float: 0.1 and 0.001 up to float rounding.
  EXPECT_EQ(adam.momentum()[0], 1.0F - 0.9F);
  EXPECT_EQ(adam.velocity()[0], 1.0F - 0.999F);
  // Worked step: from zero moments with gradient 1, m = 0.1 and v = 0.001. Bias correction divides
  // them by 1 - 0.9 and 1 - 0.999, giving 1 and 1, so the parameter moves by 0.01 / (sqrt(1) +
  // 1e-7). The step is added, so it moves upward.
  EXPECT_FLOAT_EQ(parameters[0], 0.01F / (1 + 1e-7F));
  EXPECT_LT(parameters[0], 0.01F);
  // The step consumes the gradient: it is left at zero so the next accumulation starts empty.
  EXPECT_EQ(gradients[0], 0.0F);

  gradients[0] = 1.0F;
  adam.updateDense(parameters, gradients, 0.01F, 2);
  // Second step with gradient 1: m = 0.9 * 0.1 + 0.1 = 0.19 over 1 - 0.81 = 0.19, and v = 0.001999
  // over 1 - 0.998001 = 0.001999. Both corrected moments are 1 again, so the total is twice the
  // first step; the 1e-8 tolerance absorbs float rounding.
  EXPECT_NEAR(parameters[0], 2 * 0.01F / (1 + 1e-7F), 1e-8);
  EXPECT_EQ(gradients[0], 0.0F);
}

TEST(SGDTest, ClipsGradientsOnlyWhenAsked) {
  struct Case {
    std::optional<float> clip;
    std::vector<float> expectedSteps;
  };
  const std::vector<float> grads = {3.0F, -5.0F, 0.5F};
  // With clip 1, each element is clamped on its own: 3 becomes 1, -5 becomes -1, and 0.5 stays.
  // Scaling by the norm would have shrunk 0.5 too. Without a clip, the raw gradients are applied.
  for (const Case& c : {Case{1.0F, {1.0F, -1.0F, 0.5F}}, Case{std::nullopt, {3.0F, -5.0F, 0.5F}}}) {
    SGD sgd(1, 3, c.clip);
    std::vector<float> parameters = {10.0F, 10.0F, 10.0F};
    std::vector<float> gradients = grads;
    // The step counter 7 does not appear in the expected values: the SGD step is just the learning
    // rate times the (clipped) gradient.
    sgd.updateDense(parameters, gradients, 0.1F, 7);
    for (size_t i = 0; i < 3; i++) {
      EXPECT_FLOAT_EQ(parameters[i], 10.0F + 0.1F * c.expectedSteps[i]) << i;
      EXPECT_EQ(gradients[i], 0.0F);
    }
  }
}

// Every sparse kernel of both optimizers visits exactly the elements its
// flags select; everything else (parameters, gradients, moments) keeps its
// bits.
TEST(OptimizerTest, SparseKernelsTouchOnlySelectedElements) {
  constexpr uint64_t kRows = 4;
  constexpr uint64_t kCols = 5;
  enum class Kernel { Rows, Cols, RowsAndCols };
  struct Case {
    Kernel kernel;
    std::vector<uint64_t> rows;
    std::vector<uint64_t> cols;
  };
  // Rows 1 and 3 alone; columns 0 and 4 alone; row 2 crossed with columns 1 and 2; and row 2 with
  // no columns, which must touch nothing because no column is selected.
  const std::vector<Case> cases = {
      {Kernel::Rows, {1, 3}, {}},
      {Kernel::Cols, {}, {0, 4}},
      {Kernel::RowsAndCols, {2}, {1, 2}},
      {Kernel::RowsAndCols, {2}, {}},
  };
  for (bool adam : {true, false}) {
    for (const Case& c : cases) {
      // A fresh optimizer for each case, so Adam's moments start at zero and any nonzero moment
      // can only come from this call.
      std::unique_ptr<Optimizer> optimizer =
          adam ? OptimizerPtr(std::make_unique<Adam>(kRows, kCols, 0.9F, 0.999F, 1e-7F))
               : OptimizerPtr(std::make_unique<SGD>(kRows, kCols, std::nullopt));
      std::vector<float> parameters(kRows * kCols);
      std::vector<float> gradients(kRows * kCols);
      // Parameters are 0.5 * k and gradients 1 + k. Every gradient is positive, so both optimizers
      // move each visited parameter strictly up, and the greater-than check below detects a visit.
      for (size_t k = 0; k < parameters.size(); k++) {
        parameters[k] = 0.5F * static_cast<float>(k);
        gradients[k] = 1.0F + static_cast<float>(k);
      }
      const auto before = parameters;
      BitVector rowFlags = flags(kRows, c.rows);
      const BitVector colFlags = flags(kCols, c.cols);
      switch (c.kernel) {
        case Kernel::Rows:
          // The last argument false asks the kernel to leave the row flags set.
          optimizer->updateSparseRows(parameters, gradients, rowFlags, 0.1F, 1, false);
          break;
        case Kernel::Cols:
          optimizer->updateSparseCols(parameters, gradients, colFlags, 0.1F, 1);
          break;
        case Kernel::RowsAndCols:
          optimizer->updateSparseRowsAndCols(parameters, gradients, rowFlags, colFlags, 0.1F, 1);
          break;
      }
      for (uint64_t r = 0; r < kRows; r++) {
        for (uint64_t col = 0; col < kCols; col++) {
          const uint64_t k = r * kCols + col;
          // The column kernel ignores row flags and the row kernel ignores column flags, so that
          // side counts as selected for every index.
          const bool rowOk = c.kernel == Kernel::Cols || rowFlags.test(r);
          const bool colOk = c.kernel == Kernel::Rows || colFlags.test(col);
          if (rowOk && colOk) {
            EXPECT_GT(parameters[k], before[k]) << adam << " " << k;
            EXPECT_EQ(gradients[k], 0.0F);
          } else {
            EXPECT_TRUE(bitwiseEqual(parameters[k], before[k])) << adam << " " << k;
            // An unvisited entry keeps its original gradient 1 + k rather than being zeroed.
            EXPECT_EQ(gradients[k], 1.0F + static_cast<float>(k));
            if (adam) {
              // The cast is made only when this run built an Adam.
              const auto& state = static_cast<const Adam&>(*optimizer);
              EXPECT_EQ(state.momentum()[k], 0.0F);
              EXPECT_EQ(state.velocity()[k], 0.0F);
            }
          }
        }
      }
      // Only updateSparseRows may clear flags, and only when asked to.
      EXPECT_EQ(rowFlags.words(), flags(kRows, c.rows).words());
    }
  }
}

TEST(OptimizerTest, SparseRowsResetClearsExactlyTheUpdatedRowsAcrossThreads) {
  // Many rows share one flag word and are updated on different threads: a
  // lost clear would leave a flag set.
  constexpr uint64_t kRows = 10000;
  // One column and 10000 rows, so each row is a single parameter and many rows fall in the same
  // flag word.
  SGD sgd(kRows, 1, std::nullopt);
  std::vector<float> parameters(kRows, 0.0F);
  std::vector<float> gradients(kRows, 1.0F);
  // Seven flags past the optimizer's rows, so the extra flag set below lies outside any row the
  // kernel may visit.
  BitVector rowFlags(kRows + 7);
  for (uint64_t r = 0; r < kRows; r++) {
    rowFlags.set(r);
  }
  rowFlags.set(kRows + 3);  // beyond the optimizer's rows: never visited
  // The last argument true asks the kernel to clear the flag of each row it updates. With learning
  // rate 1 and gradient 1, every parameter ends at exactly 1.
  sgd.updateSparseRows(parameters, gradients, rowFlags, 1.0F, 1, true);
  for (uint64_t r = 0; r < kRows; r++) {
    ASSERT_FALSE(rowFlags.test(r)) << r;
    ASSERT_EQ(parameters[r], 1.0F);
  }
  EXPECT_TRUE(rowFlags.test(kRows + 3));
}

TEST(OptimizerTest, KernelsRefuseArraysOfAnotherShape) {
  Adam adam(2, 3, 0.9F, 0.999F, 1e-7F);
  // Five elements where a 2 x 3 optimizer needs six.
  std::vector<float> parameters(5);
  std::vector<float> gradients(5);
  BitVector rows(2);
  rows.set(1);
  EXPECT_THROW(adam.updateSparseRows(parameters, gradients, rows, 0.1F, 1, false),
               std::invalid_argument);
  // Seven elements, one too many, refused by the dense kernel as well.
  std::vector<float> tooMany(7);
  std::vector<float> tooManyGrads(7);
  EXPECT_THROW(adam.updateDense(tooMany, tooManyGrads, 0.1F, 1), std::invalid_argument);
  std::vector<float> six(6);
  std::vector<float> sixGrads(6);
  // Flags for one row where the optimizer has two; the arrays themselves have the right size here.
  BitVector shortFlags(1);
  EXPECT_THROW(adam.updateSparseRows(six, sixGrads, shortFlags, 0.1F, 1, false),
               std::invalid_argument);
}

TEST(AdamTest, ArchiveRoundTripKeepsMomentsAndHyperparameters) {
  Adam adam(2, 2, 0.8F, 0.99F, 1e-6F);
  std::vector<float> parameters(4, 0.0F);
  // The zero gradient in the last slot leaves that entry's moments at zero, so the round trip is
  // checked on zero and nonzero moments alike.
  std::vector<float> gradients = {1.0F, -2.0F, 3.0F, 0.0F};
  adam.updateDense(parameters, gradients, 0.01F, 1);

  auto archive = roundTrip(adam.toArchive(nullptr));
  // The type tag is what Optimizer::fromArchive uses to choose which optimizer to rebuild.
  EXPECT_EQ(archive->getAs<std::string>("type"), "adam");
  auto loaded = Optimizer::fromArchive(*archive);
  auto* loadedAdam = dynamic_cast<Adam*>(loaded.get());
  ASSERT_NE(loadedAdam, nullptr);
  EXPECT_EQ(loadedAdam->momentum(), adam.momentum());
  EXPECT_EQ(loadedAdam->velocity(), adam.velocity());
  EXPECT_EQ(loadedAdam->rows(), 2U);
  EXPECT_EQ(loadedAdam->cols(), 2U);
  EXPECT_EQ(loadedAdam->beta1(), 0.8F);
  EXPECT_EQ(loadedAdam->beta2(), 0.99F);
  EXPECT_EQ(loadedAdam->eps(), 1e-6F);
}

TEST(AdamTest, ArchiveWithMomentsOfAnotherShapeIsRefused) {
  Adam adam(2, 2, 0.9F, 0.999F, 1e-7F);
  // The cast assumes the archive's root is a map, so its children can be copied one by one.
  auto map = std::static_pointer_cast<ar::Map>(adam.toArchive(nullptr));
  auto tampered = ar::Map::make();
  for (const auto& [key, child] : *map) {
    // Every child is copied except rows, set to 1000 while the stored moments still hold 2 x 2 = 4
    // entries. Loading must refuse that mismatch.
    tampered->set(key, key == "rows" ? ar::Value<uint64_t>::make(1000) : child);
  }
  auto archive = roundTrip(tampered);
  EXPECT_THROW(Optimizer::fromArchive(*archive), std::invalid_argument);
}

TEST(SGDTest, ArchiveRoundTripWithAndWithoutClipping) {
  for (std::optional<float> clip : {std::optional<float>(), std::optional<float>(2.5F)}) {
    SGD sgd(3, 4, clip);
    auto archive = roundTrip(sgd.toArchive(nullptr));
    // The grad_clip key is written only when a clip is set, so an absent key reads back as no
    // clip.
    EXPECT_EQ(archive->contains("grad_clip"), clip.has_value());
    auto loaded = Optimizer::fromArchive(*archive);
    auto* loadedSgd = dynamic_cast<SGD*>(loaded.get());
    ASSERT_NE(loadedSgd, nullptr);
    EXPECT_EQ(loadedSgd->gradClip(), clip);
    EXPECT_EQ(loadedSgd->rows(), 3U);
    EXPECT_EQ(loadedSgd->cols(), 4U);
  }
}

TEST(OptimizerFactoryTest, FactoriesRoundTripAndMakeTheirFamily) {
  // AdamFactory takes beta1, beta2 and eps in that order, as the accessor checks below confirm.
  auto adam = OptimizerFactory::fromArchive(*roundTrip(AdamFactory(0.5F, 0.6F, 0.7F).toArchive()));
  auto* adamFactory = dynamic_cast<AdamFactory*>(adam.get());
  ASSERT_NE(adamFactory, nullptr);
  EXPECT_EQ(adamFactory->beta1(), 0.5F);
  EXPECT_EQ(adamFactory->beta2(), 0.6F);
  EXPECT_EQ(adamFactory->eps(), 0.7F);
  // A factory rebuilt from its archive still makes an optimizer of its own family.
  EXPECT_NE(dynamic_cast<Adam*>(adam->makeOptimizer(2, 3).get()), nullptr);

  auto sgd = OptimizerFactory::fromArchive(*roundTrip(SGDFactory(1.5F).toArchive()));
  auto* sgdFactory = dynamic_cast<SGDFactory*>(sgd.get());
  ASSERT_NE(sgdFactory, nullptr);
  EXPECT_EQ(sgdFactory->gradClip(), 1.5F);
  EXPECT_NE(dynamic_cast<SGD*>(sgd->makeOptimizer(2, 3).get()), nullptr);
}

TEST(OptimizerFactoryTest, UnknownTypeIsRefusedByBothFactories) {
  // The type match is exact: a capitalised name, an unknown name and a trailing space are all
  // refused.
  for (const std::string type : {"Adam", "rmsprop", "sgd "}) {
    auto map = ar::Map::make();
    map->set("type", ar::Value<std::string>::make(type));
    // Both fromArchive entry points must throw the same message, naming the rejected type.
    const std::string expected = "Invalid optimizer type specifier '" + type + "' in fromArchive.";
    try {
      Optimizer::fromArchive(*map);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), expected);
    }
    try {
      OptimizerFactory::fromArchive(*map);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
}

TEST(AdamTest, LegacyStateIsCheckedAgainstShape) {
  struct Case {
    size_t momentum;
    size_t velocity;
    const char* error;
  };
  // For a 2 x 3 shape the moments need six entries. Momentum is checked against the shape before
  // velocity is compared with momentum, so 5 and 5 fails on momentum. Then 6 and 5 fails on the
  // pair, and 6 and 6 is accepted.
  const std::vector<Case> cases = {
      {5, 5, "Size of momentum doesn't match rows and cols."},
      {6, 5, "Size of momentum and velocity don't match in adam."},
      {6, 6, nullptr},
  };
  for (const Case& c : cases) {
    LegacyOptimizerState state{std::vector<float>(c.momentum, 0.25F), {1.0F},
                               std::vector<float>(c.velocity, 0.5F)};
    if (c.error == nullptr) {
      auto adam = Adam::fromLegacyState(state, 2, 3);
      EXPECT_EQ(adam->momentum(), state.momentum);
      EXPECT_EQ(adam->velocity(), state.velocity);
      // A legacy state carries no hyperparameters, so the result takes 0.9, 0.999 and 1e-7.
      EXPECT_EQ(adam->beta1(), 0.9F);
      EXPECT_EQ(adam->beta2(), 0.999F);
      EXPECT_EQ(adam->eps(), 1e-7F);
      continue;
    }
    try {
      Adam::fromLegacyState(state, 2, 3);
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // Without a legacy state, Adam starts with zeroed moments sized rows times cols.
  auto fresh = Adam::fromLegacyState(std::nullopt, 2, 3);
  EXPECT_EQ(fresh->momentum(), std::vector<float>(6, 0.0F));
}

}  // namespace
}  // namespace velmora::kesh
