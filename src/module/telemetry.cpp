/*
 * Records call latencies into prometheus histograms and serves them over HTTP from a
 * prometheus-cpp exposer. A TelemetryClient owns an exposer and a registry and keeps raw pointers
 * to five histograms that live inside that registry. The process-wide client starts as a default
 * instance that is not running; start replaces it with a client on a new exposer, and stop puts a
 * default one back. Record calls on a default client return before touching its null histogram
 * pointers.
 */
#include "module/telemetry.hpp"

#include <prometheus/exposer.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <iostream>
#include <stdexcept>

#include "module/logging.hpp"
#include "module/outside_signals.hpp"
#include "module/seeding.hpp"

namespace velmora::telemetry {

// Made once, at static initialisation, and attached as a label to every histogram, so series from
// different processes carry different labels.
const std::string instanceUuid = utils::randomHexString(16);

namespace {

// Upper bounds in seconds for sub-second calls. Prometheus buckets are cumulative, so an
// observation of 0.002 counts in the 0.003 bucket and in every larger one.
const prometheus::Histogram::BucketBoundaries& inferenceBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets = {
      0.0001, 0.0003, 0.001, 0.003, 0.01, 0.03, 0.1, 0.3, 1};
  return buckets;
}

// Bounds in seconds for long calls; anything above 100000 lands only in the implicit +Inf bucket.
const prometheus::Histogram::BucketBoundaries& trainingBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets = {
      10, 30, 100, 300, 1000, 3000, 10000, 30000, 100000};
  return buckets;
}

prometheus::Histogram* makeHistogram(prometheus::Registry& registry, const std::string& name,
                                     const std::string& help,
                                     const prometheus::Histogram::BucketBoundaries& buckets) {
  // Under the registry's Merge behaviour, a name that is already registered reuses the existing
  // family rather than adding a second one.
  auto& family = prometheus::BuildHistogram().Name(name).Help(help).Register(registry);
  // The histogram is owned by the family inside the registry, so the returned pointer is valid
  // only while the registry lives.
  return &family.Add({{"velmora_instance_uuid", instanceUuid}}, buckets);
}

TelemetryClient& processClient() {
  static TelemetryClient instance;
  return instance;
}

}  // namespace

TelemetryClient::TelemetryClient(std::shared_ptr<prometheus::Exposer> exposer,
                                 std::shared_ptr<prometheus::Registry> registry)
    : _exposer(std::move(exposer)), _registry(std::move(registry)) {
  _predictionHistogram = makeHistogram(*_registry, "velmora_qvm_prediction_duration_seconds",
                                       "Inference end to end latency.", inferenceBuckets());
  _batchPredictionHistogram = makeHistogram(
      *_registry, "velmora_qvm_batch_prediction_duration_seconds",
      "Batch inference end to end latency. All predictions in a batch will be added to this "
      "histogram independently and are considered to have the same end to end latency as the "
      "entire batch.",
      inferenceBuckets());
  _explanationHistogram = makeHistogram(*_registry, "velmora_qvm_explanation_duration_seconds",
                                        "Explanation end to end latency.", inferenceBuckets());
  _evaluationHistogram = makeHistogram(*_registry, "velmora_qvm_evaluation_duration_seconds",
                                       "Evaluation end to end latency.", trainingBuckets());
  _trainingHistogram = makeHistogram(*_registry, "velmora_qvm_training_duration_seconds",
                                     "Training end to end latency.", trainingBuckets());
  if (!_predictionHistogram || !_batchPredictionHistogram || !_explanationHistogram ||
      !_evaluationHistogram || !_trainingHistogram) {
    throw std::runtime_error(
        "Some of the histograms in the prometheus client were found to be nullptrs after "
        "construction.");
  }
}

namespace {

std::shared_ptr<prometheus::Exposer> startExposer(const std::string& address) {
  const OutsideSignalsBlocked blocked;  // inherited by the server's threads
  return std::make_shared<prometheus::Exposer>(address, /* num_threads= */ 2);
}

TelemetryClient clientOn(std::shared_ptr<prometheus::Exposer> exposer) {
  auto registry = std::make_shared<prometheus::Registry>(
      prometheus::Registry::InsertBehavior::Merge);
  // The registry is shared: the exposer reads it when /metrics is scraped, while the client writes
  // observations into it.
  exposer->RegisterCollectable(registry, "/metrics");
  return TelemetryClient(std::move(exposer), std::move(registry));
}

}  // namespace

TelemetryClient TelemetryClient::make(const std::string& address) {
  return clientOn(startExposer(address));
}

void TelemetryClient::recordPrediction(double seconds) {
  if (_registry) _predictionHistogram->Observe(seconds);
}

// Each of the batchSize items counts as one observation of the whole batch's latency. A batch of 8
// taking 0.02 s adds 8 to the count of the 0.03 bucket; a batch size of 0 records nothing.
void TelemetryClient::recordBatchPrediction(double seconds, uint32_t batchSize) {
  if (!_registry) return;
  for (uint32_t i = 0; i < batchSize; i++) {
    _batchPredictionHistogram->Observe(seconds);
  }
}

void TelemetryClient::recordExplanation(double seconds) {
  if (_registry) _explanationHistogram->Observe(seconds);
}

void TelemetryClient::recordEvaluation(double seconds) {
  if (_registry) _evaluationHistogram->Observe(seconds);
}

void TelemetryClient::recordTraining(double seconds) {
  if (_registry) _trainingHistogram->Observe(seconds);
}

TelemetryClient& client() { return processClient(); }

std::string start(uint32_t port) {
  // A running client must be stopped first; a second start throws before it touches the port.
  if (processClient().running()) {
    throw std::runtime_error(
        "Trying to start telemetry client when one is already running. You should stop the "
        "current client before starting a new one.");
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);

  // Only a server that cannot start is tolerated; a broken registry fails.
  std::shared_ptr<prometheus::Exposer> exposer;
  try {
    exposer = startExposer(address);
  } catch (const std::exception&) {
    const std::string message =
        "Cannot start telemetry client on " + address +
        ", possibly there is already a telemetry instance on this port. Please choose a "
        "different port if you want to use telemetry. Continuing without telemetry.";
    if (logging::isConfigured()) {
      logging::error(message);
    } else {
      // Never fail silently: without a logger the failure goes to stderr.
      std::cerr << message << std::endl;
    }
  }
  // Assignment releases the previous client's shares of its exposer and registry. With no exposer,
  // the default client keeps telemetry off, so later record calls do nothing.
  processClient() = exposer ? clientOn(std::move(exposer)) : TelemetryClient();
  return "http://" + address + "/metrics";
}

// A later start builds a new registry, so its histograms begin empty.
void stop() { processClient() = TelemetryClient(); }

}  // namespace velmora::telemetry
