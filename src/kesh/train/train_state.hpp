#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::kesh {

// Metric and timing values of a Trainer, one list per name ("train_loss",
// "epoch_times", ...), appended one value per recording.
using History = std::unordered_map<std::string, std::vector<float>>;
using HistoryPtr = std::shared_ptr<History>;

// What one train call shares with its callbacks: the learning rate of the
// next update, the stop request and the batches since the last validation.
class TrainState {
 public:
  explicit TrainState(float learning_rate) : _learningRate(learning_rate) {}

  static std::shared_ptr<TrainState> make(float learning_rate) {
    return std::make_shared<TrainState>(learning_rate);
  }

  float learningRate() const { return _learningRate; }
  void updateLearningRate(float learning_rate) { _learningRate = learning_rate; }

  // Ends training after the current batch; never cleared.
  void stopTraining() { _stopTraining = true; }
  bool isTrainingStopped() const { return _stopTraining; }

  uint32_t batchesSinceValidation() const { return _batchesSinceValidation; }
  void incrementBatchesSinceValidation() { _batchesSinceValidation++; }
  void resetBatchesSinceValidation() { _batchesSinceValidation = 0; }

 private:
  float _learningRate;
  bool _stopTraining = false;
  uint32_t _batchesSinceValidation = 0;
};

using TrainStatePtr = std::shared_ptr<TrainState>;

}  // namespace velmora::kesh
