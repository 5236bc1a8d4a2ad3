#pragma once

// The node graph of a graph model: for every known node its numerical
// feature vector and its neighbour ids. It lives in the transformation State
// (the graph transformations write and read it) and is saved with it, so it
// sits here in data/ although the graph model's front end owns its use.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/archive.hpp"

namespace velmora::automl {

// "The model's stored graph is in an unexpected state: <what>".
class GraphConstructionError : public std::runtime_error {
 public:
  explicit GraphConstructionError(const std::string& what)
      : std::runtime_error("The model's stored graph is in an unexpected state: " + what) {}
};

class GraphInfo {
 public:
  using NodeFeatures = std::unordered_map<uint64_t, std::vector<float>>;
  using NodeNeighbors = std::unordered_map<uint64_t, std::vector<uint64_t>>;

  explicit GraphInfo(uint64_t featureDim) : _featureDim(featureDim) {}
  // "feature_dim", "node_to_features", "node_to_neighbors".
  explicit GraphInfo(const ar::Archive& archive);
  // Only for loading the old binary form.
  GraphInfo() = default;

  static std::shared_ptr<GraphInfo> make(uint64_t featureDim) {
    return std::make_shared<GraphInfo>(featureDim);
  }
  static std::shared_ptr<GraphInfo> fromArchive(const ar::Archive& archive);
  ar::ArchivePtr toArchive() const;

  uint64_t featureDim() const { return _featureDim; }

  // Stores both lists under the node, replacing what it had. Runs inside the
  // program's unnamed OpenMP critical section, so concurrent insertions are
  // serialised.
  void insertNode(uint64_t node, std::vector<float> features, std::vector<uint64_t> neighbors);

  // Throw GraphConstructionError "... No feature vector (neighbors vector)
  // currently stored for node <id>" for an unknown node. No lock: valid until
  // the next insertion or clear.
  const std::vector<float>& featureVector(uint64_t node) const;
  const std::vector<uint64_t>& neighbors(uint64_t node) const;

  // Forgets every node; featureDim stays.
  void clear();

  const NodeFeatures& nodeToFeatures() const { return _nodeToFeatures; }
  const NodeNeighbors& nodeToNeighbors() const { return _nodeToNeighbors; }

  // Old binary form: featureDim, then the two maps (count, then id and list
  // per entry). Instantiated in the .cpp for the binary archives.
  template <class Archive>
  void save(Archive& archive) const;
  template <class Archive>
  void load(Archive& archive);

 private:
  uint64_t _featureDim = 0;
  NodeFeatures _nodeToFeatures;
  NodeNeighbors _nodeToNeighbors;
};

using GraphInfoPtr = std::shared_ptr<GraphInfo>;

}  // namespace velmora::automl
