#pragma once

// The next-token model behind a GenerativeModel: it scores every vocabulary
// id as the next token of a batch of candidate sequences, and trains its
// engine model from a data source. Backends come into being only by loading
// a saved generative model (generative_model.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataset/data_sources.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/callbacks.hpp"
#include "kesh/train/distributed.hpp"
#include "kesh/train/model.hpp"
#include "kesh/train/train_state.hpp"

namespace velmora::kesh {

class GenerativeBackend {
 public:
  // One dense row per candidate, in candidate order: one activation per
  // vocabulary id, read as the probability of that next token.
  virtual TensorPtr scoreNextTokens(const std::vector<uint32_t>& prompt,
                                    const std::vector<std::vector<uint32_t>>& candidates) = 0;

  // Trains the model; returns the trainer's history. `val_data` and `comm`
  // may be null.
  virtual History train(const dataset::DataSourcePtr& train_data, float learning_rate,
                        uint32_t epochs, uint64_t batch_size,
                        const std::vector<std::string>& train_metrics,
                        const dataset::DataSourcePtr& val_data,
                        const std::vector<std::string>& val_metrics,
                        std::optional<uint64_t> max_in_memory_batches,
                        const std::vector<callbacks::CallbackPtr>& callbacks,
                        const DistributedCommPtr& comm) = 0;

  // The wrapped model (shared, not cloned).
  ModelPtr getModel() const { return _model; }

  virtual ~GenerativeBackend() = default;

 protected:
  GenerativeBackend() = default;
  explicit GenerativeBackend(ModelPtr model) : _model(std::move(model)) {}

  ModelPtr _model;
};

using GenerativeBackendPtr = std::shared_ptr<GenerativeBackend>;

}  // namespace velmora::kesh
