// The old cereal byte forms of the ops and the fully connected layer, and the
// names under which old model files registered them. The names and field
// orders are part of saved files: never change them.

#include "archive/cereal_archives.hpp"

#include <cereal/types/string.hpp>

#include <limits>
#include <stdexcept>
#include <string>

#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/fully_connected_layer.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/neuron_index.hpp"
#include "kesh/nn/op.hpp"
#include "kesh/train/impl/legacy_io.hpp"

namespace velmora::kesh {

// --- Op part -----------------------------------------------------------------

template <class Archive>
void Op::saveBody(Archive& archive) const {
  archive(_name);
}

template <class Archive>
void Op::loadBody(Archive& archive) {
  archive(_name);
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(Op)

// --- Input -------------------------------------------------------------------

template <class Archive>
void Input::saveBody(Archive& archive) const {
  // The Op part, which is just the name, is written first, then the dimension, so a loader reads
  // the same fields in this order.
  archive(cereal::base_class<Op>(this), _dim);
  // The flag is stored as "absent" (1 when there is no nonzeros count), and loadBody reads it back
  // before it expects the count.
  const uint8_t absent = _nonzeros ? 0 : 1;
  archive(absent);
  if (_nonzeros) {
    archive(*_nonzeros);
  }
}

template <class Archive>
void Input::loadBody(Archive& archive) {
  archive(cereal::base_class<Op>(this), _dim);
  // A dimension of 0 is rejected as soon as it is read, before the optional nonzeros count.
  if (_dim == 0) {
    throw std::invalid_argument("Saved Input op '" + name() + "' has dim 0.");
  }
  if (legacy::loadFlag(archive, "nonzeros absent")) {
    _nonzeros.reset();
  } else {
    uint32_t nonzeros = 0;
    archive(nonzeros);
    _nonzeros = nonzeros;
  }
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(Input)

// --- Fully connected layer ---------------------------------------------------

template <class Archive>
void FullyConnectedLayer::saveBody(Archive& /*archive*/) const {
  // This layer is load-only: trying to save it in the old form always throws.
  throw std::runtime_error(legacy::kLoadOnlyMessage);
}

template <class Archive>
void FullyConnectedLayer::loadBody(Archive& archive) {
  uint32_t activationCode = 0;
  // The five header fields come first, in this fixed order. The sparsity is checked right after
  // them: 0.5 and 1 pass, while 0, 1.2 and NaN fail because a NaN compares false.
  archive(_dim, _inputDim, _sparseDim, _sparsity, activationCode);
  if (!(_sparsity > 0 && _sparsity <= 1)) {
    throw std::invalid_argument("Layer sparsity must be in the range (0.0, 1.0].");
  }
  _activation = activationFunctionFromCode(activationCode);
  legacy::loadNumbers(archive, _weights);
  legacy::loadNumbers(archive, _biases);
  // The shape check runs only after the dimensions, weights and biases have all been read.
  checkShape();

  std::shared_ptr<NeuronIndex> index;
  archive(index);
  // The four flags follow the stored index, always in this order.
  _indexFrozen = legacy::loadFlag(archive, "index_frozen");
  _disableSparseParameterUpdates = legacy::loadFlag(archive, "disable_sparse_parameter_updates");
  _shouldSerializeOptimizer = legacy::loadFlag(archive, "should_serialize_optimizer");
  _useBias = legacy::loadFlag(archive, "use_bias");

  // The two optimizer states are in the file only when the flag is set, the weight state before
  // the bias state. The gradients start at zero, one per parameter.
  if (_shouldSerializeOptimizer) {
    const auto weightState = legacy::loadOptimizerState(archive);
    const auto biasState = legacy::loadOptimizerState(archive);
    _weightOptimizer = Adam::fromLegacyState(weightState, _dim, _inputDim);
    _biasOptimizer = Adam::fromLegacyState(biasState, _dim, 1);
    _weightGradients.assign(_weights.size(), 0.0F);
    _biasGradients.assign(_biases.size(), 0.0F);
  }

  // A stored index must fit this layer before it is installed. A null index leaves _neuronIndex as
  // it was.
  if (index) {
    checkIndexFits(*index);
    _neuronIndex = std::move(index);
  }
  _prevIsActive = BitVector(_inputDim);
  _isActive = BitVector(_dim);
  // A dense layer (sparsity 1) needs no index. A sparse layer with none gets the fallback.
  if (!_neuronIndex && _sparsity < 1) {
    installFallbackIndex();
  }
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(FullyConnectedLayer)

// --- FullyConnected ------------------------------------------------------------

template <class Archive>
void FullyConnected::saveBody(Archive& archive) const {
  // Save and load read and write the same fields in the same order.
  archive(cereal::base_class<Op>(this), _kernel, _rebuildHashTables, _reconstructHashFunctions,
          _updatesSinceRebuild, _updatesSinceReconstruct);
}

template <class Archive>
void FullyConnected::loadBody(Archive& archive) {
  archive(cereal::base_class<Op>(this), _kernel, _rebuildHashTables, _reconstructHashFunctions,
          _updatesSinceRebuild, _updatesSinceReconstruct);
  // A loaded FullyConnected op must hold a layer.
  if (!_kernel) {
    throw std::invalid_argument("Saved FullyConnected op '" + name() + "' holds no layer.");
  }
}

VELMORA_DEFINE_LEGACY_CEREAL_MEMBERS(FullyConnected)

}  // namespace velmora::kesh

// These registered names differ from the C++ namespace. They are keys inside saved files.
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::FullyConnected,
                               "velmora::kesh::nn::ops::FullyConnected")
CEREAL_REGISTER_TYPE_WITH_NAME(velmora::kesh::Input, "velmora::kesh::nn::ops::Input")
