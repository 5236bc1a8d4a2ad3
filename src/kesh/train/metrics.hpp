#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kesh/train/loss.hpp"
#include "kesh/train/model.hpp"
#include "kesh/train/train_state.hpp"

namespace velmora::dataset::mach {
class MachIndex;
}  // namespace velmora::dataset::mach

namespace velmora::kesh::metrics {

// A training metric over the current batch of an output computation and its
// label computation. record runs for many samples of one batch at once, so
// every counter is atomic; the other operations run while nothing records.
class Metric {
 public:
  Metric() = default;
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  virtual void record(uint32_t index_in_batch) = 0;
  virtual void reset() = 0;
  // Over every sample recorded since the last reset.
  virtual float value() const = 0;
  virtual float worst() const = 0;
  virtual bool betterThan(float a, float b) const = 0;
  virtual ~Metric() = default;

  const std::string& name() const { return _name; }
  void setName(std::string name) { _name = std::move(name); }

 private:
  std::string _name;
};

using MetricPtr = std::shared_ptr<Metric>;
// Name to metric; iterated in name order, so every process of a distributed
// run lists the metrics in the same order.
using MetricMap = std::map<std::string, MetricPtr>;
using MetricValues = std::vector<std::pair<std::string, float>>;

// The mean of the loss's per-sample values.
class LossMetric final : public Metric {
 public:
  explicit LossMetric(LossPtr loss);

  void record(uint32_t index_in_batch) final;
  void reset() final;
  float value() const final;
  float worst() const final;
  bool betterThan(float a, float b) const final { return a < b; }

 private:
  LossPtr _loss;
  std::atomic<float> _sum{0};
  std::atomic<uint32_t> _count{0};
};

// Share of samples whose highest output neuron is a positive label.
class CategoricalAccuracy final : public Metric {
 public:
  CategoricalAccuracy(ComputationPtr outputs, ComputationPtr labels);

  void record(uint32_t index_in_batch) final;
  void reset() final;
  float value() const final;
  float worst() const final { return 0; }
  bool betterThan(float a, float b) const final { return a > b; }

 private:
  ComputationPtr _outputs;
  ComputationPtr _labels;
  std::atomic<uint64_t> _correct{0};
  std::atomic<uint64_t> _total{0};
};

// Positive labels among the k highest output neurons, over k per sample.
class PrecisionAtK final : public Metric {
 public:
  PrecisionAtK(ComputationPtr outputs, ComputationPtr labels, uint32_t k);

  void record(uint32_t index_in_batch) final;
  void reset() final;
  float value() const final;
  float worst() const final { return 0; }
  bool betterThan(float a, float b) const final { return a > b; }

 private:
  ComputationPtr _outputs;
  ComputationPtr _labels;
  uint32_t _k;
  std::atomic<uint64_t> _correct{0};
  std::atomic<uint64_t> _total{0};
};

// Positive labels among the k highest output neurons, over all positives.
class RecallAtK final : public Metric {
 public:
  RecallAtK(ComputationPtr outputs, ComputationPtr labels, uint32_t k);

  void record(uint32_t index_in_batch) final;
  void reset() final;
  float value() const final;
  float worst() const final { return 0; }
  bool betterThan(float a, float b) const final { return a > b; }

 private:
  ComputationPtr _outputs;
  ComputationPtr _labels;
  uint32_t _k;
  std::atomic<uint64_t> _correct{0};
  std::atomic<uint64_t> _total{0};
};

// F-beta of the neurons at or above the threshold (at least the best one).
class FMeasure final : public Metric {
 public:
  FMeasure(ComputationPtr outputs, ComputationPtr labels, float threshold, float beta = 1);

  void record(uint32_t index_in_batch) final;
  void reset() final;
  float value() const final;
  float worst() const final { return 0; }
  bool betterThan(float a, float b) const final { return a > b; }

