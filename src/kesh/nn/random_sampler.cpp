#include "kesh/nn/random_sampler.hpp"

#include <algorithm>
#include <bit>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace velmora::kesh {

RandomSampler::RandomSampler(uint32_t dim) : _randNeurons(shuffledNeuronIds(dim)) {}

RandomSampler::RandomSampler(const ar::Archive& archive)
    : _randNeurons(archive.getAs<std::vector<uint32_t>>("rand_neurons")) {
  checkPermutation(_randNeurons, "random sampler");
}

void RandomSampler::query(const KeshVector& input, KeshVector& output, const KeshVector* labels) {
  const uint32_t k = output.len;
  const uint64_t n = _randNeurons.size();
  if (k > n) {
    throw std::invalid_argument("Cannot select " + std::to_string(k) + " active neurons from " +
                                std::to_string(n) + " neurons.");
  }
  uint32_t* out = output.active_neurons;

  // Labels first, each once. Few labels are searched in place; many get a set
  // so that the window below stays linear.
  constexpr uint32_t kLinearSearchLimit = 32;
  std::unordered_set<uint32_t> labelSet;
  uint32_t numLabels = 0;
  auto isLabel = [&](uint32_t id) {
    if (numLabels <= kLinearSearchLimit) {
      return std::find(out, out + numLabels, id) != out + numLabels;
    }
    return labelSet.count(id) > 0;
  };
  if (labels != nullptr && !labels->isDense()) {
    for (uint32_t i = 0; i < labels->len && numLabels < k; i++) {
      const uint32_t label = labels->active_neurons[i];
      if (label >= n) {
        throw std::invalid_argument("Label neuron " + std::to_string(label) +
                                    " is not below the layer dimension " + std::to_string(n) +
                                    ".");
      }
      if (isLabel(label)) {
        continue;
      }
      out[numLabels++] = label;
      if (numLabels > kLinearSearchLimit) {
        if (labelSet.empty()) {
          labelSet.insert(out, out + numLabels);
        } else {
          labelSet.insert(label);
        }
      }
    }
  }
  if (numLabels == k) {
    return;
  }

  // An empty input has no first value; it starts from the pattern 0.
  const uint32_t bits = input.len > 0 ? std::bit_cast<uint32_t>(input.activations[0]) : 0;
  uint64_t position = mixFillStart(bits) % n;
  uint32_t written = numLabels;
  // At most n - numLabels window ids are labels, and k <= n, so one pass over
  // the permutation fills the output.
  for (uint64_t step = 0; step < n && written < k; step++) {
    const uint32_t id = _randNeurons[position];
    if (numLabels == 0 || !isLabel(id)) {
      out[written++] = id;
    }
    position = (position + 1 == n) ? 0 : position + 1;
  }
}

void RandomSampler::summarize(std::ostream& summary) const { summary << "random"; }

ar::ArchivePtr RandomSampler::toArchive() const {
  auto map = ar::Map::make();
  map->set("type", ar::Value<std::string>::make("random_sampler"));
  map->set("rand_neurons", ar::Value<std::vector<uint32_t>>::make(_randNeurons));
  return map;
}

}  // namespace velmora::kesh
