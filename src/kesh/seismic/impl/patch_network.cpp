/*
 * Looks up the three leading ops of a seismic network by name and type in a model, applies them in
 * order to an input, and switches their trainability together.
 */
#include "kesh/seismic/impl/patch_network.hpp"

#include <stdexcept>

namespace velmora::kesh::seismic {

namespace {

template <class T>
std::shared_ptr<T> opOfType(const Model& model, const std::string& name,
                            const std::string& type) {
  // dynamic_pointer_cast gives null for an op of another type, which is turned into an error
  // naming the expected type.
  auto op = std::dynamic_pointer_cast<T>(model.getOp(name));
  if (!op) {
    throw std::invalid_argument("Expected the op named '" + name + "' to be a " + type + ".");
  }
  return op;
}

}  // namespace

PatchNetwork PatchNetwork::of(const Model& model) {
  // Lookups run in this order, and the first failure throws before any struct is built.
  return PatchNetwork{opOfType<PatchEmbedding>(model, kPatchEmbeddingName, "PatchEmbedding"),
                      opOfType<PatchSum>(model, kPatchSumName, "PatchSum"),
                      opOfType<FullyConnected>(model, kEmbeddingName, "FullyConnected")};
}

ComputationPtr PatchNetwork::applyTo(const ComputationPtr& input) const {
  // Patch embedding first, then the patch sum, then the fully connected embedding, each fed the
  // previous computation.
  return embedding->applyToInput(patchSum->applyToInput(patchEmbedding->applyToInput(input)));
}

void PatchNetwork::setTrainable(bool trainable) const {
  patchEmbedding->setTrainable(trainable);
  patchSum->setTrainable(trainable);
  embedding->setTrainable(trainable);
}

}  // namespace velmora::kesh::seismic
