#pragma once

// Narrow seismic networks and patch arrays for the seismic tests. The
// networks have the ops, names and order of the real ones with a patch layer
// a few dozen neurons wide, so a test builds them in milliseconds.

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/input.hpp"
#include "kesh/nn/patch_ops.hpp"
#include "kesh/nn/tensor.hpp"
#include "kesh/seismic/seismic_base.hpp"
#include "kesh/seismic/seismic_embedding.hpp"
#include "kesh/train/computation.hpp"
#include "kesh/train/loss.hpp"
#include "kesh/train/model.hpp"
#include "kesh/train/optimizer.hpp"
#include "support/test_support.hpp"

namespace velmora::kesh::seismic::testing {

using velmora::testing::messageOf;
using velmora::testing::TempFile;

// Subcube (4, 4, 4) cut into (2, 2, 2) patches: 8 patches of 8 values.
inline SubcubeGeometry smallGeometry() {
  return SubcubeGeometry({4, 4, 4}, {2, 2, 2}, std::nullopt);
}

// input -> "patch_emb" (patchWidth per patch, relu) -> "patch_sum" -> "emb"
// (embeddingDim, tanh) -> decoder (decoderDim, softmax), CCE, Adam.
inline ModelPtr narrowPatchNetwork(const SubcubeGeometry& geometry, uint32_t embeddingDim = 6,
                                   uint32_t decoderDim = 40, uint32_t patchWidth = 24) {
  auto input = Input::make(static_cast<uint32_t>(geometry.inputDim()));
  auto patchEmbedding = PatchEmbedding::make(patchWidth, geometry.patchSize(),
                                             geometry.nPatches(), 1.0F, "relu", nullptr, true, 4,
                                             100);
  patchEmbedding->setName("patch_emb");
  auto patchSum = PatchSum::make(geometry.nPatches(), patchWidth);
  patchSum->setName("patch_sum");
  auto embedding = FullyConnected::make(embeddingDim, patchWidth, 1.0F, "tanh", nullptr, true, 4,
                                        100);
  embedding->setName("emb");
  auto embedded =
      embedding->applyToInput(patchSum->applyToInput(patchEmbedding->applyToInput(input)));
  auto output = FullyConnected::make(decoderDim, embeddingDim, 1.0F, "softmax", nullptr, true, 4,
                                     100)
                    ->applyToInput(embedded);
  auto loss = CategoricalCrossEntropy::make(output, Input::make(decoderDim));
  return Model::make({input}, {output}, {loss}, {}, AdamFactory::make(0.9F, 0.999F, 1e-7F));
}

inline std::shared_ptr<SeismicEmbedding> narrowEmbedding(uint32_t embeddingDim = 6) {
  return std::make_shared<SeismicEmbedding>(smallGeometry(),
                                            narrowPatchNetwork(smallGeometry(), embeddingDim));
}

// A C-ordered float32 array of random values and a view of it.
class Floats {
 public:
  explicit Floats(std::vector<uint64_t> shape, uint32_t seed = 7) : _shape(std::move(shape)) {
    uint64_t count = 1;
    for (uint64_t extent : _shape) {
      count *= extent;
    }
    std::mt19937 generator(seed);
    for (uint64_t i = 0; i < count; i++) {
      _values.push_back(static_cast<float>(generator() % 1000) / 1000.0F);
    }
  }

  FloatArrayView view() const {
    FloatArrayView view{_values.data(), _shape, {}};
    int64_t stride = sizeof(float);
    view.strides.assign(_shape.size(), 0);
    for (size_t axis = _shape.size(); axis-- > 0;) {
      view.strides[axis] = stride;
      stride *= static_cast<int64_t>(_shape[axis]);
    }
    return view;
  }

  std::vector<float>& values() { return _values; }

 private:
  std::vector<uint64_t> _shape;
  std::vector<float> _values;
};

// n subcubes of the geometry.
inline Floats subcubes(const SubcubeGeometry& geometry, uint64_t n, uint32_t seed = 7) {
  return Floats({n, geometry.nPatches(), geometry.patchSize()}, seed);
}

// One metadata entry per subcube, spread over one volume.
inline std::vector<SubcubeMetadata> metadataFor(uint64_t n, const std::string& volume = "v") {
  std::vector<SubcubeMetadata> metadata;
  for (uint64_t i = 0; i < n; i++) {
    metadata.push_back({volume, 40 * i, 8 * (i % 3), 0});
  }
  return metadata;
}

// Row-major values of a dense tensor.
inline std::vector<float> denseValues(const TensorPtr& tensor) {
  const float* data = tensor->activationsPtr();
  return std::vector<float>(data, data + tensor->batchSize() * tensor->dim());
}

// Copies of the parameters of an op.
inline std::vector<std::vector<float>> parametersOf(const OpPtr& op) {
  std::vector<std::vector<float>> copies;
  for (auto* parameter : op->parameters()) {
    copies.push_back(*parameter);
  }
  return copies;
}

}  // namespace velmora::kesh::seismic::testing
