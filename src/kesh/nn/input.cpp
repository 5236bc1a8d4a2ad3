/*
 * Implements Input, the graph's source op. It only reports its dim and its optional fixed nonzeros
 * and prints a summary line. Every training, apply and serialisation method throws
 * std::runtime_error, because the model places input tensors into the computation directly. Each
 * Input built through the public constructor takes the next value of a shared atomic counter for
 * its default name.
 */
#include "kesh/nn/input.hpp"

#include <atomic>
#include <ostream>
#include <stdexcept>

#include "kesh/train/computation.hpp"

namespace velmora::kesh {

namespace {
// One counter is shared by every Input in the process; it is atomic, so concurrent constructions
// do not race on it.
std::atomic<uint32_t> inputCounter{0};
}  // namespace

Input::Input(uint32_t dim, std::optional<uint32_t> nonzeros)
    : Op(nextDefaultName("input_", inputCounter)), _dim(dim), _nonzeros(nonzeros) {}

Input::Input() : Op("unnamed-op") {}

ComputationPtr Input::make(uint32_t dim, std::optional<uint32_t> nonzeros) {
  // The computation gets an empty input list, so an Input never has predecessors in the graph.
  return Computation::make(std::make_shared<Input>(dim, nonzeros), {});
}

void Input::forward(const ComputationList& /*inputs*/, TensorPtr& /*output*/,
                    uint32_t /*index_in_batch*/, bool /*training*/) {
  throw std::runtime_error("Forward should not be called on input op.");
}

void Input::backpropagate(ComputationList& /*inputs*/, TensorPtr& /*output*/,
                          uint32_t /*index_in_batch*/) {
  throw std::runtime_error("Backpropagate should not be called on input op.");
}

void Input::updateParameters(float /*learning_rate*/, uint32_t /*train_steps*/) {
  throw std::runtime_error("UpdateParameters should not be called on input op.");
}

void Input::initOptimizer(const OptimizerFactoryPtr& /*optimizer_factory*/,
                          bool /*replace_existing*/) {
  throw std::runtime_error("InitOptimizer should not be called on input op.");
}

// use_sparsity is ignored; the fixed nonzeros count, or its absence, is reported either way.
std::optional<uint32_t> Input::nonzeros(const ComputationList& /*inputs*/,
                                        bool /*use_sparsity*/) const {
  return _nonzeros;
}

ComputationPtr Input::apply(ComputationList /*inputs*/) {
  throw std::runtime_error("apply should not be called on Input.");
}

ar::ArchivePtr Input::toArchive(bool /*with_optimizer*/) const {
  throw std::runtime_error("toArchive should not be called on Input.");
}

void Input::summary(std::ostream& summary, const ComputationList& /*inputs*/,
                    const Computation& output) const {
  // Only the dim is printed; nonzeros do not appear in the summary.
  summary << "Input -> " << output.name() << " [dim=" << _dim << "]";
}

}  // namespace velmora::kesh
