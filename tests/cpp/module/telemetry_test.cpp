/*
 * Tests that TelemetryClient records durations into histograms of the Prometheus registry it is
 * given, and that a client which is off ignores records. The helpers collect the registry, find a
 * histogram family by name and check its single series carries the instance UUID label, then read
 * cumulative counts at a given bucket bound. Each test builds a fresh registry, so counts start at
 * zero.
 */
#include "module/telemetry.hpp"

#include <gtest/gtest.h>
#include <prometheus/registry.h>

namespace velmora::telemetry {
namespace {

const prometheus::ClientMetric::Histogram& histogram(prometheus::Registry& registry,
                                                     const std::string& name) {
  // Static so the returned reference outlives the call; each call refills it, so a reference from
  // an earlier call must not be used after the next one.
  static std::vector<prometheus::MetricFamily> families;
  families = registry.Collect();
  for (const auto& family : families) {
    if (family.name == name) {
      EXPECT_EQ(family.metric.size(), 1u);
      EXPECT_EQ(family.metric[0].label.at(0).name, "velmora_instance_uuid");
      EXPECT_EQ(family.metric[0].label.at(0).value, instanceUuid);
      return family.metric[0].histogram;
    }
  }
  // A missing family fails the test through this exception rather than returning a dangling
  // reference.
  throw std::runtime_error("no family " + name);
}

uint64_t bucketCount(const prometheus::ClientMetric::Histogram& h, double bound) {
  for (const auto& bucket : h.bucket) {
    // Exact comparison, so the bound must be one of the histogram's configured bounds or the
    // lookup throws.
    if (bucket.upper_bound == bound) return bucket.cumulative_count;
  }
  throw std::runtime_error("no bucket");
}

TEST(Telemetry, BatchPredictionObservesOncePerSample) {
  auto registry = std::make_shared<prometheus::Registry>();
  TelemetryClient client(nullptr, registry);
  // 0.02 is observed once for each of the 64 samples: count 64, sum 64 × 0.02 = 1.28, every sample
  // below 0.03 but above 0.01.
  client.recordBatchPrediction(0.02, 64);
  const auto& h = histogram(*registry, "velmora_qvm_batch_prediction_duration_seconds");
  EXPECT_EQ(h.sample_count, 64u);
  EXPECT_NEAR(h.sample_sum, 1.28, 1e-9);
  EXPECT_EQ(bucketCount(h, 0.01), 0u);
  EXPECT_EQ(bucketCount(h, 0.03), 64u);
  EXPECT_EQ(bucketCount(h, 1), 64u);
}

TEST(Telemetry, TrainingUsesTheLongBuckets) {
  auto registry = std::make_shared<prometheus::Registry>();
  TelemetryClient client(nullptr, registry);
  // 45 seconds lies above the 30 bound and within 100, so the cumulative count is 1 from 100
  // upward.
  client.recordTraining(45);
  const auto& h = histogram(*registry, "velmora_qvm_training_duration_seconds");
  EXPECT_EQ(bucketCount(h, 30), 0u);
  EXPECT_EQ(bucketCount(h, 100), 1u);
  EXPECT_EQ(bucketCount(h, 100000), 1u);
}

TEST(Telemetry, EachRecordFunctionFeedsItsOwnHistogram) {
  auto registry = std::make_shared<prometheus::Registry>();
  TelemetryClient client(nullptr, registry);
  client.recordPrediction(0.001);
  client.recordExplanation(0.002);
  client.recordExplanation(0.002);
  client.recordEvaluation(3);
  client.recordEvaluation(3);
  client.recordEvaluation(3);
  EXPECT_EQ(histogram(*registry, "velmora_qvm_prediction_duration_seconds").sample_count, 1u);
  EXPECT_EQ(histogram(*registry, "velmora_qvm_explanation_duration_seconds").sample_count, 2u);
  EXPECT_EQ(histogram(*registry, "velmora_qvm_evaluation_duration_seconds").sample_count, 3u);
  // The training family must exist with zero samples even though nothing recorded it, since the
  // helper throws on a missing family.
  EXPECT_EQ(histogram(*registry, "velmora_qvm_training_duration_seconds").sample_count, 0u);
}

// Passes as long as none of these calls fails; nothing is observable without a registry.
TEST(Telemetry, RecordingWhileOffDoesNothing) {
  TelemetryClient off;
  EXPECT_FALSE(off.running());
  off.recordPrediction(1);
  off.recordBatchPrediction(1, 10);
  off.recordTraining(1);
  client().recordExplanation(1);  // the process-wide client starts off
}

}  // namespace
}  // namespace velmora::telemetry
