#pragma once

// Old model object graphs laid out by hand: shared-pointer records and
// polymorphic type names numbered in the order they first appear, as the
// archive that wrote old files numbered them, and the bodies of the ops,
// computations and losses those files hold. The engine reads these forms but
// writes none of the ops with parameters, so tests build them here.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hashing/tabulation_hash.hpp"
#include "support/bytes.hpp"

namespace velmora::testing {

class LegacyGraph {
 public:
  // `typesBefore` polymorphic type names and `objectsBefore` shared pointers
  // were numbered earlier in the same archive.
  explicit LegacyGraph(uint32_t typesBefore = 0, uint32_t objectsBefore = 0)
      : _typesBefore(typesBefore), _objects(objectsBefore) {}

  Bytes& bytes() { return _bytes; }
  const std::string& str() const { return _bytes.bytes(); }

  // A new shared-pointer record; returns its id.
  uint32_t newObject() {
    _objects++;
    _bytes.u32(0x80000000U | _objects);
    return _objects;
  }
  // A shared-pointer record of an object written earlier.
  LegacyGraph& ref(uint32_t id) {
    _bytes.u32(id);
    return *this;
  }
  // A polymorphic pointer record of type `typeName` (the name on its first
  // use) introducing a new object; returns the object's id.
  uint32_t newPolymorphic(const std::string& typeName) {
    typeWord(typeName);
    return newObject();
  }
  // A polymorphic pointer record of an object written earlier.
  LegacyGraph& polymorphicRef(const std::string& typeName, uint32_t id) {
    typeWord(typeName);
    return ref(id);
  }

  // Makes a cereal output archive that wrote the `typesBefore` types and
  // `objectsBefore` pointers number what it writes next after this graph's
  // records, so that members written by the engine can follow the hand-built
  // bytes in one file. The graph must outlive the archive.
  template <class Archive>
  void continueNumberingIn(Archive& archive) const {
    for (const std::string& name : _typeNames) {
      archive.registerPolymorphicType(name.c_str());
    }
    const uint32_t before = archive.registerSharedPointer(std::make_shared<char>()) & ~0x80000000U;
    for (uint32_t id = before + 1; id <= _objects; id++) {
      archive.registerSharedPointer(std::make_shared<char>());
    }
    if (before > _objects) {
      throw std::logic_error("The archive numbered more pointers than the graph.");
    }
  }

 private:
  void typeWord(const std::string& name) {
    for (size_t i = 0; i < _typeNames.size(); i++) {
      if (_typeNames[i] == name) {
        _bytes.u32(_typesBefore + static_cast<uint32_t>(i) + 1);
        return;
      }
    }
    _typeNames.push_back(name);
    _bytes.u32(0x80000000U | (_typesBefore + static_cast<uint32_t>(_typeNames.size())))
        .str(name);
  }

