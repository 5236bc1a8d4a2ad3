#pragma once

// Old model object graphs laid out by hand: shared-pointer records and
// polymorphic type names numbered in the order they first appear, as the
// archive that wrote old files numbered them, and the bodies of the ops,
// computations, losses and models those files hold. The engine reads these
// forms but writes none of the ops with parameters, so tests build them here.
//
// Pieces are writers: functions that write one pointer record (with the
// object's body when it is new) and return the object's id. A graph is
// written depth first, so a writer nests the writers of its members.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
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
  void ref(uint32_t id) { _bytes.u32(id); }
  // A polymorphic pointer record of type `typeName` (the name on its first
  // use) introducing a new object; returns the object's id.
  uint32_t newPolymorphic(const std::string& typeName) {
    typeWord(typeName);
    return newObject();
  }
  // A polymorphic pointer record of an object written earlier.
  void polymorphicRef(const std::string& typeName, uint32_t id) {
    typeWord(typeName);
    ref(id);
  }

  // Makes a cereal output archive that has numbered `typesBefore` types and
  // `objectsBefore` pointers number what it writes next after this graph's
  // records, so that members the engine writes can follow the hand-built
  // bytes in one file. The graph must outlive the archive.
  template <class Archive>
  void continueNumberingIn(Archive& archive) const {
    for (const std::string& name : _typeNames) {
      archive.registerPolymorphicType(name.c_str());
    }
    uint32_t next = archive.registerSharedPointer(std::make_shared<char>()) & ~0x80000000U;
    if (next > _objects) {
      throw std::logic_error("The archive has numbered more pointers than the graph.");
    }
    while (next < _objects) {
      next = archive.registerSharedPointer(std::make_shared<char>()) & ~0x80000000U;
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
    _bytes.u32(0x80000000U | (_typesBefore + static_cast<uint32_t>(_typeNames.size())));
    _bytes.str(name);
  }

  Bytes _bytes;
  std::deque<std::string> _typeNames;  // stable addresses for continueNumberingIn
  uint32_t _typesBefore;
  uint32_t _objects;
};

using LegacyWriter = std::function<uint32_t(LegacyGraph&)>;

// The id an object gets when it is written, for references written later.
class LegacyId {
 public:
  uint32_t get() const {
    if (*_id == 0) {
      throw std::logic_error("An object is referred to before it is written.");
    }
    return *_id;
  }
  void set(uint32_t id) const { *_id = id; }

 private:
  std::shared_ptr<uint32_t> _id = std::make_shared<uint32_t>(0);
};

// `writer`, keeping the id of what it writes in `id`.
inline LegacyWriter remember(const LegacyId& id, LegacyWriter writer) {
  return [id, writer = std::move(writer)](LegacyGraph& graph) {
    id.set(writer(graph));
    return id.get();
  };
}

// A record of an object written earlier.
inline LegacyWriter legacyRef(const LegacyId& id) {
  return [id](LegacyGraph& graph) {
    graph.ref(id.get());
    return id.get();
  };
}

// A polymorphic record of an object (an op) written earlier.
inline LegacyWriter legacyRef(const std::string& typeName, const LegacyId& id) {
  return [typeName, id](LegacyGraph& graph) {
    graph.polymorphicRef(typeName, id.get());
    return id.get();
  };
}

inline constexpr const char* kOldInputType = "velmora::kesh::nn::ops::Input";
inline constexpr const char* kOldFullyConnectedType = "velmora::kesh::nn::ops::FullyConnected";
inline constexpr const char* kOldConcatenateType = "velmora::kesh::nn::ops::Concatenate";
inline constexpr const char* kOldRobeZType = "velmora::kesh::nn::ops::RobeZ";
inline constexpr const char* kOldCategoricalCrossEntropyType =
    "velmora::kesh::nn::loss::CategoricalCrossEntropy";

// --- Op bodies --------------------------------------------------------------------

// One old optimizer state, present: the momentum, a value that is read and
// dropped, the velocity.
inline Bytes& oldAdamState(Bytes& bytes, const std::vector<float>& momentum,
                           const std::vector<float>& velocity) {
  return bytes.u8(0).floats(momentum).floats({9.0F}).floats(velocity);
}

