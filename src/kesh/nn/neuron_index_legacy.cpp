// The old cereal byte forms of the neuron indexes and the names under which
// old model files registered them. The names and field orders are part of
// saved files: never change them.

#include "archive/cereal_archives.hpp"

#include <stdexcept>
#include <string>

#include "dataset/mach/mach_index.hpp"
#include "hashing/hash_function.hpp"
#include "hashtable/sampled_hash_table.hpp"
#include "kesh/nn/mach_neuron_index.hpp"
#include "kesh/nn/neuron_index.hpp"
#include "kesh/nn/random_sampler.hpp"

namespace velmora::kesh {

namespace {

template <class Archive>
void saveIds(Archive& archive, const std::vector<uint32_t>& ids) {
  archive(cereal::make_size_tag(static_cast<cereal::size_type>(ids.size())));
  archive(cereal::binary_data(ids.data(), ids.size() * sizeof(uint32_t)));
}

// The count is checked against the bytes left before the vector is sized.
template <class Archive>
void loadIds(Archive& archive, std::vector<uint32_t>& ids) {
  cereal::size_type count = 0;
  archive(cereal::make_size_tag(count));
  archive.requireElements(count, sizeof(uint32_t));
  ids.resize(count);
  archive(cereal::binary_data(ids.data(), count * sizeof(uint32_t)));
}

}  // namespace

// Both pointers are written through their family's base type, so the records
// carry the registered class names that old files hold.
template <class Archive>
void LshIndex::saveBody(Archive& archive) const {
  std::shared_ptr<hashtable::HashTable<uint32_t>> table = _hashTable;
  archive(_hashFn, table);
  saveIds(archive, _randNeurons);
  const uint8_t insertLabels = _insertLabelsWhenNotFound ? 1 : 0;
  archive(insertLabels);
}

template <class Archive>
void LshIndex::loadBody(Archive& archive) {
  std::shared_ptr<hashing::HashFunction> hashFn;
  std::shared_ptr<hashtable::HashTable<uint32_t>> table;
  archive(hashFn, table);
  loadIds(archive, _randNeurons);
  uint8_t insertLabels = 0;
  archive(insertLabels);
  if (insertLabels > 1) {
    throw std::invalid_argument("Invalid saved LSH neuron index: label insertion flag " +
                                std::to_string(insertLabels) + " is neither 0 nor 1.");
  }
  _insertLabelsWhenNotFound = insertLabels == 1;
  _hashFn = std::move(hashFn);
  _hashTable = std::dynamic_pointer_cast<hashtable::SampledHashTable>(table);
  if (table && !_hashTable) {
    throw std::invalid_argument(
        "Invalid saved LSH neuron index: its hash table is not a sampled hash table.");
  }
  checkConsistency();
  rememberInputDim();
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(LshIndex)

template <class Archive>
void RandomSampler::saveBody(Archive& archive) const {
  saveIds(archive, _randNeurons);
}

template <class Archive>
void RandomSampler::loadBody(Archive& archive) {
  loadIds(archive, _randNeurons);
  checkPermutation(_randNeurons, "random sampler");
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(RandomSampler)

// The MachIndex is a plain shared-pointer record holding its own old form.
template <class Archive>
void MachNeuronIndex::saveBody(Archive& archive) const {
  archive(_machIndex);
}

template <class Archive>
void MachNeuronIndex::loadBody(Archive& archive) {
  std::shared_ptr<dataset::mach::MachIndex> machIndex;
  archive(machIndex);
  if (!machIndex) {
    throw std::invalid_argument("Invalid saved MACH neuron index: it holds no MACH index.");
  }
  _machIndex = std::move(machIndex);
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(MachNeuronIndex)

}  // namespace velmora::kesh

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::LshIndex, "velmora::kesh::nn::LshIndex")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::RandomSampler, "velmora::kesh::nn::RandomSampler")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::MachNeuronIndex,
                               "velmora::kesh::nn::MachNeuronIndex")

CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::kesh::NeuronIndex, velmora::kesh::LshIndex)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::kesh::NeuronIndex, velmora::kesh::RandomSampler)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::kesh::NeuronIndex, velmora::kesh::MachNeuronIndex)
