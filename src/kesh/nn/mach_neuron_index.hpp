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

// Chooses the active neurons of a MACH output layer, where neuron k is bucket
// k of a MachIndex. For each sample it activates the non-empty buckets (those
// that contain at least one entity) and, if room is left, fills up with a run
// of neighbouring buckets, wrapping past the last one to bucket 0, whose
// starting bucket is derived from the sample.
// The MachIndex is shared, so edits to it show up in the next query. This
// index holds no state worth saving: it archives as type "none", and on load
// the MACH model creates a fresh one around the MachIndex it restored.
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