// An Input op of `dim`, without a nonzeros count.
inline LegacyWriter oldInput(const std::string& name, uint32_t dim) {
  return [name, dim](LegacyGraph& graph) {
    uint32_t id = graph.newPolymorphic(kOldInputType);
    graph.bytes().str(name).u32(dim).u8(1);
    return id;
  };
}

// The fields of a fully connected layer.
struct OldLayer {
  uint64_t dim = 2;
  uint64_t inputDim = 3;
  uint64_t sparseDim = 2;
  float sparsity = 1.0F;
  uint32_t activation = 1;  // 0 relu, 1 softmax, 2 linear, 3 tanh, 4 sigmoid
  std::vector<float> weights = {1, 2, 3, 4, 5, 6};  // a row of input_dim per neuron
  std::vector<float> biases = {0.5F, -0.5F};
  // The ids of a random-sampler neuron index; no index when empty.
  std::vector<uint32_t> randomSampler;
  // With the optimizer: the weights' state, then the biases' state unless
  // `biasStateAbsent` is 1 (other values than 0 and 1 are damage).
  bool withOptimizer = false;
  std::vector<float> weightMomentum;
  std::vector<float> weightVelocity;
  uint8_t biasStateAbsent = 0;
  std::vector<float> biasMomentum = {0.25F, 0.75F};
  std::vector<float> biasVelocity = {3.0F, 4.0F};
  // The FullyConnected op's rebuild and reconstruct intervals and the updates
  // since each.
  uint32_t rebuild = 7;
  uint32_t reconstruct = 11;
  uint32_t sinceRebuild = 1;
  uint32_t sinceReconstruct = 2;
};

// The layer's body: shape, parameters, index, flags and optimizer state.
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
  // Not frozen, sparse updates allowed, optimizer state, bias.
  graph.bytes().u8(0).u8(0).u8(layer.withOptimizer ? 1 : 0).u8(1);
  if (layer.withOptimizer) {
    oldAdamState(graph.bytes(), layer.weightMomentum, layer.weightVelocity);
    graph.bytes().u8(layer.biasStateAbsent);
    if (layer.biasStateAbsent == 0) {
      graph.bytes().floats(layer.biasMomentum).floats({}).floats(layer.biasVelocity);
    }
  }
}

// A FullyConnected op holding its layer by shared pointer.
inline LegacyWriter oldFullyConnected(const std::string& name, const OldLayer& layer) {
  return [name, layer](LegacyGraph& graph) {
    uint32_t id = graph.newPolymorphic(kOldFullyConnectedType);
    graph.bytes().str(name);
    graph.newObject();
    oldLayerFields(graph, layer);
    graph.bytes().u32(layer.rebuild).u32(layer.reconstruct);
    graph.bytes().u32(layer.sinceRebuild).u32(layer.sinceReconstruct);
    return id;
  };
}

// A Concatenate op with offsets that are the running sums of `dims`.
inline LegacyWriter oldConcatenate(const std::string& name, const std::vector<uint32_t>& dims) {
  return [name, dims](LegacyGraph& graph) {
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
  };
}

// A RobeZ op whose hash is the tabulation hash of `seed`, words written out.
struct OldRobeZ {
  uint64_t numLookups = 2;
  uint64_t lookupSize = 2;
  uint64_t logBlockSize = 4;
  uint64_t updateChunkSize = 3;
  uint32_t reduction = 0;  // 0 sum, 1 concat, 2 average
  uint32_t seed = 5;
  std::vector<float> block;     // blockSize() floats
  std::vector<uint8_t> chunks;  // one byte per chunk of the block: used when saved

  // Whole chunks covering 2^logBlockSize + lookupSize floats.
  uint64_t blockSize() const {
    const uint64_t chunk = updateChunkSize == 0 ? 1 : updateChunkSize;
    return ((uint64_t{1} << logBlockSize) + lookupSize + chunk - 1) / chunk * chunk;
  }
};

