/*
 * Stores a graph's per-node feature vectors and neighbour lists, and moves them between the
 * key-value archive form and cereal binary archives. Writers go through insertNode, which is
 * serialised by an OpenMP critical section. featureVector and neighbors read the maps unlocked and
 * throw GraphConstructionError for unknown nodes. toArchive uses the same three keys the archive
 * constructor reads, and save writes the fields in the order load reads them.
 */
#include "data/graph_info.hpp"

#include "archive/cereal_archives.hpp"

#include <cereal/types/unordered_map.hpp>
#include <cereal/types/vector.hpp>

namespace velmora::automl {

GraphInfo::GraphInfo(const ar::Archive& archive)
    : _featureDim(archive.getAs<uint64_t>("feature_dim")),
      _nodeToFeatures(archive.getAs<NodeFeatures>("node_to_features")),
      _nodeToNeighbors(archive.getAs<NodeNeighbors>("node_to_neighbors")) {}

std::shared_ptr<GraphInfo> GraphInfo::fromArchive(const ar::Archive& archive) {
  return std::make_shared<GraphInfo>(archive);
}

ar::ArchivePtr GraphInfo::toArchive() const {
  auto map = ar::Map::make();
  map->set("feature_dim", ar::Value<uint64_t>::make(_featureDim));
  map->set("node_to_features", ar::Value<NodeFeatures>::make(_nodeToFeatures));
  map->set("node_to_neighbors", ar::Value<NodeNeighbors>::make(_nodeToNeighbors));
  return map;
}

void GraphInfo::insertNode(uint64_t node, std::vector<float> features,
                           std::vector<uint64_t> neighbors) {
#pragma omp critical
  {
    // Both maps are updated inside one critical block, so two insertNode calls never interleave
    // between the two maps.
    _nodeToFeatures[node] = std::move(features);
    _nodeToNeighbors[node] = std::move(neighbors);
  }
}

const std::vector<float>& GraphInfo::featureVector(uint64_t node) const {
  auto found = _nodeToFeatures.find(node);
  if (found == _nodeToFeatures.end()) {
    throw GraphConstructionError("No feature vector currently stored for node " +
                                 std::to_string(node));
  }
  return found->second;
}

const std::vector<uint64_t>& GraphInfo::neighbors(uint64_t node) const {
  auto found = _nodeToNeighbors.find(node);
  if (found == _nodeToNeighbors.end()) {
    throw GraphConstructionError("No neighbors vector currently stored for node " +
                                 std::to_string(node));
  }
  return found->second;
}

void GraphInfo::clear() {
  _nodeToFeatures.clear();
  _nodeToNeighbors.clear();
}

template <class Archive>
void GraphInfo::save(Archive& archive) const {
  // This field order is the binary format; reordering it breaks loading of data saved earlier.
  archive(_featureDim, _nodeToFeatures, _nodeToNeighbors);
}

template <class Archive>
void GraphInfo::load(Archive& archive) {
  uint64_t featureDim = 0;
  NodeFeatures nodeToFeatures;
  NodeNeighbors nodeToNeighbors;
  // Reading into locals first means a failing read leaves this object's previous graph untouched.
  archive(featureDim, nodeToFeatures, nodeToNeighbors);
  _featureDim = featureDim;
  _nodeToFeatures = std::move(nodeToFeatures);
  _nodeToNeighbors = std::move(nodeToNeighbors);
}

// Only these archive types get save and load bodies, since the templates are defined in this file;
// any other archive fails to link.
template void GraphInfo::save(cereal::BinaryOutputArchive&) const;
template void GraphInfo::save(cereal::PortableBinaryOutputArchive&) const;
template void GraphInfo::load(serialization::BoundedBinaryInputArchive&);
template void GraphInfo::load(serialization::BoundedPortableBinaryInputArchive&);
// cereal's own readers are registered too, so classes that hold this one
// link for them; the project reads outside bytes only with the bounded ones.
template void GraphInfo::load(cereal::BinaryInputArchive&);
template void GraphInfo::load(cereal::PortableBinaryInputArchive&);

}  // namespace velmora::automl
