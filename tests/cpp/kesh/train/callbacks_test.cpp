/*
 * Tests the learning-rate schedules, the plateau and overfitting callbacks, and the rules for
 * binding a callback. Each test binds a callback through `Bound`, which gives it a small model, a
 * fresh train state holding a chosen rate, and an empty shared history. The test then drives the
 * callback's hooks by hand, in the order training would call them. Schedules are checked through
 * the rate they leave in the state. The plateau and overfitting callbacks read the metrics the
 * test pushes into the history, and the plateau callback also appends each epoch's rate to that
 * history.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kesh/train/callbacks.hpp"
#include "train_test_support.hpp"

namespace velmora::kesh::callbacks {
namespace {

using testing::messageOf;
using testing::smallModel;

// Members initialise in declaration order, and all three are set before the constructor body runs,
// so `bind` always receives a live model, state and history.
struct Bound {
  ModelPtr model = smallModel();
  TrainStatePtr state;
  HistoryPtr history = std::make_shared<History>();

  Bound(Callback& callback, float rate) : state(TrainState::make(rate)) {
    callback.bind(model, state, history);
  }
};

// The rate in force during each of `epochs` epochs.
std::vector<float> epochRates(LearningRateScheduler& schedule, float base, uint32_t epochs) {
  Bound bound(schedule, base);
  std::vector<float> rates;
  for (uint32_t e = 0; e < epochs; e++) {
    // The rate is read after `onEpochBegin`, so entry `e` is the rate the schedule set for epoch
    // `e`, not the rate left from the epoch before.
    schedule.onEpochBegin();
    rates.push_back(bound.state->learningRate());
  }
  return rates;
}

void expectNear(const std::vector<float>& actual, const std::vector<float>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); i++) {
    EXPECT_NEAR(actual[i], expected[i], 1e-6) << i;
  }
}

TEST(CallbacksTest, EpochSchedules) {
  // Starting at half the base rate and rising over four epochs, each epoch adds 0.01 × (1.0 − 0.5)
  // / 4 = 0.00125, reaching 0.01 at epoch 4 and holding there.
  LinearSchedule linear(0.5F, 1.0F, 4, false);
  expectNear(epochRates(linear, 0.01F, 6), {0.005F, 0.00625F, 0.0075F, 0.00875F, 0.01F, 0.01F});

  // The rate is multiplied by 0.1 once epoch 2 is reached and again at epoch 4: 1, 1, 0.1, 0.1,
  // 0.01, 0.01.
  MultiStepLR multiStep(0.1F, {2, 4}, false);
  expectNear(epochRates(multiStep, 1.0F, 6), {1, 1, 0.1F, 0.1F, 0.01F, 0.01F});
}

TEST(CallbacksTest, BatchLevelStepsRestartEveryEpoch) {
  // With batch-level steps the milestone counts batches. The count restarts each epoch but the
  // rate is not reset, so the halving compounds: epoch 0 gives 1 then 0.5, and epoch 1 starts at
  // 0.5 and falls to 0.25 at its batch 1.
  MultiStepLR schedule(0.5F, {1}, /*batch_level_steps=*/true);
  Bound bound(schedule, 1.0F);
  std::vector<float> rates;
  for (int epoch = 0; epoch < 2; epoch++) {
    schedule.onEpochBegin();
    for (int batch = 0; batch < 3; batch++) {
      schedule.onBatchBegin();
      rates.push_back(bound.state->learningRate());
    }
  }
  expectNear(rates, {1, 0.5F, 0.5F, 0.5F, 0.25F, 0.25F});
}

TEST(CallbacksTest, CosineScheduleWarmsUpOnceThenRestartsWithLongerPeriods) {
  // Between 0 and 1 with a period of 4: two warm-up steps climb 0, 0.5. Then the cosine 0.5 × (1 +
  // cos(πk/4)) gives 1, 0.853553, 0.5, 0.146447. The restart doubles the period to 8, so the next
  // step is 0.5 × (1 + cos(π/8)) = 0.961940.
  CosineAnnealingWarmRestart cosine(0.0F, 1.0F, 4, 2, 2, false);
  std::vector<float> rates;
  for (int i = 0; i < 8; i++) {
    // The same arguments go in on every call yet the expected rates change, so the schedule
    // advances by its own count of calls.
    rates.push_back(cosine.getNextLR(123.0F, 99));
  }
  expectNear(rates, {0, 0.5F, 1, 0.853553F, 0.5F, 0.146447F, 1, 0.961940F});

  EXPECT_EQ(messageOf([] { CosineAnnealingWarmRestart(1, 1, 4, 0, 2, false); }),
            "max lr should be greater than min lr in Cosine LR schedule.");
  // A zero period and a zero scaling factor are each refused on their own, with one shared
  // message.
  for (auto [period, factor] : {std::pair<uint32_t, uint32_t>{0, 2}, {4, 0}}) {
    EXPECT_EQ(messageOf([&] { CosineAnnealingWarmRestart(0, 1, period, 0, factor, false); }),
              "steps_until_restart and steps_until_restart_scaling_factor must be nonzero.");
  }
}

