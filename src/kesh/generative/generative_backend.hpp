#pragma once

// What a GenerativeModel asks for the next token: given a batch of candidate
// sequences, a backend returns a score for each vocabulary id as the token
// that follows, and it can train the engine model it wraps from a data
// source. No code path builds a backend directly; one appears when a
// generative model file is loaded (see generative_model.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dataset/data_sources.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/callbacks.hpp"
#include "kesh/train/distributed.hpp"
#include "kesh/train/model.hpp"
#include "kesh/train/train_state.hpp"

namespace velmora::kesh {

// The arguments of a training call, in their order. `val_data` and `comm`
// may be null; without max_in_memory_batches the whole training set is read
// at once.
struct GenerativeTrainArguments {
  dataset::DataSourcePtr train_data;
  float learning_rate = 1e-5F;
  uint32_t epochs = 5;
  uint64_t batch_size = 10000;
  std::vector<std::string> train_metrics = {"loss"};
  dataset::DataSourcePtr val_data;
  std::vector<std::string> val_metrics;
  std::optional<uint64_t> max_in_memory_batches;
  std::vector<callbacks::CallbackPtr> callbacks;
  DistributedCommPtr comm;
};

class GenerativeBackend {
 public:
  // One dense row per candidate, in candidate order: one activation per
  // vocabulary id, read as the probability of that next token.
  virtual TensorPtr scoreNextTokens(const std::vector<uint32_t>& prompt,
                                    const std::vector<std::vector<uint32_t>>& candidates) = 0;

  // Trains the model; returns the trainer's history.
  virtual History train(const GenerativeTrainArguments& args) = 0;

  // The wrapped model (shared, not cloned).
  ModelPtr getModel() const { return _model; }

  virtual ~GenerativeBackend() = default;

 protected:
  GenerativeBackend() = default;
  explicit GenerativeBackend(ModelPtr model) : _model(std::move(model)) {}

  // Throws std::invalid_argument unless the model is present and has an
  // output; `backendName` names the backend in the message.
  void checkModel(const std::string& backendName) const;

  ModelPtr _model;
};

using GenerativeBackendPtr = std::shared_ptr<GenerativeBackend>;

}  // namespace velmora::kesh
