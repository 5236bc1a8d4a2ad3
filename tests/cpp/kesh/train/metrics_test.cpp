/*
 * Tests two families of metrics: one that records sample indices against output and label
 * computations, and the older kesh_v1 family that records pairs of KeshVectors. Batch turns dense
 * output rows and sparse label rows into a pair of Input computations, and run() records every row
 * before reading the value. Small batches are traced by hand to check metric values and the values
 * of metrics with no samples. Other tests cover name parsing and its error messages, recording
 * from many threads through MetricCollection and OpenMP, and overwriting history entries by name.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kesh/train/legacy_metrics.hpp"
#include "kesh/train/metrics.hpp"
#include "train_test_support.hpp"

namespace velmora::kesh::metrics {
namespace {

using testing::messageOf;
using testing::smallModel;

// An output and a label computation holding the given dense output rows and
// sparse label rows (one label list per row, activation 1 each).
struct Batch {
  ComputationPtr output;
  ComputationPtr labels;

  Batch(const std::vector<std::vector<float>>& outputs,
        const std::vector<std::vector<uint32_t>>& labelRows) {
    // The dim comes from the first output row, and every output and label row is assumed to use
    // it; at(0) throws std::out_of_range when outputs is empty.
    const auto dim = static_cast<uint32_t>(outputs.at(0).size());
    output = Input::make(dim);
    labels = Input::make(dim);
    std::vector<float> flat;
    for (const auto& row : outputs) {
      flat.insert(flat.end(), row.begin(), row.end());
    }
    // The rows are laid out back to back, so batch size is outputs.size() and each row takes dim
    // floats of flat.
    output->setTensor(Tensor::fromArray(nullptr, flat.data(), outputs.size(), dim, dim, false));
    std::vector<uint32_t> ids;
    std::vector<float> ones;
    std::vector<size_t> lengths;
    for (const auto& row : labelRows) {
      ids.insert(ids.end(), row.begin(), row.end());
      // Each label gets activation 1 and lengths marks where each row's ids end; {{1}, {2}} gives
      // ids {1, 2}, ones {1, 1} and lengths {1, 1}.
      ones.insert(ones.end(), row.size(), 1.0F);
      lengths.push_back(row.size());
    }
    labels->setTensor(Tensor::sparse(std::move(ids), std::move(ones), lengths, dim));
  }

  // Records indices 0 to batchSize-1 in order. A metric keeps its totals between calls, so running
  // it twice counts each row twice unless reset() is called in between.
  float run(Metric& metric) const {
    for (uint32_t i = 0; i < output->tensor()->batchSize(); i++) {
      metric.record(i);
    }
    return metric.value();
  }
};

TEST(MetricsTest, ValuesOfTheMetricKinds) {
  // The highest activations are neuron 1 (0.7) in row 0 and neuron 0 (0.5) in row 1. Against
  // labels 1 and 2, row 0 is a hit and row 1 a miss, which gives an accuracy of 0.5.
  Batch batch({{0.1F, 0.7F, 0.2F}, {0.5F, 0.2F, 0.3F}}, {{1}, {2}});

  CategoricalAccuracy accuracy(batch.output, batch.labels);
  EXPECT_EQ(accuracy.value(), 0.0F);  // no samples: 0, not NaN
  EXPECT_EQ(batch.run(accuracy), 0.5F);

  // The top 2 of row 0 are {1, 2} and hold label 1; the top 2 of row 1 are {0, 2} and hold label
  // 2.
  PrecisionAtK precision(batch.output, batch.labels, 2);
  EXPECT_EQ(batch.run(precision), 0.5F);  // hits 1 and 1 over 2 + 2
  // The same 2 hits are divided by 5 per row, so 2 / 10 gives 0.2.
  PrecisionAtK beyond(batch.output, batch.labels, 5);
  EXPECT_EQ(batch.run(beyond), 0.2F);  // k = 5 on 3 neurons still counts 5

  // At k = 1, row 0 finds its label (neuron 1) and row 1 predicts neuron 0 and misses label 2, so
  // one of the two labels is found.
  RecallAtK recall(batch.output, batch.labels, 1);
  EXPECT_EQ(batch.run(recall), 0.5F);
  // A row with no labels must give a recall of 0 rather than a division by zero.
  Batch noPositives({{0.1F, 0.9F}}, {{}});
  RecallAtK empty(noPositives.output, noPositives.labels, 1);
  EXPECT_EQ(noPositives.run(empty), 0.0F);

  // Threshold 0.9 with best activation 0.7: the best neuron is still predicted.
  FMeasure f(batch.output, batch.labels, 0.9F);
  EXPECT_TRUE(std::isnan(f.value()));
  // Row 0 predicts neuron 1, a true positive. Row 1 predicts neuron 0, a false positive, and its
  // label 2 is a false negative. Precision and recall are both 1/2, so F is 0.5.
  EXPECT_FLOAT_EQ(batch.run(f), 0.5F);  // tp 1, fp 1, fn 1

  // Unlike accuracy, a loss with no samples reads as NaN. Its worst value is the largest float, so
  // a lower loss counts as better.
  LossMetric loss(smallModel()->losses()[0]);
  EXPECT_TRUE(std::isnan(loss.value()));
  EXPECT_EQ(loss.worst(), std::numeric_limits<float>::max());
  EXPECT_TRUE(loss.betterThan(1, 2));
  // Equal accuracy values are not better here; the kesh_v1 metrics below count ties as better.
  EXPECT_FALSE(accuracy.betterThan(1, 1));

  // After reset, the empty state reads 0 again, as before the first sample.
  accuracy.reset();
  EXPECT_EQ(accuracy.value(), 0.0F);
}

TEST(MetricsTest, ConcurrentRecordingCountsEverySample) {
  // The large row count gives the parallel recording loop many samples to race on.
  const uint32_t rows = 20000;
  std::vector<std::vector<float>> outputs(rows, {0.2F, 0.8F});
  std::vector<std::vector<uint32_t>> labels(rows, std::vector<uint32_t>{1});
  // Every fourth row (5000 of 20000) is labelled 0, while neuron 1 is always the highest at 0.8.
  // Accuracy and recall@1 are therefore both 15000 / 20000 = 0.75.
  for (uint32_t r = 0; r < rows; r += 4) {
    labels[r] = {0};
  }
  Batch batch(outputs, labels);
  auto accuracy = std::make_shared<CategoricalAccuracy>(batch.output, batch.labels);
  auto recall = std::make_shared<RecallAtK>(batch.output, batch.labels, 1);
  MetricCollection collection({{"acc", accuracy}, {"recall", recall}});
  collection.recordBatch(rows);
  EXPECT_EQ(accuracy->value(), 0.75F);
  // Each name=value pair ends in a space, the last one included, in the order the collection was
  // given.
  EXPECT_EQ(collection.summarize(), "acc=0.75 recall=0.75 ");

  History history;
  collection.updateHistory(history);
  // Values are matched by name, not position: recall is listed first here, yet acc receives 0.25.
  collection.overwriteLastValues(history, {{"recall", 0.5F}, {"acc", 0.25F}});
  EXPECT_EQ(history["acc"], (std::vector<float>{0.25F}));
  // A list with fewer values than there are metrics is refused.
  EXPECT_EQ(messageOf([&] { collection.overwriteLastValues(history, {{"acc", 1}}); }),
            "The number of metric values must match the number of metrics.");
}

TEST(MetricsTest, AFailingSampleReachesTheCaller) {
  // An empty output row has no highest activation; the failure surfaces
  // after the parallel loop instead of ending the process.
  auto output = Input::make(4);
  auto labels = Input::make(4);
  std::vector<uint32_t> ids = {1, 2};
  std::vector<float> vals = {1, 1};
  // Row lengths {1, 0} leave the second output row with no entries at all.
  output->setTensor(Tensor::sparse(std::vector<uint32_t>{1}, std::vector<float>{1}, {1, 0}, 4));
  labels->setTensor(Tensor::sparse(std::move(ids), std::move(vals), {1, 1}, 4));
  MetricCollection collection({{"acc", std::make_shared<CategoricalAccuracy>(output, labels)}});
  // The exception raised while recording row 1 is rethrown by recordBatch as
  // std::invalid_argument.
  EXPECT_THROW(collection.recordBatch(2), std::invalid_argument);
}

TEST(MetricsTest, MetricsFromNames) {
  auto model = smallModel();
  struct Case {
    std::string name;
    std::string message;  // empty: supported
  };
  // The refused names cover k of 0, a k with a leading zero, a k too large to fit, a threshold
  // above 1 and an unknown name.
  const std::vector<Case> cases = {
      {"categorical_accuracy", ""},
      {"loss", ""},
      {"precision@10", ""},
      {"recall@3", ""},
      {"f_measure(0.25)", ""},
      {"precision@0", "Metric 'precision@0' is not yet supported."},
      {"precision@05", "Metric 'precision@05' is not yet supported."},
      {"precision@99999999999", "Metric 'precision@99999999999' is not yet supported."},
      {"f_measure(1.5)", "Metric 'f_measure(1.5)' is not yet supported."},
      {"accuracy", "Metric 'accuracy' is not yet supported."},
  };
  for (const Case& c : cases) {
    // messageOf yields "<no exception>" when the call does not throw, so supported names are
    // compared against that text.
    EXPECT_EQ(messageOf([&] { fromMetricNames(model, {c.name}, "val_"); }),
              c.message.empty() ? "<no exception>" : c.message)
        << c.name;
  }
  // The prefix is put in front of each metric name to form its key.
  auto metricMap = fromMetricNames(model, {"precision@10", "f_measure(0.25)"}, "train_");
  EXPECT_NE(dynamic_cast<PrecisionAtK*>(metricMap.at("train_precision@10").get()), nullptr);
  EXPECT_NE(dynamic_cast<FMeasure*>(metricMap.at("train_f_measure(0.25)").get()), nullptr);

  // k = 10: one hit over ten per sample.
  model->forward({testing::sparseRows(1, 20, 3)}, {testing::labelRows({2}, 6)}, false);
  MetricCollection collection(metricMap);
  collection.recordBatch(1);
  EXPECT_FLOAT_EQ(collection.values()[1].second, 0.1F);

  auto input = Input::make(4);
  auto a = FullyConnected::make(3, 4, 1.0F, "softmax", nullptr, true, 4, 100)->applyToInput(input);
  auto b = FullyConnected::make(3, 4, 1.0F, "softmax", nullptr, true, 4, 100)->applyToInput(input);
  // Two outputs, each with its own loss: no single loss is left to back the "loss" metric.
  auto twoLosses = Model::make({input}, {a, b},
                               {CategoricalCrossEntropy::make(a, Input::make(3)),
                                CategoricalCrossEntropy::make(b, Input::make(3))});
  EXPECT_EQ(messageOf([&] { fromMetricNames(twoLosses, {"loss"}, ""); }),
            "Can only specify metrics by their name for models with a single loss function which "
            "is applied to a single output/label.");
}

// --- The older family -----------------------------------------------------------------

KeshVector dense(const std::vector<float>& values) { return KeshVector::makeDenseVector(values); }

KeshVector sparse(const std::vector<uint32_t>& ids, const std::vector<float>& values) {
  return KeshVector::makeSparseVector(ids, values);
}

// The kesh_v1 factory returns a metric whose name() repeats the string it was given.
TEST(LegacyMetricsTest, NamesAndFactory) {
  EXPECT_EQ(kesh_v1::makeMetric("f_measure(0.5)")->name(), "f_measure(0.5)");
  for (const std::string name : {"f_measure(1.5)", "precision@0", "recall", "f2_measure(0.)"}) {
    EXPECT_EQ(messageOf([&] { kesh_v1::makeMetric(name); }), "'" + name + "' is not a valid metric.");
  }
  EXPECT_EQ(kesh_v1::makeMetric("precision@3")->name(), "precision@3");
  EXPECT_EQ(kesh_v1::makeMetric("recall@2")->name(), "recall@2");
  // The per-type factory rejects a string meant for another type with its own message.
  EXPECT_EQ(messageOf([] { kesh_v1::PrecisionAtK::make("recall@2"); }),
            "Invoked PrecisionAtK::make with invalid string 'recall@2'. PrecisionAtK::make should "
            "be invoked with a string in the format 'precision@k', where k is a positive integer.");
  // A threshold of exactly 0 is refused, and the message prints 0.0 as 0.
  EXPECT_EQ(messageOf([] { kesh_v1::FMeasure::make("f_measure(0.0)"); }),
            "FMeasure invoked with threshold = 0. The threshold should be greater than 0.");

  // f0.5_measure: beta 0.5. Predictions {1} (>= 0.9) against labels {1, 2}:
  // precision 1, recall 0.5, F = 1.25 * 0.5 / (0.25 + 0.5).
  auto f = kesh_v1::makeMetric("f0.5_measure(0.9)");
  f->record(dense({0.0F, 0.95F, 0.5F}), sparse({1, 2}, {1, 1}));
  EXPECT_NEAR(f->value(), 1.25 * 0.5 / 0.75, 1e-6);
  // The f-measure value is printed with six significant digits, 0.833333.
  EXPECT_EQ(f->summary(),
            "precision(t=0.9):1, recall(t=0.9):0.5, f-measure(t=0.9):0.833333");
}

TEST(LegacyMetricsTest, RecordingRules) {
  // A sparse label listing the predicted neuron, even at 0, counts as correct.
  kesh_v1::CategoricalAccuracy accuracy;
  accuracy.record(dense({0.1F, 0.9F}), sparse({1}, {0.0F}));
  // The dense label peaks at neuron 1 while the output peaks at neuron 0, so this sample misses.
  // With one hit over two samples, the accuracy is 0.5.
  accuracy.record(dense({0.9F, 0.1F}), dense({0.0F, 1.0F}));
  EXPECT_EQ(accuracy.value(), 0.5);
  EXPECT_EQ(accuracy.summary(), "categorical_accuracy: 0.5");
  // An empty sparse output has no prediction, and recording it throws.
  EXPECT_THROW(accuracy.record(sparse({}, {}), dense({1.0F})), std::runtime_error);

  // A label neuron the sparse output lacks uses ln(1e-7).
  kesh_v1::CategoricalCrossEntropy crossEntropy;
  crossEntropy.record(sparse({0}, {0.5F}), sparse({3}, {1.0F}));
  EXPECT_NEAR(crossEntropy.value(), -std::log(1e-7F), 1e-3);
  // The summary rounds 16.1181 to three decimals.
  EXPECT_EQ(crossEntropy.summary(), "categorical_cross_entropy: 16.118");

  kesh_v1::WeightedMeanAbsolutePercentageError wmape;
  wmape.record(dense({0.5F, 0.5F}), dense({0.5F, 0.5F}));
  EXPECT_EQ(wmape.value(), 0.0);
  kesh_v1::WeightedMeanAbsolutePercentageError zeroLabel;
  // A label of 0 would give a zero weight; the value must still come out finite.
  zeroLabel.record(dense({1.0F}), dense({0.0F}));
  EXPECT_TRUE(std::isfinite(zeroLabel.value()));

  kesh_v1::MeanSquaredErrorMetric mse;
  // The error is summed over the union of the indices, not averaged over it, so one sample gives
  // 5.
  mse.record(sparse({0}, {1.0F}), sparse({1}, {2.0F}));  // union {0, 1}: 1 + 4
  EXPECT_EQ(mse.value(), 5.0);

  kesh_v1::PrecisionAtK precision(3);
  precision.record(sparse({4, 7}, {0.5F, 0.6F}), sparse({4, 7}, {1, 1}));
  // Both non-zero outputs are hits, but k = 3 is the divisor even though only 2 neurons are
  // active: 2/3.
  EXPECT_NEAR(precision.value(), 2.0 / 3.0, 1e-9);
  EXPECT_EQ(precision.summary(), "Precision@3: 0.667");

  // Ties count as better.
  EXPECT_TRUE(precision.betterThan(0.5, 0.5));
  EXPECT_TRUE(crossEntropy.betterThan(0.5, 0.5));
}

TEST(LegacyMetricsTest, ConcurrentRecordingCountsEverySample) {
  kesh_v1::PrecisionAtK precision(1);
  kesh_v1::MeanSquaredErrorMetric mse;
  const int samples = 10000;
  KeshVector output = dense({0.25F, 0.75F});
  KeshVector hit = sparse({1}, {1.0F});
#pragma omp parallel for
  // Each precision sample is a hit (1/1) and each MSE sample has error (1-1)^2 + (1-0)^2 = 1, so
  // the mean is exactly 1 only if each sum and its count move together.
  for (int i = 0; i < samples; i++) {
    precision.record(output, hit);
    mse.record(dense({1.0F, 1.0F}), dense({1.0F, 0.0F}));
  }
  EXPECT_EQ(precision.value(), 1.0);
  EXPECT_EQ(mse.value(), 1.0);
}

}  // namespace
}  // namespace velmora::kesh::metrics
