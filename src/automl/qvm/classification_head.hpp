#pragma once

// A fast path for models that are just input -> embedding -> sigmoid fully
// connected layer: the output layer runs once for the whole batch as a
// dense matrix multiply, where the model would go row by row.

#include <memory>

#include "kesh/nn/embedding.hpp"
#include "kesh/nn/fully_connected.hpp"
#include "kesh/nn/tensor.hpp"

namespace velmora::automl::qvm {

class ClassificationHead {
 public:
  // Throws std::invalid_argument "Embedding dim must match input dim to
  // classification head." and "Unsupported output activation function."
  // (anything but sigmoid).
  ClassificationHead(std::shared_ptr<kesh::Embedding> embedding,
                     std::shared_ptr<kesh::FullyConnected> output);

  // A dense batch size x output dim tensor of sigmoid scores for the rows of
  // `inputs` (token ids below the embedding's input dim). Reads the layers'
  // current parameters in place; takes no lock on them.
  kesh::TensorPtr predict(const kesh::Tensor& inputs) const;

 private:
  std::shared_ptr<kesh::Embedding> _embedding;
  std::shared_ptr<kesh::FullyConnected> _output;
};

}  // namespace velmora::automl::qvm
