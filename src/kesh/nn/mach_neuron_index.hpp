#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

#include "kesh/nn/neuron_index.hpp"

namespace velmora::dataset::mach {
class MachIndex;
}  // namespace velmora::dataset::mach

namespace velmora::kesh {

// The neuron index of a MACH output layer, whose neurons are the buckets of a
// MachIndex: every sample computes the buckets that hold entities, topped up
// with consecutive buckets from a start drawn from the sample. Sees later
// changes of the shared MachIndex at the next query. Never saved: its
// archive is the type "none", and the MACH model installs a new one over its
// restored MachIndex.
class MachNeuronIndex final : public NeuronIndex {
 public:
  explicit MachNeuronIndex(std::shared_ptr<dataset::mach::MachIndex> machIndex);

  // Labels are ignored. Throws std::invalid_argument when more active
  // neurons are asked for than the MachIndex has buckets.
  void query(const KeshVector& input, KeshVector& output, const KeshVector* labels) final;

  void buildIndex(const std::vector<float>& /*weights*/, uint32_t /*dim*/,
                  bool /*forceNewHashFunctions*/) final {}
  void autotuneForNewSparsity(uint32_t /*dim*/, uint32_t /*inputDim*/, float /*sparsity*/,
                              bool /*experimentalAutotune*/) final {}
  void setInsertLabelsIfNotFound() final {}
  void summarize(std::ostream& summary) const final;
  ar::ArchivePtr toArchive() const final;

  const std::shared_ptr<dataset::mach::MachIndex>& machIndex() const { return _machIndex; }

 private:
  VELMORA_LEGACY_CEREAL_MEMBERS
  MachNeuronIndex() = default;

  std::shared_ptr<dataset::mach::MachIndex> _machIndex;
};

}  // namespace velmora::kesh
