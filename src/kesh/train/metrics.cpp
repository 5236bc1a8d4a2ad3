/*
 * Computes training metrics that each read one sample's output row and label row, add counts or
 * sums to atomic fields, and turn them into a value on request. MetricCollection drives them:
 * recordBatch has every metric record each sample of a batch in parallel, and its other members
 * read or clear the accumulated state. A label neuron is positive when its activation, as
 * labelActivation reads it from a dense or sparse row, is above 0. fromMetricNames builds metrics
 * from text names for a model with one loss over one output and one label.
 */
#include "kesh/train/metrics.hpp"

#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include "dataset/mach/mach_index.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/impl/number_parsing.hpp"
#include "module/parallel.hpp"

namespace velmora::kesh::metrics {

namespace {

const KeshVector& row(const ComputationPtr& computation, uint32_t index_in_batch) {
  return computation->tensor()->getVector(index_in_batch);
}

uint64_t countPositives(const KeshVector& labels) {
  uint64_t positives = 0;
  for (uint32_t i = 0; i < labels.len; i++) {
    if (labels.activations[i] > 0) {
      positives++;
    }
  }
  return positives;
}

// Pops the queue until it is empty, counting each of the highest output neurons whose label is
// positive; the pop order does not affect the count.
uint64_t topKHits(const KeshVector& outputs, const KeshVector& labels, uint32_t k) {
  TopKActivationsQueue top = outputs.topKNeurons(k);
  uint64_t hits = 0;
  while (!top.empty()) {
    if (labelActivation(labels, top.top().second) > 0) {
      hits++;
    }
    top.pop();
  }
  return hits;
}

float ratio(uint64_t correct, uint64_t total) {
  // An empty total gives 0 rather than a division by zero.
  return total == 0 ? 0.0F : static_cast<float>(correct) / static_cast<float>(total);
}

void checkComputations(const ComputationPtr& outputs, const ComputationPtr& labels) {
  if (!outputs || !labels) {
    throw std::invalid_argument("A metric needs both an output and a label computation.");
  }
}

}  // namespace

void atomicAdd(std::atomic<float>& target, float value) {
  // compare_exchange_weak reloads current on failure, so each retry adds value to the latest sum.
  // The loop also absorbs the spurious failures the weak form may report.
  float current = target.load(std::memory_order_relaxed);
  while (!target.compare_exchange_weak(current, current + value, std::memory_order_relaxed)) {
  }
}

FMeasureCounts countFMeasure(const std::vector<uint32_t>& predictions, const KeshVector& labels) {
  FMeasureCounts counts;
  for (uint32_t prediction : predictions) {
    if (labelActivation(labels, prediction) > 0) {
      counts.truePositives++;
    }
  }
  // Every prediction that is not a true positive is a false positive. Example: predictions {3, 7}
  // against positive labels {3, 5} give one true positive (3), one false positive (7) and, below,
  // one false negative (5).
  counts.falsePositives = predictions.size() - counts.truePositives;
  // A set makes each membership test below constant time instead of a scan of the predictions.
  const std::unordered_set<uint32_t> predicted(predictions.begin(), predictions.end());
  for (uint32_t i = 0; i < labels.len; i++) {
    if (labels.activations[i] > 0 && !predicted.contains(labels.neuronAt(i))) {
      counts.falseNegatives++;
    }
  }
  return counts;
}

float labelActivation(const KeshVector& labels, uint32_t neuron) {
  if (labels.isDense()) {
    return neuron < labels.len ? labels.activations[neuron] : 0.0F;
  }
  return labels.findActiveNeuronSparse(neuron).activation;
}

// --- LossMetric ----------------------------------------------------------------

LossMetric::LossMetric(LossPtr loss) : _loss(std::move(loss)) {
  if (!_loss) {
    throw std::invalid_argument("LossMetric needs a loss.");
  }
}

void LossMetric::record(uint32_t index_in_batch) {
  const float sampleLoss = _loss->loss(index_in_batch);
  // Accumulated through atomicAdd because samples of one batch record concurrently.
  atomicAdd(_sum, sampleLoss);
  _count.fetch_add(1, std::memory_order_relaxed);
}

void LossMetric::reset() {
  // exchange(0) stores zero atomically, so value then covers only samples recorded afterwards.
  _sum.exchange(0);
  _count.exchange(0);
}

float LossMetric::value() const {
  // Mean loss per recorded sample: a sum of 6.0 over a count of 4 gives 1.5.
  return _sum.load() / static_cast<float>(_count.load());
}

float LossMetric::worst() const { return std::numeric_limits<float>::max(); }

// --- CategoricalAccuracy -------------------------------------------------------

CategoricalAccuracy::CategoricalAccuracy(ComputationPtr outputs, ComputationPtr labels)
    : _outputs(std::move(outputs)), _labels(std::move(labels)) {
  checkComputations(_outputs, _labels);
}

void CategoricalAccuracy::record(uint32_t index_in_batch) {
  // Only the single highest output neuron is compared. The sample is correct when that neuron's
  // label is positive, whatever the other labels are.
  const uint32_t prediction = row(_outputs, index_in_batch).getHighestActivationId();
  if (labelActivation(row(_labels, index_in_batch), prediction) > 0) {
    _correct.fetch_add(1, std::memory_order_relaxed);
  }
  _total.fetch_add(1, std::memory_order_relaxed);
}

void CategoricalAccuracy::reset() {
  _correct.exchange(0);
  _total.exchange(0);
}

float CategoricalAccuracy::value() const { return ratio(_correct.load(), _total.load()); }

// --- PrecisionAtK / RecallAtK ----------------------------------------------------

PrecisionAtK::PrecisionAtK(ComputationPtr outputs, ComputationPtr labels, uint32_t k)
    : _outputs(std::move(outputs)), _labels(std::move(labels)), _k(k) {
  checkComputations(_outputs, _labels);
}

void PrecisionAtK::record(uint32_t index_in_batch) {
  _correct.fetch_add(topKHits(row(_outputs, index_in_batch), row(_labels, index_in_batch), _k),
                     std::memory_order_relaxed);
  // The total grows by k for every sample whatever topKHits finds. With k = 5 and 2 hits, the
  // sample adds 2 correct out of 5.
  _total.fetch_add(_k, std::memory_order_relaxed);
}

void PrecisionAtK::reset() {
  _correct.exchange(0);
  _total.exchange(0);
}

float PrecisionAtK::value() const { return ratio(_correct.load(), _total.load()); }

RecallAtK::RecallAtK(ComputationPtr outputs, ComputationPtr labels, uint32_t k)
    : _outputs(std::move(outputs)), _labels(std::move(labels)), _k(k) {
  checkComputations(_outputs, _labels);
}

void RecallAtK::record(uint32_t index_in_batch) {
  const KeshVector& labels = row(_labels, index_in_batch);
  _correct.fetch_add(topKHits(row(_outputs, index_in_batch), labels, _k),
                     std::memory_order_relaxed);
  // Recall divides by the sample's positive labels instead. Two hits with 3 positives add 2 out of
  // 3, and a sample with no positive label adds nothing.
  _total.fetch_add(countPositives(labels), std::memory_order_relaxed);
}

void RecallAtK::reset() {
  _correct.exchange(0);
  _total.exchange(0);
}

float RecallAtK::value() const { return ratio(_correct.load(), _total.load()); }

// --- FMeasure --------------------------------------------------------------------

FMeasure::FMeasure(ComputationPtr outputs, ComputationPtr labels, float threshold, float beta)
    : _outputs(std::move(outputs)),
      _labels(std::move(labels)),
      _threshold(threshold),
      _betaSquared(beta * beta) {
  checkComputations(_outputs, _labels);
}

void FMeasure::record(uint32_t index_in_batch) {
  const KeshVector& labels = row(_labels, index_in_batch);
  // return_at_least_one keeps at least one prediction even when no activation reaches the
  // threshold. The uint32 maximum sets no practical cap on how many predictions are kept.
  const std::vector<uint32_t> predictions = row(_outputs, index_in_batch)
      .getThresholdedNeurons(_threshold, /*return_at_least_one=*/true,
                             std::numeric_limits<uint32_t>::max());
  // Counts are summed over samples, so value yields one F-measure pooled over all recorded samples
  // rather than an average of per-sample scores.
  const FMeasureCounts counts = countFMeasure(predictions, labels);
  _truePositives.fetch_add(counts.truePositives, std::memory_order_relaxed);
  _falsePositives.fetch_add(counts.falsePositives, std::memory_order_relaxed);
  _falseNegatives.fetch_add(counts.falseNegatives, std::memory_order_relaxed);
}

void FMeasure::reset() {
  _truePositives.exchange(0);
  _falsePositives.exchange(0);
  _falseNegatives.exchange(0);
}

float FMeasure::value() const {
  const auto tp = static_cast<float>(_truePositives.load());
  const auto fp = static_cast<float>(_falsePositives.load());
  const auto fn = static_cast<float>(_falseNegatives.load());
  const float precision = tp / (tp + fp);
  const float recall = tp / (tp + fn);
  // F-beta = (beta² + 1) P R / (beta² P + R). With beta 1 and tp 2, fp 1, fn 1, P = R = 2/3 and F
  // = 2 · (4/9) / (4/3) = 2/3. The zero test returns 0 when precision and recall are both 0.
  const float denominator = _betaSquared * precision + recall;
  if (denominator == 0) {
    return 0;
  }
  return (_betaSquared + 1) * precision * recall / denominator;
}

// --- MACH metrics ----------------------------------------------------------------

namespace {

void checkMach(const std::shared_ptr<dataset::mach::MachIndex>& index,
               const ComputationPtr& outputs, const ComputationPtr& labels) {
  if (!index) {
    throw std::invalid_argument("A MACH metric needs a MACH index.");
  }
  checkComputations(outputs, labels);
}

// The bucket count is stored in 64 bits but passed on in 32, so larger values are clamped to the
// uint32 maximum instead of wrapping.
uint32_t bucketsToEval(uint64_t num_buckets_to_eval) {
  return static_cast<uint32_t>(
      std::min<uint64_t>(num_buckets_to_eval, std::numeric_limits<uint32_t>::max()));
}

// (hits among the decoded entities, number decoded).
std::pair<uint64_t, uint64_t> decodeHits(const dataset::mach::MachIndex& index,
                                         uint64_t num_buckets_to_eval, const KeshVector& outputs,
                                         const KeshVector& labels, uint32_t k) {
  const auto decoded = index.decode(outputs, k, bucketsToEval(num_buckets_to_eval));
  uint64_t hits = 0;
  // Only the entity id of each decoded pair is checked against the label row; the score is
  // ignored.
  for (const auto& [entity, score] : decoded) {
    if (labelActivation(labels, entity) > 0) {
      hits++;
    }
  }
  return {hits, decoded.size()};
}

}  // namespace

MachPrecision::MachPrecision(std::shared_ptr<dataset::mach::MachIndex> mach_index,
                             uint64_t num_buckets_to_eval, ComputationPtr outputs,
                             ComputationPtr labels, uint32_t k)
    : _machIndex(std::move(mach_index)),
      _numBucketsToEval(num_buckets_to_eval),
      _outputs(std::move(outputs)),
      _labels(std::move(labels)),
      _k(k) {
  checkMach(_machIndex, _outputs, _labels);
}

void MachPrecision::record(uint32_t index_in_batch) {
  const auto [hits, decoded] = decodeHits(*_machIndex, _numBucketsToEval,
                                          row(_outputs, index_in_batch),
                                          row(_labels, index_in_batch), _k);
  _correct.fetch_add(hits, std::memory_order_relaxed);
  // Precision divides by the entities actually decoded, not by k as PrecisionAtK does.
  _total.fetch_add(decoded, std::memory_order_relaxed);
}

void MachPrecision::reset() {
  _correct.exchange(0);
  _total.exchange(0);
}

float MachPrecision::value() const { return ratio(_correct.load(), _total.load()); }

MachRecall::MachRecall(std::shared_ptr<dataset::mach::MachIndex> mach_index,
                       uint64_t num_buckets_to_eval, ComputationPtr outputs,
                       ComputationPtr labels, uint32_t k)
    : _machIndex(std::move(mach_index)),
      _numBucketsToEval(num_buckets_to_eval),
      _outputs(std::move(outputs)),
      _labels(std::move(labels)),
      _k(k) {
  checkMach(_machIndex, _outputs, _labels);
}

void MachRecall::record(uint32_t index_in_batch) {
  const KeshVector& labels = row(_labels, index_in_batch);
  const auto hits = decodeHits(*_machIndex, _numBucketsToEval, row(_outputs, index_in_batch),
                               labels, _k)
                        .first;
  _correct.fetch_add(hits, std::memory_order_relaxed);
  // Recall divides by the sample's positive labels and uses only the hit count from decodeHits.
  _total.fetch_add(countPositives(labels), std::memory_order_relaxed);
}

void MachRecall::reset() {
  _correct.exchange(0);
  _total.exchange(0);
}

float MachRecall::value() const { return ratio(_correct.load(), _total.load()); }

// --- MetricCollection --------------------------------------------------------------

MetricCollection::MetricCollection(const MetricMap& metrics) {
  for (const auto& [name, metric] : metrics) {
    if (!metric) {
      throw std::invalid_argument("Metric '" + name + "' is null.");
    }
    // Metrics are named by their map key and kept in the map's key order.
    metric->setName(name);
    _metrics.push_back(metric);
  }
}

void MetricCollection::recordBatch(uint32_t batch_size) {
  // With no metrics, the parallel loop is not started at all.
  if (_metrics.empty()) {
    return;
  }
  // Runs in parallel over samples, with each sample running every metric in turn. Metrics read
  // rows and add to atomic counters, so no lock is taken.
  parallelFor<uint32_t>(0, batch_size, [&](uint32_t index) {
    for (const auto& metric : _metrics) {
      metric->record(index);
    }
  });
}

void MetricCollection::reset() {
  for (const auto& metric : _metrics) {
    metric->reset();
  }
}

MetricValues MetricCollection::values() const {
  MetricValues values;
  values.reserve(_metrics.size());
  for (const auto& metric : _metrics) {
    values.emplace_back(metric->name(), metric->value());
  }
  return values;
}

void MetricCollection::updateHistory(History& history) const {
  for (const auto& metric : _metrics) {
    // operator[] creates an empty series the first time a name is seen, so a new metric starts its
    // own history.
    history[metric->name()].push_back(metric->value());
  }
}

void MetricCollection::overwriteLastValues(History& history, const MetricValues& values) const {
  // The count check runs before any write, so a mismatched list leaves history untouched. An
  // unknown name further on can still throw after earlier pairs were written.
  if (values.size() != _metrics.size()) {
    throw std::invalid_argument("The number of metric values must match the number of metrics.");
  }
  for (const auto& [name, value] : values) {
    auto found = history.find(name);
    if (found == history.end() || found->second.empty()) {
      throw std::invalid_argument("Cannot overwrite the value of metric '" + name +
                                  "', which has no recorded value.");
    }
    found->second.back() = value;
  }
}

std::string MetricCollection::summarize() const {
  std::ostringstream summary;
  // The classic locale keeps '.' as the decimal point and adds no digit grouping, whatever the
  // global locale is.
  summary.imbue(std::locale::classic());
  for (const auto& metric : _metrics) {
    summary << metric->name() << "=" << metric->value() << " ";
  }
  return summary.str();
}

// --- Metrics by name ------------------------------------------------------------------

MetricMap fromMetricNames(const ModelPtr& model, const std::vector<std::string>& names,
                          const std::string& prefix) {
  if (!model) {
    throw std::invalid_argument("Cannot make metrics for a null model.");
  }
  const auto& losses = model->losses();
  // Name-based metrics need one loss over one output and one label, since every metric built below
  // uses the model's first output and first label.
  if (losses.size() != 1 || losses[0]->outputsUsed().size() != 1 ||
      losses[0]->labels().size() != 1) {
    throw std::invalid_argument(
        "Can only specify metrics by their name for models with a single loss function which is "
        "applied to a single output/label.");
  }
  const ComputationPtr output = model->outputs().at(0);
  const ComputationPtr label = model->labels().at(0);
  const LossPtr& loss = losses[0];

  MetricMap metrics;
  for (const auto& name : names) {
    MetricPtr metric;
    auto unsupported = [&] {
      // Builds the exception without throwing it, so each failing branch below can throw the same
      // message.
      return std::invalid_argument("Metric '" + name + "' is not yet supported.");
    };
    if (name == "categorical_accuracy") {
      metric = std::make_shared<CategoricalAccuracy>(output, label);
    } else if (name == "loss") {
      metric = std::make_shared<LossMetric>(loss);
    } else if (impl::matchesCountName(name, "precision@")) {
      // 10 is the length of "precision@", so "precision@5" parses "5". A suffix that does not
      // parse as an unsigned 32-bit number is rejected.
      const auto k = impl::parseUnsigned32(std::string_view(name).substr(10));
      if (!k) {
        throw unsupported();
      }
      metric = std::make_shared<PrecisionAtK>(output, label, *k);
    } else if (impl::matchesCountName(name, "recall@")) {
      // 7 is the length of "recall@".
      const auto k = impl::parseUnsigned32(std::string_view(name).substr(7));
      if (!k) {
        throw unsupported();
      }
      metric = std::make_shared<RecallAtK>(output, label, *k);
    } else if (impl::matchesFMeasureName(name)) {
      const size_t open = name.find('(');
      // Takes the text between the parentheses. For "f_measure(0.5)", open is 9, so the substring
      // starts at 10 with length 14 - 9 - 2 = 3, giving "0.5".
      const std::string_view number =
          std::string_view(name).substr(open + 1, name.size() - open - 2);
      metric = std::make_shared<FMeasure>(output, label, impl::parseFloatLikeStof(number),
                                          /*beta=*/1.0F);
    } else {
      throw unsupported();
    }
    // The prefix only changes the map key, which MetricCollection later gives the metric as its
    // name.
    metrics[prefix + name] = std::move(metric);
  }
  return metrics;
}

}  // namespace velmora::kesh::metrics
