#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kesh/train/model.hpp"

namespace velmora::kesh {

// Connects the training processes of one distributed run; the transport is
// the host's (a Python subclass). Called on the Trainer's thread between
// batches.
class DistributedComm {
 public:
  // Before every parameter update: exchange the model's gradients; the
  // update applies whatever gradients the model then holds.
  virtual void communicate(const ModelPtr& model) = 0;
  // At the start of every pass: the number of batches every worker trains
  // (at most the local count; a larger one fails the pass before it trains).
  virtual uint64_t minNumBatches(uint64_t num_batches) = 0;
  // At the end of every pass with train metrics: the merged values, one per
  // metric.
  virtual std::vector<std::pair<std::string, float>> broadcastMetrics(
      std::vector<std::pair<std::string, float>> metrics) = 0;
  virtual ~DistributedComm() = default;
};

using DistributedCommPtr = std::shared_ptr<DistributedComm>;

namespace python {

// The interrupt check the Python layer hands to every Trainer: asks the
// interpreter for pending signals and throws the exception a signal handler
// raised (KeyboardInterrupt for Ctrl-C). The core knows nothing of Python:
// the binding layer installs the check with setInterruptHook at import; until
// then (and in programs without the interpreter) a check does nothing. Must
// be called on a thread that may run the installed hook (for Python, one
// holding the interpreter lock).
struct CtrlCCheck {
  void operator()() const;
};

// Installs the function that CtrlCCheck calls (an empty function removes
// it). Thread-safe.
void setInterruptHook(std::function<void()> hook);

}  // namespace python

}  // namespace velmora::kesh
