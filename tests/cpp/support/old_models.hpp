#pragma once

// The old class-graph model record (class version 5) that old files of
// several backends embed, laid out byte by byte: a dense input feeding a
// softmax fully connected layer (no optimizer state) whose label is appended
// to its inputs, and a categorical cross-entropy over the two.

#include <cstdint>
#include <vector>

#include "support/bytes.hpp"

namespace velmora::testing {

struct OldSoftmaxModel {
  uint32_t inputDim = 3;
  std::vector<float> weights;  // a row of inputDim weights per output neuron
  std::vector<float> biases;   // one per output neuron
};

// Appends the model as a new shared-pointer record followed by its class
// version 5. Polymorphic type numbers start at `firstType` (Input,
// FullyConnected, the loss) and pointer numbers at `firstNode` (the model,
// the input computation, its op, the output computation, its op, its layer,
// the label computation, its op, the loss); so the input computation is
// pointer firstNode + 1 and the output computation firstNode + 3.
inline Bytes& oldSoftmaxModel(Bytes& b, const OldSoftmaxModel& model, uint32_t firstType,
                              uint32_t firstNode) {
  const auto dim = static_cast<uint32_t>(model.biases.size());
  auto type = [&](uint32_t k) { return firstType + k; };
  auto node = [&](uint32_t k) { return firstNode + k; };
  auto newNode = [&](uint32_t k) { return 0x80000000U | node(k); };
  b.u32(newNode(0)).u32(5).str("0.9.0+old");
  b.u64(1).u32(newNode(1));  // inputs
  b.newTypeNewNode(type(0), "velmora::kesh::nn::ops::Input", node(2))
      .str("old_input")
      .u32(model.inputDim)
      .u8(1);
  b.u64(0).str("tensor_1");
  b.u64(1).u32(newNode(3));  // outputs: the fully connected op and its layer
  b.newTypeNewNode(type(1), "velmora::kesh::nn::ops::FullyConnected", node(4)).str("old_fc");
  b.u32(newNode(5)).u64(dim).u64(model.inputDim).u64(dim).f32(1.0F).u32(1);  // softmax
  b.u64(model.weights.size());
  for (float weight : model.weights) {
    b.f32(weight);
  }
  b.u64(model.biases.size());
  for (float bias : model.biases) {
    b.f32(bias);
  }
  b.u32(0).u8(0).u8(0).u8(0).u8(1).u32(7).u32(11).u32(1).u32(2);
  b.u64(2).u32(node(1)).u32(newNode(6));  // the input, then the appended label
  b.knownTypeNewNode(type(0), node(7)).str("old_label").u32(dim).u8(1);
  b.u64(0).str("tensor_3").str("tensor_2");
  b.u64(1).u32(node(6));  // labels
  b.u64(1).newTypeNewNode(type(2), "velmora::kesh::nn::loss::CategoricalCrossEntropy", node(8));
  b.u32(node(3)).u32(node(6));
  b.u64(1).u32(type(1)).u32(node(4));   // ops
  b.u64(1).u32(node(3));                // ordered computations
  b.u64(1).u32(node(3)).u32(0).u8(1);   // allocation manager
  b.u32(7).str("OLDMODEL").u64(123);    // steps, id, samples
  return b;
}

}  // namespace velmora::testing