 private:
  ComputationPtr _outputs;
  ComputationPtr _labels;
  float _threshold;
  float _betaSquared;
  std::atomic<uint64_t> _truePositives{0};
  std::atomic<uint64_t> _falsePositives{0};
  std::atomic<uint64_t> _falseNegatives{0};
};

// Precision (MachPrecision) or recall (MachRecall) at k of the entities
// decoded from the output through a MACH index, against the entity ids of
// the label row.
class MachPrecision final : public Metric {
 public:
  MachPrecision(std::shared_ptr<dataset::mach::MachIndex> mach_index,
                uint64_t num_buckets_to_eval, ComputationPtr outputs, ComputationPtr labels,
                uint32_t k);

  void record(uint32_t index_in_batch) final;
  void reset() final;
  float value() const final;
  float worst() const final { return 0; }
  bool betterThan(float a, float b) const final { return a > b; }

 private:
  std::shared_ptr<dataset::mach::MachIndex> _machIndex;
  uint64_t _numBucketsToEval;
  ComputationPtr _outputs;
  ComputationPtr _labels;
  uint32_t _k;
  std::atomic<uint64_t> _correct{0};
  std::atomic<uint64_t> _total{0};
};

class MachRecall final : public Metric {
 public:
  MachRecall(std::shared_ptr<dataset::mach::MachIndex> mach_index, uint64_t num_buckets_to_eval,
             ComputationPtr outputs, ComputationPtr labels, uint32_t k);

  void record(uint32_t index_in_batch) final;
  void reset() final;
  float value() const final;
  float worst() const final { return 0; }
  bool betterThan(float a, float b) const final { return a > b; }

 private:
  std::shared_ptr<dataset::mach::MachIndex> _machIndex;
  uint64_t _numBucketsToEval;
  ComputationPtr _outputs;
  ComputationPtr _labels;
  uint32_t _k;
  std::atomic<uint64_t> _correct{0};
  std::atomic<uint64_t> _total{0};
};

// The metrics of one train or validate call, in map order; each takes its
// key as its name.
class MetricCollection {
 public:
  explicit MetricCollection(const MetricMap& metrics);

  // Every metric records samples 0 .. batch_size - 1, in parallel over
  // samples; the first failure is rethrown after the loop.
  void recordBatch(uint32_t batch_size);
  void reset();
  MetricValues values() const;
  // Appends every metric's value to history[name].
  void updateHistory(History& history) const;
  // Replaces the last value of history[name] for each pair; the pairs must be
  // as many as the metrics (std::invalid_argument otherwise).
  void overwriteLastValues(History& history, const MetricValues& values) const;
  // "name=value " for every metric, floats in the default stream format.
  std::string summarize() const;

  bool empty() const { return _metrics.empty(); }

 private:
  std::vector<MetricPtr> _metrics;
};

// Metrics by name for a model with one loss over one output and one label:
// "categorical_accuracy", "loss", "precision@k", "recall@k" and
// "f_measure(0.x)", keyed by prefix + name. Unknown names throw
// std::invalid_argument "Metric '<name>' is not yet supported.".
MetricMap fromMetricNames(const ModelPtr& model, const std::vector<std::string>& names,
                          const std::string& prefix);

// The label activation of `neuron` in a label row: 0 when the row does not
// hold it (a dense row holds the neurons below its length).
float labelActivation(const KeshVector& labels, uint32_t neuron);

// True positives, false positives and false negatives of `predictions`
// against the positive neurons of a label row.
struct FMeasureCounts {
  uint64_t truePositives = 0;
  uint64_t falsePositives = 0;
  uint64_t falseNegatives = 0;
};
FMeasureCounts countFMeasure(const std::vector<uint32_t>& predictions, const KeshVector& labels);

// Lock-free float accumulation for metrics recorded from many threads.
void atomicAdd(std::atomic<float>& target, float value);

}  // namespace velmora::kesh::metrics
