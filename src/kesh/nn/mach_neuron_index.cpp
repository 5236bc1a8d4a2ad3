#include "kesh/nn/mach_neuron_index.hpp"

#include <bit>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "dataset/mach/mach_index.hpp"

namespace velmora::kesh {

MachNeuronIndex::MachNeuronIndex(std::shared_ptr<dataset::mach::MachIndex> machIndex)
    : _machIndex(std::move(machIndex)) {
  if (!_machIndex) {
    throw std::invalid_argument("A MACH neuron index needs a MACH index.");
  }
}

void MachNeuronIndex::query(const KeshVector& input, KeshVector& output,
                            const KeshVector* /*labels*/) {
  const uint32_t k = output.len;
  const uint32_t numBuckets = _machIndex->numBuckets();
  if (k > numBuckets) {
    throw std::invalid_argument("Cannot select " + std::to_string(k) + " active neurons from " +
                                std::to_string(numBuckets) + " MACH buckets.");
  }

  std::unordered_set<uint32_t> selected = _machIndex->nonemptyBuckets();
  if (selected.size() < k) {
    // An empty input has no first value; it seeds with the pattern 0.
    const uint32_t seed = input.len > 0 ? std::bit_cast<uint32_t>(input.activations[0]) : 0;
    std::mt19937 generator(seed);
    const uint32_t draw = static_cast<uint32_t>(generator());
    // With k equal to the bucket count every bucket is taken, from 0.
    uint32_t bucket = numBuckets > k ? draw % (numBuckets - k) : 0;
    // Wrapping past the last bucket keeps every reported position filled;
    // from a start below numBuckets - k the walk only wraps when k equals
    // the bucket count.
    for (uint32_t step = 0; step < numBuckets && selected.size() < k; step++) {
      selected.insert(bucket);
      bucket = (bucket + 1 == numBuckets) ? 0 : bucket + 1;
    }
  }

  uint32_t written = 0;
  for (uint32_t bucket : selected) {
    if (written == k) {
      break;
    }
    output.active_neurons[written++] = bucket;
  }
}

void MachNeuronIndex::summarize(std::ostream& summary) const { summary << "mach_index"; }

ar::ArchivePtr MachNeuronIndex::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("none"));
  return map;
}

}  // namespace velmora::kesh
