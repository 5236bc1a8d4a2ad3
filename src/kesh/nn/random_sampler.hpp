#pragma once

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "kesh/nn/neuron_index.hpp"

namespace velmora::kesh {

// Neuron index that does not look at the weights. A sample gets its label
// neurons first; the rest come from one shuffled ordering of every neuron id,
// made once, read as a run of consecutive positions. Where that run starts is
// derived from the first value of the input alone.
class RandomSampler final : public NeuronIndex {
 public:
  // The permutation of 0 .. dim - 1, shuffled with a seed from
  // seeding::drawSeed.
  explicit RandomSampler(uint32_t dim);

  // Reads "rand_neurons", which must be a permutation.
  explicit RandomSampler(const ar::Archive& archive);

  // The labels (each once, at most output.len of them), then the window,
  // skipping neurons that are already labels.
  void query(const KeshVector& input, KeshVector& output, const KeshVector* labels) final;

  void buildIndex(const std::vector<float>& /*weights*/, uint32_t /*dim*/,
                  bool /*forceNewHashFunctions*/) final {}
  void autotuneForNewSparsity(uint32_t /*dim*/, uint32_t /*inputDim*/, float /*sparsity*/,
                              bool /*experimentalAutotune*/) final {}
  void setInsertLabelsIfNotFound() final {}
  void summarize(std::ostream& summary) const final;
  ar::ArchivePtr toArchive() const final;

  const std::vector<uint32_t>& randNeurons() const { return _randNeurons; }
  uint32_t numNeurons() const { return static_cast<uint32_t>(_randNeurons.size()); }

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  RandomSampler() = default;

  std::vector<uint32_t> _randNeurons;
};

}  // namespace velmora::kesh
