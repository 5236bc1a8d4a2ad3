#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kesh/nn/kesh_vector.hpp"

// First-generation metrics, fed (output, label) vector pairs directly instead
// of reading model computations. Threshold search creates one object per
// candidate threshold and scores the candidates on parallel threads. The
// counters are atomics, so record() stays safe even when several threads
// feed the same object.
namespace velmora::kesh_v1 {

using kesh::KeshVector;

class Metric {
 public:
  Metric() = default;
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  virtual void record(const KeshVector& output, const KeshVector& labels) = 0;
  virtual double value() const = 0;
  virtual void reset() = 0;
  virtual std::string summary() const = 0;
  virtual std::string name() const = 0;
  virtual double worst() const = 0;
  // Ties count as better.
  virtual bool betterThan(double a, double b) const = 0;
  virtual ~Metric() = default;
};

using MetricPtr = std::shared_ptr<Metric>;

class CategoricalAccuracy final : public Metric {
 public:
  // Throws std::runtime_error when no output activation exceeds the lowest
  // float (an empty output, or NaNs).
  void record(const KeshVector& output, const KeshVector& labels) final;
  double value() const final;
  void reset() final;
  std::string summary() const final;
  std::string name() const final { return "categorical_accuracy"; }
  double worst() const final { return 0; }
  bool betterThan(double a, double b) const final { return a >= b; }

 private:
  std::atomic<uint32_t> _correct{0};
  std::atomic<uint32_t> _total{0};
};

class CategoricalCrossEntropy final : public Metric {
 public:
  void record(const KeshVector& output, const KeshVector& labels) final;
  double value() const final;
  void reset() final;
  std::string summary() const final;
  std::string name() const final { return "categorical_cross_entropy"; }
  double worst() const final;
  bool betterThan(double a, double b) const final { return a <= b; }

 private:
  std::atomic<float> _sum{0};
  std::atomic<uint32_t> _count{0};
};

class MeanSquaredErrorMetric final : public Metric {
 public:
  void record(const KeshVector& output, const KeshVector& labels) final;
  double value() const final;
  void reset() final;
  std::string summary() const final;
  std::string name() const final { return "mean_squared_error"; }
  double worst() const final;
  bool betterThan(double a, double b) const final { return a <= b; }

 private:
  std::atomic<float> _sum{0};
  std::atomic<uint32_t> _count{0};
};

class WeightedMeanAbsolutePercentageError final : public Metric {
 public:
  void record(const KeshVector& output, const KeshVector& labels) final;
  double value() const final;
  void reset() final;
  std::string summary() const final;
  std::string name() const final { return "weighted_mean_absolute_percentage_error"; }
  double worst() const final;
  bool betterThan(double a, double b) const final { return a <= b; }

 private:
  std::atomic<float> _errorSum{0};
  std::atomic<float> _labelSum{0};
};

class FMeasure final : public Metric {
 public:
  FMeasure(float threshold, float beta = 1);

  // From "f_measure(0.x)" or "f<beta>_measure(0.x)"; std::invalid_argument
  // for other names, a threshold <= 0 or a negative beta.
  static std::shared_ptr<FMeasure> make(const std::string& name);

  void record(const KeshVector& output, const KeshVector& labels) final;
  double value() const final;
  void reset() final;
  std::string summary() const final;
  std::string name() const final;
  double worst() const final { return 0; }
  bool betterThan(double a, double b) const final { return a >= b; }

 private:
  // (precision, recall, f-measure) of the counts.
  struct Scores {
    double precision;
    double recall;
    double fMeasure;
  };
  Scores scores() const;

  float _betaSquared;
  float _threshold;
  std::atomic<uint64_t> _truePositives{0};
  std::atomic<uint64_t> _falsePositives{0};
  std::atomic<uint64_t> _falseNegatives{0};
};

class PrecisionAtK final : public Metric {
 public:
  explicit PrecisionAtK(uint32_t k) : _k(k) {}

  // From "precision@k"; std::invalid_argument otherwise.
  static std::shared_ptr<PrecisionAtK> make(const std::string& name);

  void record(const KeshVector& output, const KeshVector& labels) final;
  double value() const final;
  void reset() final;
  std::string summary() const final;
  std::string name() const final { return "precision@" + std::to_string(_k); }
  double worst() const final { return 0; }
  bool betterThan(double a, double b) const final { return a >= b; }

 private:
  uint32_t _k;
  std::atomic<uint64_t> _correct{0};
  std::atomic<uint64_t> _samples{0};
};

class RecallAtK final : public Metric {
 public:
  explicit RecallAtK(uint32_t k) : _k(k) {}

  // From "recall@k"; std::invalid_argument otherwise.
  static std::shared_ptr<RecallAtK> make(const std::string& name);

  void record(const KeshVector& output, const KeshVector& labels) final;
  double value() const final;
  void reset() final;
  std::string summary() const final;
  std::string name() const final { return "recall@" + std::to_string(_k); }
  double worst() const final { return 0; }
  bool betterThan(double a, double b) const final { return a >= b; }

 private:
  uint32_t _k;
  std::atomic<uint64_t> _correct{0};
  std::atomic<uint64_t> _positives{0};
};

// The metric of that name; std::invalid_argument "'<name>' is not a valid
// metric." for any other.
MetricPtr makeMetric(const std::string& name);

}  // namespace velmora::kesh_v1