inline LegacyWriter oldRobeZ(const std::string& name, const OldRobeZ& robez) {
  return [name, robez](LegacyGraph& graph) {
    uint32_t id = graph.newPolymorphic(kOldRobeZType);
    Bytes& bytes = graph.bytes();
    bytes.str(name).u8(1);  // the layer is present
    bytes.u64(robez.numLookups).u64(robez.lookupSize).u64(robez.numLookups * robez.lookupSize);
    bytes.u64(robez.logBlockSize).u64(robez.updateChunkSize).u32(robez.reduction);
    bytes.u8(1);  // no token count
    bytes.u64(robez.blockSize()).u32(robez.seed);
    // Named: a range-for over a temporary's words() would read a destroyed table.
    const hashing::TabulationHash tabulation(robez.seed);
    for (uint64_t word : tabulation.words()) {
      bytes.u64(word);
    }
    graph.newObject();  // the block
    bytes.floats(robez.block).u64(robez.chunks.size());
    for (uint8_t used : robez.chunks) {
      bytes.u8(used);
    }
    bytes.u8(0).u8(0);  // sparse updates allowed, no optimizer
    return id;
  };
}

// --- Computations, losses and the model ----------------------------------------------

// A new computation: its op, its inputs, its name.
inline LegacyWriter oldComputation(LegacyWriter op, std::vector<LegacyWriter> inputs,
                                   const std::string& name) {
  return [op = std::move(op), inputs = std::move(inputs), name](LegacyGraph& graph) {
    uint32_t id = graph.newObject();
    op(graph);
    graph.bytes().u64(inputs.size());
    for (const auto& input : inputs) {
      input(graph);
    }
    graph.bytes().str(name);
    return id;
  };
}

inline LegacyWriter oldCategoricalCrossEntropy(LegacyWriter output, LegacyWriter labels) {
  return [output = std::move(output), labels = std::move(labels)](LegacyGraph& graph) {
    uint32_t id = graph.newPolymorphic(kOldCategoricalCrossEntropyType);
    output(graph);
    labels(graph);
    return id;
  };
}

// The parts of an old model body.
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

// The class version, then the body.
inline void oldModelBody(LegacyGraph& graph, const OldModel& model, uint32_t classVersion = 5) {
  graph.bytes().u32(classVersion).str(model.version);
  for (const auto* list : {&model.inputs, &model.outputs, &model.labels, &model.losses,
                           &model.ops, &model.ordered, &model.allocated}) {
    graph.bytes().u64(list->size());
    for (const auto& entry : *list) {
      entry(graph);
    }
  }
  graph.bytes().u32(0).u8(1);  // batch size, sparsity in use
  graph.bytes().u32(model.trainSteps).str(model.id).u64(model.totalTrainingSamples);
}

// A model held by shared pointer.
inline LegacyWriter oldModelRecord(OldModel model) {
  return [model = std::move(model)](LegacyGraph& graph) {
    uint32_t id = graph.newObject();
    oldModelBody(graph, model);
    return id;
  };
}

// The model old files of several kinds hold: a dense input feeding a fully
// connected layer (softmax in the default layer) that holds its label as a
// last input, as old files stored it, and a categorical cross-entropy over
// the two. The Input ops' dims are given apart from the layer's shape, so
// that files where they disagree can be built. `input` keeps the id of the
// input computation, for references written after the model.
inline OldModel oldSoftmaxModel(const OldLayer& layer, uint32_t inputDim, uint32_t labelDim,
                                const LegacyId& input = LegacyId()) {
  LegacyId output;
  LegacyId label;
  LegacyId op;
  OldModel model;
  model.inputs = {remember(input, oldComputation(oldInput("old_input", inputDim), {}, "tensor_1"))};
  auto labels = remember(label, oldComputation(oldInput("old_label", labelDim), {}, "tensor_3"));
  auto fullyConnected = remember(op, oldFullyConnected("old_fc", layer));
  model.outputs = {
      remember(output, oldComputation(fullyConnected, {legacyRef(input), labels}, "tensor_2"))};
  model.labels = {legacyRef(label)};
  model.losses = {oldCategoricalCrossEntropy(legacyRef(output), legacyRef(label))};
  model.ops = {legacyRef(kOldFullyConnectedType, op)};
  model.ordered = {legacyRef(output)};
  model.allocated = {legacyRef(output)};
  return model;
}

}  // namespace velmora::testing
