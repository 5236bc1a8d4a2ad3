/*
 * Computes first-generation metrics from (output, labels) vector pairs and builds them from names.
 * Each metric's record() adds one sample's counts or sums to atomic counters with relaxed
 * ordering, value() divides those counters, summary() formats the value, and reset() sets the
 * counters back to zero. With no recorded sample most quotients are 0/0. makeMetric checks names
 * with the locale-independent matchers and parses the threshold or k in the make functions, which
 * may still refuse a name that matched.
 */
#include "kesh/train/legacy_metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include "kesh/train/impl/number_parsing.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/metrics.hpp"

namespace velmora::kesh_v1 {

namespace {

// Sum over the neurons held by either vector of f(label, output).
template <class F>
float sumOverUnion(const KeshVector& output, const KeshVector& labels, F&& f) {
  // f takes (label, output), the reverse of the visitor's (out, label) order, so the lambdas below
  // name their parameters to match.
  float sum = 0;
  kesh::visitNeuronPairs(output, labels,
                         [&](const kesh::FoundActiveNeuron& out,
                             const kesh::FoundActiveNeuron& label) {
                           sum += f(label.activation, out.activation);
                         });
  return sum;
}

// The classic locale always prints a '.' decimal point whatever the global locale is; without a
// precision the stream default of 6 significant digits applies, so 0.123456789 prints as
// "0.123457".
std::string formatNumber(double value, std::optional<int> precision = std::nullopt) {
  std::ostringstream stream;
  stream.imbue(std::locale::classic());
  if (precision) {
    stream << std::setprecision(*precision);
  }
  stream << value;
  return stream.str();
}

}  // namespace

// --- CategoricalAccuracy ---------------------------------------------------------

void CategoricalAccuracy::record(const KeshVector& output, const KeshVector& labels) {
  // Starting at the lowest float lets any finite activation win; a NaN fails every comparison, so
  // it is never picked and an all-NaN or empty output leaves position empty.
  float best = std::numeric_limits<float>::lowest();
  std::optional<uint32_t> position;
  for (uint32_t i = 0; i < output.len; i++) {
    if (output.activations[i] > best) {
      best = output.activations[i];
      position = i;
    }
  }
  if (!position) {
    throw std::runtime_error(
        "Unable to find a output activation larger than the minimum representable float. This "
        "is likely due to a Nan or incorrect activation function in the final layer.");
  }
  // Dense labels are indexed by the predicted id, bounds-checked first, and must be positive; for
  // sparse labels only the id's presence is checked, not its activation.
  const uint32_t predicted = output.neuronAt(*position);
  const bool correct = labels.isDense()
                           ? (predicted < labels.len && labels.activations[predicted] > 0)
                           : labels.findActiveNeuronSparse(predicted).pos.has_value();
  if (correct) {
    _correct.fetch_add(1, std::memory_order_relaxed);
  }
  _total.fetch_add(1, std::memory_order_relaxed);
}

double CategoricalAccuracy::value() const {
  // Before any record this is 0/0, a NaN.
  return static_cast<double>(_correct.load()) / static_cast<double>(_total.load());
}

void CategoricalAccuracy::reset() {
  _correct.exchange(0);
  _total.exchange(0);
}

std::string CategoricalAccuracy::summary() const {
  return "categorical_accuracy: " + formatNumber(value());
}

// --- CategoricalCrossEntropy -------------------------------------------------------

void CategoricalCrossEntropy::record(const KeshVector& output, const KeshVector& labels) {
  float sample = 0;
  for (uint32_t i = 0; i < labels.len; i++) {
    // The 1e-7 keeps the log finite when the output has no activation there; a label of 1 at an
    // output of 0.5 adds about 0.693 to the sum.
    const float outputActivation = kesh::metrics::labelActivation(output, labels.neuronAt(i));
    sample += labels.activations[i] * std::log(outputActivation + 1e-7F);
  }
  kesh::metrics::atomicAdd(_sum, -sample);
  _count.fetch_add(1, std::memory_order_relaxed);
}

double CategoricalCrossEntropy::value() const {
  return static_cast<double>(_sum.load()) / static_cast<double>(_count.load());
}

void CategoricalCrossEntropy::reset() {
  _sum.exchange(0);
  _count.exchange(0);
}

std::string CategoricalCrossEntropy::summary() const {
  // Unlike formatNumber this always shows three decimals, so 0.5 prints as "0.500".
  return fmt::format("{}: {:.3f}", "categorical_cross_entropy", value());
}

// The float maximum is returned as a double, not the double maximum the other error metrics use.
double CategoricalCrossEntropy::worst() const { return std::numeric_limits<float>::max(); }

// --- MeanSquaredErrorMetric ----------------------------------------------------------

void MeanSquaredErrorMetric::record(const KeshVector& output, const KeshVector& labels) {
  kesh::metrics::atomicAdd(_sum, sumOverUnion(output, labels, [](float label, float out) {
              return (label - out) * (label - out);
            }));
  _count.fetch_add(1, std::memory_order_relaxed);
}

double MeanSquaredErrorMetric::value() const {
  // The division is done in float, so the result carries float precision.
  return _sum.load() / static_cast<float>(_count.load());
}

void MeanSquaredErrorMetric::reset() {
  _sum.exchange(0);
  _count.exchange(0);
}

std::string MeanSquaredErrorMetric::summary() const {
  return "mean_squared_error: " + formatNumber(value());
}

double MeanSquaredErrorMetric::worst() const { return std::numeric_limits<double>::max(); }

// --- WeightedMeanAbsolutePercentageError ---------------------------------------------

void WeightedMeanAbsolutePercentageError::record(const KeshVector& output,
                                                 const KeshVector& labels) {
  // Both terms are Euclidean norms over the union of neurons: labels (3, 4) with output (3, 0)
  // give error 4 and label 5, so this sample alone scores 0.8.
  const float error = std::sqrt(sumOverUnion(
      output, labels, [](float label, float out) { return (label - out) * (label - out); }));
  const float label = std::sqrt(
      sumOverUnion(output, labels, [](float label, float /*out*/) { return label * label; }));
  kesh::metrics::atomicAdd(_errorSum, error);
  kesh::metrics::atomicAdd(_labelSum, label);
}

double WeightedMeanAbsolutePercentageError::value() const {
  // The value is a ratio of summed norms, not a mean of per-sample ratios; the floor keeps the
  // divisor positive when every label recorded so far was zero.
  return _errorSum.load() / std::max(1.1920929e-07F, _labelSum.load());
}

void WeightedMeanAbsolutePercentageError::reset() {
  _errorSum.exchange(0);
  _labelSum.exchange(0);
}

std::string WeightedMeanAbsolutePercentageError::summary() const {
  return "weighted_mean_absolute_percentage_error: " + formatNumber(value());
}

double WeightedMeanAbsolutePercentageError::worst() const {
  return std::numeric_limits<double>::max();
}

// --- FMeasure --------------------------------------------------------------------------

FMeasure::FMeasure(float threshold, float beta) : _betaSquared(beta * beta), _threshold(threshold) {}

std::shared_ptr<FMeasure> FMeasure::make(const std::string& name) {
  if (!kesh::impl::matchesBetaFMeasureName(name)) {
    throw std::invalid_argument(
        "Invoked FMeasure::make with invalid string '" + name +
        "'. FMeasure::make should be invoked with a string in the format 'f_measure(threshold)', "
        "where threshold is a positive floating point number.");
  }
  // The first '(' and last ')' bound the threshold text: "f2_measure(0.5)" yields "0.5".
  const size_t open = name.find('(');
  const size_t close = name.rfind(')');
  const float threshold =
      kesh::impl::parseFloatLikeStof(std::string_view(name).substr(open + 1, close - open - 1));
  // The matcher only admits "0." followed by digits, so only a threshold of zero, such as "0.00",
  // reaches this refusal.
  if (threshold <= 0) {
    throw std::invalid_argument("FMeasure invoked with threshold = " + formatNumber(threshold) +
                                ". The threshold should be greater than 0.");
  }
  float beta = 1;
  // An underscore right after "f" means no beta was given and beta stays 1; for "f2_measure(0.5)"
  // the text "2" gives beta 2, stored squared as 4.
  const size_t underscore = name.find('_');
  if (underscore != 1) {
    beta = kesh::impl::parseFloatLikeStof(std::string_view(name).substr(1, underscore - 1));
    if (beta < 0) {
      throw std::invalid_argument("FMeasure invoked with alpha = " + formatNumber(beta) +
                                  ". The beta should be at least 0.");
    }
  }
  return std::make_shared<FMeasure>(threshold, beta);
}

void FMeasure::record(const KeshVector& output, const KeshVector& labels) {
  const std::vector<uint32_t> predictions = output.getThresholdedNeurons(
      _threshold, /*return_at_least_one=*/true, std::numeric_limits<uint32_t>::max());
  // The three counts are added separately, so a concurrent scores() may see one sample's counts
  // only in part.
  const auto counts = kesh::metrics::countFMeasure(predictions, labels);
  _truePositives.fetch_add(counts.truePositives, std::memory_order_relaxed);
  _falsePositives.fetch_add(counts.falsePositives, std::memory_order_relaxed);
  _falseNegatives.fetch_add(counts.falseNegatives, std::memory_order_relaxed);
}

FMeasure::Scores FMeasure::scores() const {
  const auto tp = static_cast<double>(_truePositives.load());
  const auto fp = static_cast<double>(_falsePositives.load());
  const auto fn = static_cast<double>(_falseNegatives.load());
  // Example with beta 1: tp 3, fp 1, fn 2 give precision 0.75, recall 0.6 and f = 2 * 0.45 / 1.35,
  // about 0.667. With no positive prediction tp + fp is 0 and precision is NaN; the zero check
  // below only covers a zero denominator.
  const double precision = tp / (tp + fp);
  const double recall = tp / (tp + fn);
  const double denominator = _betaSquared * precision + recall;
  const double f = denominator == 0 ? 0.0 : (_betaSquared + 1) * precision * recall / denominator;
  return {precision, recall, f};
}

double FMeasure::value() const { return scores().fMeasure; }

void FMeasure::reset() {
  _truePositives.exchange(0);
  _falsePositives.exchange(0);
  _falseNegatives.exchange(0);
}

std::string FMeasure::summary() const {
  const Scores s = scores();
  // The same formatted threshold is repeated in each of the three parts, as in
  // "precision(t=0.5):0.75, recall(t=0.5):0.6, ...".
  const std::string t = formatNumber(_threshold);
  return "precision(t=" + t + "):" + formatNumber(s.precision) + ", " + "recall(t=" + t +
         "):" + formatNumber(s.recall) + ", " + "f-measure(t=" + t + "):" + formatNumber(s.fMeasure);
}

// Only the threshold appears here, so a metric made from "f2_measure(0.5)" reports the name
// "f_measure(0.5)".
std::string FMeasure::name() const { return "f_measure(" + formatNumber(_threshold) + ")"; }

// --- PrecisionAtK / RecallAtK ------------------------------------------------------------

namespace {

uint64_t topKHits(const KeshVector& output, const KeshVector& labels, uint32_t k) {
  // Draining the queue visits each of the k top neurons once; a neuron counts as a hit when its
  // label activation is positive.
  kesh::TopKActivationsQueue top = output.topKNeurons(k);
  uint64_t hits = 0;
  while (!top.empty()) {
    if (kesh::metrics::labelActivation(labels, top.top().second) > 0) {
      hits++;
    }
    top.pop();
  }
  return hits;
}

// k of "<prefix>k"; 0 when the number does not fit (refused by the callers).
uint32_t numberAfter(const std::string& name, size_t prefixLength) {
  // A number too large for 32 bits, such as "precision@4294967296", passes the name matcher but
  // fails parsing here.
  return kesh::impl::parseUnsigned32(std::string_view(name).substr(prefixLength)).value_or(0);
}

}  // namespace

std::shared_ptr<PrecisionAtK> PrecisionAtK::make(const std::string& name) {
  if (!kesh::impl::matchesCountName(name, "precision@")) {
    throw std::invalid_argument(
        "Invoked PrecisionAtK::make with invalid string '" + name +
        "'. PrecisionAtK::make should be invoked with a string in the format 'precision@k', "
        "where k is a positive integer.");
  }
  // 10 is the length of "precision@".
  const uint32_t k = numberAfter(name, 10);
  if (k == 0) {
    throw std::invalid_argument("PrecisionAtK invoked with k = " + name.substr(10) +
                                ". k should be greater than 0.");
  }
  return std::make_shared<PrecisionAtK>(k);
}

void PrecisionAtK::record(const KeshVector& output, const KeshVector& labels) {
  _correct.fetch_add(topKHits(output, labels, _k), std::memory_order_relaxed);
  _samples.fetch_add(1, std::memory_order_relaxed);
}

double PrecisionAtK::value() const {
  // The divisor assumes k predictions per sample: 3 hits over 2 samples with k = 5 give 0.3, even
  // when an output holds fewer than k neurons.
  return static_cast<double>(_correct.load()) /
         (static_cast<double>(_samples.load()) * static_cast<double>(_k));
}

void PrecisionAtK::reset() {
  _correct.exchange(0);
  _samples.exchange(0);
}

std::string PrecisionAtK::summary() const {
  // Three significant digits: one third prints as "0.333".
  return "Precision@" + std::to_string(_k) + ": " + formatNumber(value(), 3);
}

std::shared_ptr<RecallAtK> RecallAtK::make(const std::string& name) {
  if (!kesh::impl::matchesCountName(name, "recall@")) {
    throw std::invalid_argument(
        "Invoked RecallAtK::make with invalid string '" + name +
        "'. RecallAtK::make should be invoked with a string in the format 'recall@k', where k "
        "is a positive integer.");
  }
  // 7 is the length of "recall@".
  const uint32_t k = numberAfter(name, 7);
  if (k == 0) {
    throw std::invalid_argument("RecallAtK invoked with k = " + name.substr(7) +
                                ". k should be greater than 0.");
  }
  return std::make_shared<RecallAtK>(k);
}

void RecallAtK::record(const KeshVector& output, const KeshVector& labels) {
  _correct.fetch_add(topKHits(output, labels, _k), std::memory_order_relaxed);
  uint64_t positives = 0;
  // Positives are the stored label entries with positive activation, so zero-valued entries of
  // dense labels are not counted.
  for (uint32_t i = 0; i < labels.len; i++) {
    if (labels.activations[i] > 0) {
      positives++;
    }
  }
  _positives.fetch_add(positives, std::memory_order_relaxed);
}

double RecallAtK::value() const {
  // Hits over all positive labels: 2 hits against 4 positives give 0.5.
  return static_cast<double>(_correct.load()) / static_cast<double>(_positives.load());
}

void RecallAtK::reset() {
  _correct.exchange(0);
  _positives.exchange(0);
}

std::string RecallAtK::summary() const {
  return "Recall@" + std::to_string(_k) + ": " + formatNumber(value(), 3);
}

// --- Factory ---------------------------------------------------------------------------

MetricPtr makeMetric(const std::string& name) {
  // Exact names are tried first; the F-measure, recall@ and precision@ shapes do not overlap, and
  // a name that matches one of them can still be refused by its make function.
  if (name == "categorical_accuracy") {
    return std::make_shared<CategoricalAccuracy>();
  }
  if (name == "weighted_mean_absolute_percentage_error") {
    return std::make_shared<WeightedMeanAbsolutePercentageError>();
  }
  if (name == "mean_squared_error") {
    return std::make_shared<MeanSquaredErrorMetric>();
  }
  if (kesh::impl::matchesBetaFMeasureName(name)) {
    return FMeasure::make(name);
  }
  if (kesh::impl::matchesCountName(name, "recall@")) {
    return RecallAtK::make(name);
  }
  if (kesh::impl::matchesCountName(name, "precision@")) {
    return PrecisionAtK::make(name);
  }
  if (name == "categorical_cross_entropy") {
    return std::make_shared<CategoricalCrossEntropy>();
  }
  throw std::invalid_argument("'" + name + "' is not a valid metric.");
}

}  // namespace velmora::kesh_v1