TEST(CallbacksTest, PlateauDecaysAfterPatienceAndRecordsTheRate) {
  // Patience 2: the first 1.0 counts as an improvement, and two epochs without one follow, so the
  // halving lands in epoch 3. The recorded rate is the rate after that epoch's decision.
  ReduceLROnPlateau plateau("val_loss", 2, 0, 0.5F, 0.0F, true, false, 0.0F);
  Bound bound(plateau, 0.1F);
  for (float value : {1.0F, 1.0F, 1.0F}) {
    (*bound.history)["val_loss"].push_back(value);
    plateau.onEpochEnd();
  }
  expectNear((*bound.history)["learning_rate"], {0.1F, 0.1F, 0.05F});

  // Maximizing starts from 0, so a metric that stays negative never improves.
  ReduceLROnPlateau negative("score", 1, 0, 0.5F, 0.0F, false, true, 0.02F);
  // Patience 1 halves the rate every epoch, 0.1 → 0.05 → 0.025. The next halving, 0.0125, falls
  // below the last constructor argument, 0.02, and the rate is held at 0.02.
  Bound second(negative, 0.1F);
  for (float value : {-1.0F, -0.5F, -0.1F}) {
    (*second.history)["score"].push_back(value);
    negative.onEpochEnd();
  }
  expectNear((*second.history)["learning_rate"], {0.05F, 0.025F, 0.02F});

  // Cooldown epochs never decay.
  ReduceLROnPlateau cooled("m", 1, 2, 0.5F, 0.0F, false, false, 0.0F);
  // A constant metric with patience 1 and cooldown 2. The expected rates show no decay in the
  // first two epochs, one halving in epoch 3, and none in the epoch after it.
  Bound third(cooled, 1.0F);
  for (int i = 0; i < 4; i++) {
    (*third.history)["m"].push_back(5.0F);
    cooled.onEpochEnd();
  }
  expectNear((*third.history)["learning_rate"], {1, 1, 0.5F, 0.5F});
}

TEST(CallbacksTest, ConstructionAndMissingMetricErrors) {
  EXPECT_EQ(messageOf([] { ReduceLROnPlateau("m", 0, 0, 0.5F, 0, true, false, 0); }),
            "Patience must be > 0.");
  // Zero, one and a negative value are all refused, so the decay must lie strictly between 0 and
  // 1.
  for (float decay : {0.0F, 1.0F, -0.5F}) {
    EXPECT_EQ(messageOf([&] { ReduceLROnPlateau("m", 1, 0, decay, 0, true, false, 0); }),
              "Decay factor must be in the range (0, 1).");
  }
  EXPECT_EQ(messageOf([] { ReduceLROnPlateau("m", 1, 0, 0.5F, -1, true, false, 0); }),
            "Threshold must be >= 0.");

  ReduceLROnPlateau plateau("absent", 1, 0, 0.5F, 0, true, false, 0);
  Bound bound(plateau, 0.1F);
  // The metric is looked up in the history only when the epoch ends. Binding to a history without
  // it succeeds, and the failure comes from `onEpochEnd` and names the metric.
  EXPECT_EQ(messageOf([&] { plateau.onEpochEnd(); }), "Unable to find metric: 'absent'.");
  Overfitting overfitting("absent", 0.5F, false, true);
  Bound other(overfitting, 0.1F);
  EXPECT_EQ(messageOf([&] { overfitting.onEpochEnd(); }), "Unable to find metric: 'absent'.");
}

TEST(CallbacksTest, OverfittingStopsAtTheThreshold) {
  for (bool maximize : {true, false}) {
    Overfitting overfitting("acc", 0.9F, false, maximize);
    Bound bound(overfitting, 0.1F);
    (*bound.history)["acc"].push_back(maximize ? 0.5F : 0.95F);
    overfitting.onEpochEnd();
    EXPECT_FALSE(bound.state->isTrainingStopped());
    (*bound.history)["acc"].push_back(0.9F);
    // A value equal to the threshold counts as reaching it, in both directions.
    overfitting.onEpochEnd();
    EXPECT_TRUE(bound.state->isTrainingStopped());
  }
}

TEST(CallbacksTest, CallbacksStayWithTheirModelAndFollowNewCalls) {
  Callback callback;
  Bound bound(callback, 0.1F);
  auto nextState = TrainState::make(0.2F);
  // Rebinding to the same model with a new state is accepted, and the callback then reports the
  // new state.
  callback.bind(bound.model, nextState, bound.history);
  EXPECT_EQ(callback.getTrainState(), nextState);
  // A different model is refused even when the state and history are unchanged.
  EXPECT_EQ(messageOf([&] { callback.bind(smallModel(), nextState, bound.history); }),
            "Cannot bind callback to new model.");
}

}  // namespace
}  // namespace velmora::kesh::callbacks
