#pragma once

// Private to kesh/seismic: the three named ops that every seismic model's
// network starts with, found in a model by name, and the optimizer every
// seismic model uses.

#include <memory>
#include <string>

#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/patch_ops.hpp"
#include "kesh/train/model.hpp"
#include "kesh/train/optimizer.hpp"

namespace velmora::kesh::seismic {

// The op names that fine-tuning and the classifier look up.
inline const std::string kPatchEmbeddingName = "patch_emb";
inline const std::string kPatchSumName = "patch_sum";
inline const std::string kEmbeddingName = "emb";

// Adam with the constants of every seismic model.
inline OptimizerFactoryPtr patchNetworkOptimizer() {
  return AdamFactory::make(0.9F, 0.999F, 1e-7F);
}

// The ops "patch_emb", "patch_sum" and "emb" of a model (shared, not copied).
struct PatchNetwork {
  std::shared_ptr<PatchEmbedding> patchEmbedding;
  std::shared_ptr<PatchSum> patchSum;
  std::shared_ptr<FullyConnected> embedding;

  // Throws std::invalid_argument "Could not find op with name '...'." for a
  // missing op and names the expected type for an op of another type;
  // nothing is changed either way.
  static PatchNetwork of(const Model& model);

  // The three ops applied in order to `input`; returns the embedding.
  ComputationPtr applyTo(const ComputationPtr& input) const;

  // Stops (or resumes) parameter updates of the three ops, in every model
  // that uses them.
  void setTrainable(bool trainable) const;
};

}  // namespace velmora::kesh::seismic