  Bytes _bytes;
  std::deque<std::string> _typeNames;  // stable addresses for continueNumberingIn
  uint32_t _typesBefore;
  uint32_t _objects;
};

// Writes one pointer record (and the object's body if it is new); returns the
// object's id.
using LegacyWriter = std::function<uint32_t(LegacyGraph&)>;

// A record of an object written earlier.
inline LegacyWriter legacyRef(uint32_t id) {
  return [id](LegacyGraph& graph) {
    graph.ref(id);
    return id;
  };
}

// A polymorphic record of an op (or other object) written earlier.
inline LegacyWriter legacyRef(const std::string& typeName, uint32_t id) {
  return [typeName, id](LegacyGraph& graph) {
    graph.polymorphicRef(typeName, id);
    return id;
  };
}

inline constexpr const char* kOldInputType = "velmora::kesh::nn::ops::Input";
inline constexpr const char* kOldFullyConnectedType = "velmora::kesh::nn::ops::FullyConnected";
inline constexpr const char* kOldConcatenateType = "velmora::kesh::nn::ops::Concatenate";
inline constexpr const char* kOldRobeZType = "velmora::kesh::nn::ops::RobeZ";

// --- Op bodies --------------------------------------------------------------------

inline uint32_t oldInputOp(LegacyGraph& graph, const std::string& name, uint32_t dim) {
  uint32_t id = graph.newPolymorphic(kOldInputType);
  graph.bytes().str(name).u32(dim).u8(1);  // no nonzeros
  return id;
}

// A fully connected layer without optimizer state.
struct OldLayer {
  uint64_t dim = 2;
  uint64_t inputDim = 3;
  uint64_t sparseDim = 2;
  float sparsity = 1.0F;
  uint32_t activation = 1;  // 0 relu, 1 softmax, 2 linear, 3 tanh, 4 sigmoid
  std::vector<float> weights = {1, 2, 3, 4, 5, 6};  // one row of input_dim per neuron
  std::vector<float> biases = {0.5F, -0.5F};
  // The ids of a random-sampler neuron index; none when empty.
  std::vector<uint32_t> randomSampler;
};

// The layer's fields, from the shape to the use_bias flag.
inline void oldLayerFields(LegacyGraph& graph, const OldLayer& layer) {
  graph.bytes().u64(layer.dim).u64(layer.inputDim).u64(layer.sparseDim).f32(layer.sparsity);
  graph.bytes().u32(layer.activation).floats(layer.weights).floats(layer.biases);
  if (layer.randomSampler.empty()) {
    graph.bytes().u32(0);
  } else {
    graph.newPolymorphic("velmora::kesh::nn::RandomSampler");
    graph.bytes().u64(layer.randomSampler.size());
    for (uint32_t id : layer.randomSampler) {
      graph.bytes().u32(id);
    }
  }
  graph.bytes().u8(0).u8(0).u8(0).u8(1);  // not frozen, sparse updates, no optimizer, bias
}

// Rebuild and reconstruct intervals 7 and 11, one and two updates since.
inline uint32_t oldFullyConnectedOp(LegacyGraph& graph, const std::string& name,
                                    const OldLayer& layer) {
  uint32_t id = graph.newPolymorphic(kOldFullyConnectedType);
  graph.bytes().str(name);
  graph.newObject();  // the layer
  oldLayerFields(graph, layer);
  graph.bytes().u32(7).u32(11).u32(1).u32(2);
  return id;
}

inline uint32_t oldConcatenateOp(LegacyGraph& graph, const std::string& name,
                                 const std::vector<uint32_t>& dims) {
  uint32_t id = graph.newPolymorphic(kOldConcatenateType);
  graph.bytes().str(name).u64(dims.size());
  for (uint32_t dim : dims) {
    graph.bytes().u32(dim);
  }
  graph.bytes().u64(dims.size());
  uint32_t offset = 0;
  for (uint32_t dim : dims) {
    graph.bytes().u32(offset);
    offset += dim;
  }
  return id;
}

// A RobeZ op whose hash is the tabulation hash of `seed`, words written out.
struct OldRobeZ {
  uint64_t numLookups = 2;
  uint64_t lookupSize = 2;
  uint64_t logBlockSize = 4;
  uint64_t updateChunkSize = 3;
  uint32_t reduction = 0;  // 0 sum, 1 concat, 2 average
  uint32_t seed = 5;
  // Whole chunks covering 2^logBlockSize + lookupSize floats.
  uint64_t blockSize() const {
    const uint64_t chunk = updateChunkSize == 0 ? 1 : updateChunkSize;
    return ((uint64_t{1} << logBlockSize) + lookupSize + chunk - 1) / chunk * chunk;
  }
  std::vector<float> block;      // blockSize() floats
  std::vector<uint8_t> chunks;   // one byte per chunk: used when saved
};

inline uint32_t oldRobeZOp(LegacyGraph& graph, const std::string& name, const OldRobeZ& robez) {
  uint32_t id = graph.newPolymorphic(kOldRobeZType);
  Bytes& bytes = graph.bytes();
  bytes.str(name).u8(1);  // the layer is present
  bytes.u64(robez.numLookups).u64(robez.lookupSize).u64(robez.numLookups * robez.lookupSize);
  bytes.u64(robez.logBlockSize).u64(robez.updateChunkSize).u32(robez.reduction);
  bytes.u8(1);  // no token count
  bytes.u64(robez.blockSize()).u32(robez.seed);
  for (uint64_t word : hashing::TabulationHash(robez.seed).words()) {
    bytes.u64(word);
  }
  graph.newObject();  // the block
  bytes.floats(robez.block).u64(robez.chunks.size());
  for (uint8_t used : robez.chunks) {
    bytes.u8(used);
  }
  bytes.u8(0).u8(0);  // sparse updates, no optimizer
  return id;
}

// --- Computations, losses and the model record ------------------------------------

// A new computation: its op, its inputs (references or new computations),
// its name.
inline uint32_t oldComputation(LegacyGraph& graph, const LegacyWriter& op,
                               const std::vector<LegacyWriter>& inputs, const std::string& name) {
  uint32_t id = graph.newObject();
  op(graph);
  graph.bytes().u64(inputs.size());
  for (const auto& input : inputs) {
    input(graph);
  }
  graph.bytes().str(name);
  return id;
}

inline uint32_t oldCategoricalCrossEntropy(LegacyGraph& graph, const LegacyWriter& output,
                                           const LegacyWriter& labels) {
  uint32_t id = graph.newPolymorphic("velmora::kesh::nn::loss::CategoricalCrossEntropy");
  output(graph);
  labels(graph);
  return id;
}

// The parts of an old model record (class version 5).
struct OldModel {
  std::string version = "0.9.0+old";
  std::vector<LegacyWriter> inputs;
  std::vector<LegacyWriter> outputs;
  std::vector<LegacyWriter> labels;
  std::vector<LegacyWriter> losses;
  std::vector<LegacyWriter> ops;  // derived data, like the two lists after it
  std::vector<LegacyWriter> ordered;
  std::vector<LegacyWriter> allocated;
  uint32_t trainSteps = 7;
  std::string id = "OLDMODEL";
  uint64_t totalTrainingSamples = 123;
};

// A new model record; returns its id.
inline uint32_t oldModelRecord(LegacyGraph& graph, const OldModel& model) {
  uint32_t id = graph.newObject();
  graph.bytes().u32(5).str(model.version);
  for (const auto* list : {&model.inputs, &model.outputs, &model.labels, &model.losses,
                           &model.ops, &model.ordered, &model.allocated}) {
    graph.bytes().u64(list->size());
    for (const auto& entry : *list) {
      entry(graph);
    }
  }
  graph.bytes().u32(0).u8(1);  // batch size, sparsity in use
  graph.bytes().u32(model.trainSteps).str(model.id).u64(model.totalTrainingSamples);
  return id;
}

}  // namespace velmora::testing
