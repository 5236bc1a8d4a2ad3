/*
 * Tests beamSearch, which takes probabilities shaped samples × steps × classes and a square
 * classes × classes transition matrix, and returns for each sample up to beam-size class sequences
 * sorted by ascending cost. A sequence costs the sum of −log of each step's probability and each
 * transition between steps. The tests cover a worked two-step case, independent samples, empty and
 * degenerate shapes, and the shape and beam-size errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "search/beam_search.hpp"
#include "support/test_support.hpp"

namespace velmora::search {
namespace {

using velmora::testing::expectThrowWithMessage;

// Two steps of two classes: step 0 favours class 0, step 1 is even, and the
// transitions favour staying.
const std::vector<float> kProbabilities = {0.6F, 0.4F, 0.5F, 0.5F};
const std::vector<float> kTransitions = {0.9F, 0.1F, 0.1F, 0.9F};

// Shape {1, 2, 2} is one sample, two steps, two classes; only that sample's candidates are
// returned.
std::vector<BeamCandidate> decode(uint32_t beamSize) {
  auto results = beamSearch({kProbabilities.data(), {1, 2, 2}},
                            {kTransitions.data(), {2, 2}}, beamSize);
  EXPECT_EQ(results.size(), 1U);
  return results.at(0);
}

TEST(BeamSearchTest, TwoStepExample) {
  const auto all = decode(4);
  ASSERT_EQ(all.size(), 4U);
  const std::vector<std::vector<uint32_t>> sequences = {{0, 0}, {1, 1}, {0, 1}, {1, 0}};
  // Traced: {0,0} is 0.511 + 0.693 + 0.105 = 1.309; {1,1} is 0.916 + 0.693 + 0.105 = 1.715; {0,1}
  // is 0.511 + 0.693 + 2.303 = 3.507; {1,0} is 3.912.
  const std::vector<float> costs = {1.309333F, 1.714798F, 3.506558F, 3.912023F};
  for (size_t i = 0; i < all.size(); i++) {
    EXPECT_EQ(all[i].first, sequences[i]) << i;
    EXPECT_NEAR(all[i].second, costs[i], 1e-5) << i;
  }
  // The cost adds the terms in float32 in the stated order.
  const float first = -std::log(0.6F) - std::log(0.5F) - std::log(0.9F);
  // Exact equality, so any change to the order or precision of the sums breaks this check.
  EXPECT_EQ(all[0].second, first);

  // A beam of 1 keeps only the cheapest sequence, the same one a full beam ranks first.
  const auto best = decode(1);
  ASSERT_EQ(best.size(), 1U);
  EXPECT_EQ(best[0], all[0]);
  // A wide beam returns every sequence, no more.
  EXPECT_EQ(decode(100), all);
}

TEST(BeamSearchTest, SamplesAreDecodedIndependently) {
  // Sample 1 favours class 1 throughout.
  const std::vector<float> probabilities = {0.6F, 0.4F, 0.5F, 0.5F, 0.1F, 0.9F, 0.2F, 0.8F};
  // Sample 1's best path {1,1} costs 0.105 + 0.223 + 0.105, far below any path through class 0.
  const auto results = beamSearch({probabilities.data(), {2, 2, 2}}, {kTransitions.data(), {2, 2}}, 2);
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(results[0][0].first, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(results[1][0].first, (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(results[1].size(), 2U);
}

TEST(BeamSearchTest, EdgeShapes) {
  // No steps: one empty sequence of cost 0.
  auto noSteps = beamSearch({kProbabilities.data(), {3, 0, 2}}, {kTransitions.data(), {2, 2}}, 2);
  ASSERT_EQ(noSteps.size(), 3U);
  for (const auto& sample : noSteps) {
    ASSERT_EQ(sample.size(), 1U);
    EXPECT_TRUE(sample[0].first.empty());
    EXPECT_EQ(sample[0].second, 0.0F);
  }
  // No classes: nothing.
  auto noClasses = beamSearch({nullptr, {2, 3, 0}}, {nullptr, {0, 0}}, 2);
  ASSERT_EQ(noClasses.size(), 2U);
  EXPECT_TRUE(noClasses[0].empty());
  // One step: -log p, the transitions unused.
  auto oneStep = beamSearch({kProbabilities.data(), {1, 1, 2}}, {kTransitions.data(), {2, 2}}, 2);
  // With one step, each cost is exactly −log of that class's probability.
  EXPECT_EQ(oneStep[0][0].second, -std::log(0.6F));
  EXPECT_EQ(oneStep[0][1].second, -std::log(0.4F));
  // A zero probability costs infinity and enters only a heap with room.
  const std::vector<float> withZero = {1.0F, 0.0F};
  // A beam of 2 over two classes leaves room, so the infinite-cost candidate is kept and sorted
  // last.
  auto zero = beamSearch({withZero.data(), {1, 1, 2}}, {kTransitions.data(), {2, 2}}, 2);
  ASSERT_EQ(zero[0].size(), 2U);
  EXPECT_EQ(zero[0][1].second, std::numeric_limits<float>::infinity());
}

TEST(BeamSearchTest, ShapeAndBeamErrors) {
  const float* p = kProbabilities.data();
  const float* t = kTransitions.data();
  struct Case {
    FloatArrayView probabilities;
    FloatArrayView transitions;
    uint32_t beam;
    std::string message;
  };
  // Cases in turn: 2D probabilities, 1D transitions, 4 × 5 transitions against 4 classes, 2 × 3
  // transitions that are not square though rows match 2 classes, and a beam of 0.
  const std::vector<Case> cases = {
      {{p, {2, 2}}, {t, {7}}, 1, "probabilities should be 3D array."},
      {{p, {1, 2, 2}}, {t, {4}}, 1, "Transition matrix should be 2D array."},
      {{p, {2, 3, 4}}, {t, {4, 5}}, 1,
       "transition matrix shape does not match output dimension of probabilities."},
      {{p, {1, 1, 2}}, {t, {2, 3}}, 1,
       "transition matrix shape does not match output dimension of probabilities."},
      {{p, {1, 2, 2}}, {t, {2, 2}}, 0, "The beam size must be at least 1, was 0."},
  };
  for (const Case& c : cases) {
    // Both the exception type and its exact message are checked.
    expectThrowWithMessage<std::invalid_argument>(
        [&] { beamSearch(c.probabilities, c.transitions, c.beam); }, c.message);
  }
}

}  // namespace
}  // namespace velmora::search
