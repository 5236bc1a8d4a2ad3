#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace prometheus {
class Exposer;
class Registry;
class Histogram;
}  // namespace prometheus

// Latency histograms of the model front end, served on a loopback metrics
// endpoint while telemetry runs. Recording while telemetry is off does nothing.
namespace velmora::telemetry {

inline constexpr uint32_t kDefaultPort = 9929;

// 32 upper-case hexadecimal characters, fixed for the life of the process.
extern const std::string instanceUuid;

class TelemetryClient {
 public:
  TelemetryClient() = default;
  TelemetryClient(std::shared_ptr<prometheus::Exposer> exposer,
                  std::shared_ptr<prometheus::Registry> registry);

  // Starts an exposer on `address` ("host:port") with a fresh registry
  // served under "/metrics". Throws when the server cannot start.
  static TelemetryClient make(const std::string& address);

  bool running() const { return _exposer != nullptr; }

  void recordPrediction(double seconds);
  void recordBatchPrediction(double seconds, uint32_t batchSize);
  void recordExplanation(double seconds);
  void recordEvaluation(double seconds);
  void recordTraining(double seconds);

 private:
  std::shared_ptr<prometheus::Exposer> _exposer;
  std::shared_ptr<prometheus::Registry> _registry;
  prometheus::Histogram* _predictionHistogram = nullptr;
  prometheus::Histogram* _batchPredictionHistogram = nullptr;
  prometheus::Histogram* _explanationHistogram = nullptr;
  prometheus::Histogram* _evaluationHistogram = nullptr;
  prometheus::Histogram* _trainingHistogram = nullptr;
};

// The process-wide client the front end records into.
TelemetryClient& client();

// Starts the endpoint on 127.0.0.1:<port> and returns its URL. When the
// server cannot start, the failure is reported and telemetry stays off; the
// URL is returned either way. Throws std::runtime_error when already running.
std::string start(uint32_t port);

// Stops the endpoint and discards the recorded values.
void stop();

}  // namespace velmora::telemetry
