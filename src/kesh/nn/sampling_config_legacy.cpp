// The old cereal byte forms of the sampling configurations (binary and
// portable binary) and the names under which old model files registered them.
// The names and field orders are part of saved files: never change them.

#include "archive/cereal_archives.hpp"

#include <stdexcept>
#include <string>

#include "kesh/nn/sampling_config.hpp"

namespace velmora::kesh {

// The optional permutation count is a byte that is 1 when it is absent,
// followed by the count only when that byte is 0.
template <class Archive>
void DWTASamplingConfig::saveBody(Archive& archive) const {
  archive(_numTables, _hashesPerTable, _rangePow, _binsize, _reservoirSize);
  const uint8_t absent = _permutations ? 0 : 1;
  archive(absent);
  if (_permutations) {
    archive(*_permutations);
  }
}

template <class Archive>
void DWTASamplingConfig::loadBody(Archive& archive) {
  archive(_numTables, _hashesPerTable, _rangePow, _binsize, _reservoirSize);
  uint8_t absent = 1;
  archive(absent);
  if (absent > 1) {
    throw std::invalid_argument("Invalid saved DWTA sampling configuration: permutations flag " +
                                std::to_string(absent) + " is neither 0 nor 1.");
  }
  _permutations.reset();
  if (absent == 0) {
    uint32_t permutations = 0;
    archive(permutations);
    _permutations = permutations;
  }
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(DWTASamplingConfig)

template <class Archive>
void FastSRPSamplingConfig::saveBody(Archive& archive) const {
  archive(_numTables, _hashesPerTable, _reservoirSize);
}

template <class Archive>
void FastSRPSamplingConfig::loadBody(Archive& archive) {
  archive(_numTables, _hashesPerTable, _reservoirSize);
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(FastSRPSamplingConfig)

template <class Archive>
void RandomSamplingConfig::saveBody(Archive& /*archive*/) const {}

template <class Archive>
void RandomSamplingConfig::loadBody(Archive& /*archive*/) {}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(RandomSamplingConfig)

}  // namespace velmora::kesh

CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::DWTASamplingConfig,
                               "velmora::kesh::DWTASamplingConfig")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::FastSRPSamplingConfig,
                               "velmora::kesh::FastSRPSamplingConfig")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::RandomSamplingConfig,
                               "velmora::kesh::RandomSamplingConfig")

CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::kesh::SamplingConfig,
                                     velmora::kesh::DWTASamplingConfig)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::kesh::SamplingConfig,
                                     velmora::kesh::FastSRPSamplingConfig)
CEREAL_REGISTER_POLYMORPHIC_RELATION(velmora::kesh::SamplingConfig,
                                     velmora::kesh::RandomSamplingConfig)
