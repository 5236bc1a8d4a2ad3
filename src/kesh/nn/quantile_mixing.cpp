/*
 * Keeps, in each window of window_size consecutive values of a dense row, the values at or above
 * the window's k-th smallest value, and sets the rest to 0. forward and backpropagate both run
 * checkRows and then selectKept on the input's activations. The mask is therefore recomputed in
 * backward, not stored, and gradients reach the positions that the current input activations
 * select. Settings are checked on archive load, and output_dim can be fixed by the first
 * applyToInput.
 */
#include "kesh/nn/quantile_mixing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "archive/archive.hpp"
#include "kesh/nn/impl/op_support.hpp"
#include "kesh/nn/kesh_vector.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/train/computation.hpp"

namespace velmora::kesh {

QuantileMixing::QuantileMixing() : Op("unnamed-op") {}

QuantileMixing::QuantileMixing(const ar::Archive& archive)
    : Op(archive.getAs<std::string>("name")),
      _outputDim(archive.u64("output_dim")),
      _windowSize(archive.u64("window_size")),
      _frac(archive.getAs<float>("frac")) {
  assertOpType(archive, "quantile_mixing");
  // Runs on every archive load, so a stored frac or window that would keep nothing is refused
  // before any forward.
  checkSettings();
}

std::shared_ptr<QuantileMixing> QuantileMixing::fromArchive(const ar::Archive& archive) {
  return std::make_shared<QuantileMixing>(archive);
}

uint64_t QuantileMixing::thresholdPosition() const {
  // Truncates toward zero. Window 8 with frac 0.25 gives 0.75 x 8 = 6, so index 6 of the ascending
  // window is the threshold and the top two values are kept. Frac 1 gives 0, the minimum, so every
  // value is kept.
  return static_cast<uint64_t>((1 - _frac) * static_cast<float>(_windowSize));
}

void QuantileMixing::checkSettings() const {
  detail::requireNonZero(_windowSize, "QuantileMixing", "window_size");
  detail::checkedU32(_outputDim, "QuantileMixing output_dim");
  // frac 0, a frac so small that 1 - frac rounds to 1, or a frac above 1
  // would put the threshold outside the window.
  if (!(_frac > 0 && _frac <= 1) || thresholdPosition() >= _windowSize) {
    throw std::invalid_argument("QuantileMixing frac " + std::to_string(_frac) +
                                " keeps no value of a window of " + std::to_string(_windowSize) +
                                "; frac must lie in (0, 1].");
  }
}

void QuantileMixing::checkRows(const KeshVector& input, const KeshVector& output) const {
  if (!input.isDense()) {
    throw std::invalid_argument("QuantileMixing expects dense input rows.");
  }
  detail::checkRowLength(input, _outputDim, "QuantileMixing input");
  detail::checkRowLength(output, _outputDim, "QuantileMixing output");
  // With this, the windows in selectKept tile the row exactly and none runs past its end.
  if (_outputDim % _windowSize != 0) {
    throw std::invalid_argument(
        "Output dim must be a multiple of window size for QuantileMixing.");
  }
}

void QuantileMixing::selectKept(const KeshVector& input, std::vector<bool>& keep) const {
  const uint64_t k = thresholdPosition();
  // A scratch copy, because nth_element reorders it while the original values decide which
  // positions are kept.
  std::vector<float> window(_windowSize);
  keep.assign(input.len, false);
  for (uint64_t w = 0; w < input.len; w += _windowSize) {
    const float* values = input.activations + w;
    // NaN breaks the ordering the selection needs; it is never kept anyway.
    for (uint64_t i = 0; i < _windowSize; i++) {
      window[i] = std::isnan(values[i]) ? -std::numeric_limits<float>::infinity() : values[i];
    }
    std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(k),
                     window.end());
    const float threshold = window[k];
    for (uint64_t i = 0; i < _windowSize; i++) {
      // A NaN input compares false and is dropped. Ties are all kept: window 3, 1, 3, 2 with k 2
      // orders to 1, 2, 3, 3, giving threshold 3, so both 3s pass. More than window_size - k
      // values can survive.
      keep[w + i] = threshold <= values[i];
    }
  }
}

void QuantileMixing::forward(const ComputationList& inputs, TensorPtr& output,
                             uint32_t index_in_batch, bool /*training*/) {
  const KeshVector& input = inputs.at(0)->tensor()->getVector(index_in_batch);
  KeshVector& out = output->getVector(index_in_batch);
  checkRows(input, out);
  std::vector<bool> keep;
  selectKept(input, keep);
  // Every position is written, so the output row needs no prior zeroing.
  for (uint32_t i = 0; i < input.len; i++) {
    out.activations[i] = keep[i] ? input.activations[i] : 0.0F;
  }
}

void QuantileMixing::backpropagate(ComputationList& inputs, TensorPtr& output,
                                   uint32_t index_in_batch) {
  KeshVector& input = inputs.at(0)->tensor()->getVector(index_in_batch);
  const KeshVector& out = output->getVector(index_in_batch);
  // Returns before the row checks when the input has no gradient buffer to receive gradients.
  if (!input.hasGradients()) {
    return;
  }
  checkRows(input, out);
  std::vector<bool> keep;
  selectKept(input, keep);
  for (uint32_t i = 0; i < input.len; i++) {
    if (keep[i]) {
      // Added, not assigned, so gradients that other consumers put on the same input are kept.
      // Dropped positions get nothing, since their output was a constant 0.
      input.gradients[i] += out.gradients[i];
    }
  }
}

ComputationPtr QuantileMixing::apply(ComputationList inputs) {
  if (inputs.size() != 1) {
    throw std::invalid_argument("QuantileMixing op expects a single input.");
  }
  return applyToInput(inputs[0]);
}

ComputationPtr QuantileMixing::applyToInput(const ComputationPtr& input) {
  if (!input) {
    throw std::invalid_argument("Cannot apply QuantileMixing op to a null input.");
  }
  const uint32_t inputDim = input->dim();
  if (inputDim == 0) {
    throw std::invalid_argument("Cannot apply quantile mixing to input with dim=0.");
  }
  if (_outputDim == 0) {
    _outputDim = inputDim;
  }
  // Example: window 4 with input dim 10 is refused, because the last window would be cut short.
  if (_outputDim % _windowSize != 0) {
    throw std::invalid_argument(
        "Output dim must be a multiple of window size for QuantileMixing.");
  }
  if (inputDim != _outputDim) {
    throw std::invalid_argument("Cannot apply QuantileMixing with output dim " +
                                std::to_string(_outputDim) + " to input with dim " +
                                std::to_string(inputDim) + ".");
  }
  return Computation::make(shared_from_this(), {input});
}

ar::ArchivePtr QuantileMixing::toArchive(bool /*with_optimizer*/) const {
  auto map = baseArchive();
  map->set("type", ar::Value<std::string>::make("quantile_mixing"));
  map->set("output_dim", ar::Value<uint64_t>::make(_outputDim));
  map->set("window_size", ar::Value<uint64_t>::make(_windowSize));
  map->set("frac", ar::Value<float>::make(_frac));
  return map;
}

void QuantileMixing::summary(std::ostream& summary, const ComputationList& inputs,
                             const Computation& output) const {
  summary << "QuantileMixing(" << name() << "): " << inputs.at(0)->name() << " -> "
          << output.name() << "[window_size=" << _windowSize << ", frac=" << _frac << "]";
}

}  // namespace velmora::kesh
